/*
 * Reads and edits an INI file as raw lines, keeping no parsed copy: each operation loads the file
 * anew, splits it into offsets and tests each line first as a section header, then as a key. Edits
 * splice the loaded bytes and store the whole result, so untouched lines keep their bytes,
 * comments and line ends. Reads treat a failed load as an empty file, while writes go through
 * LoadForWrite, which accepts only a missing file as empty. Nothing here locks the file between
 * load and store.
 */
#include "ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <unordered_set>

#include "engine/fs/file_system.h"
#include "gb18030.h"

namespace tandra::config {

namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 32) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 32) s.remove_suffix(1);
  return s;
}

// Folding keeps the length, so names of different sizes cannot match and the two copies are
// spared.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && FoldAsciiGb18030(a) == FoldAsciiGb18030(b);
}

}  // namespace

std::optional<std::string_view> SectionOfLine(std::string_view line) {
  line = TrimBlanks(line);
  if (line.empty() || line.front() != '[') return std::nullopt;
  // Steps by whole characters, so a "]" that is a trail byte does not end the name. Text after the
  // closing bracket is ignored: "[a] x" gives "a".
  for (size_t i = 1; i < line.size(); i += Gb18030CharLength(line, i)) {
    if (line[i] == ']') return line.substr(1, i - 1);
  }
  return std::nullopt;
}

bool KeyOfLine(std::string_view line, std::string_view& key, std::string_view& value) {
  // "=" (0x3D) is never a byte of a multi-byte GB18030 character.
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  key = TrimBlanks(line.substr(0, eq));
  // A comment line such as ";x=1" is no key, nor is "[x=1", which lacks the bracket that would
  // make it a header.
  if (key.empty() || key.front() == ';' || key.front() == '[') return false;
  value = line.substr(eq + 1);
  return true;
}

std::string_view CleanValue(std::string_view value) {
  value = TrimBlanks(value);
  // The size test keeps a lone quote, which is both front and back of its text, from being taken
  // as a pair.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

std::string StoredValue(std::string_view value) {
  // Trimming stops at the quotes, and a trail byte of GB18030 is never a
  // quote or a blank, so the reader takes exactly the bytes between them.
  if (CleanValue(value) == value) return std::string(value);
  // Quotes go around the value with no escaping, because CleanValue takes off just the outer pair:
  // a value that is itself "a" in quotes is stored with two quotes on each side and reads back
  // with one.
  std::string quoted;
  quoted.reserve(value.size() + 2);
  quoted.append(1, '"').append(value).append(1, '"');
  return quoted;
}

// Keeps offsets rather than views, so that Write can cut and insert in the content. "a\r\nb" gives
// a line with begin 0, end 1, next 3 and a second with begin 3, end 4, next 4 and no newline.
// Empty content gives no lines.
std::vector<IniFile::Line> IniFile::SplitLines(const std::string& content) {
  std::vector<Line> lines;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t lf = content.find('\n', pos);
    const bool has_newline = lf != std::string::npos;
    if (!has_newline) lf = content.size();
    size_t end = lf;
    if (end > pos && content[end - 1] == '\r') --end;
    lines.push_back(Line{pos, end, has_newline ? lf + 1 : lf, has_newline});
    pos = has_newline ? lf + 1 : lf;
  }
  return lines;
}

std::string IniFile::Load() const {
  FsResult<std::string> content = ReadWholeFile(path_);
  return content ? std::move(content.value()) : std::string();  // unreadable reads as missing
}

FsResult<std::string> IniFile::LoadForWrite() const {
  FsResult<std::string> content = ReadWholeFile(path_);
  if (content) return content;
  // Only a missing file may be written afresh: rewriting one that could not
  // be read would lose every line in it.
  if (content.error().code != ENOENT) return WriteRefused(content.error().code, path_);
  return std::string();
}

FsStatus IniFile::Store(const std::string& content) const {
  const FsStatus stored = ReplaceFileContents(path_, content);
  // Keeps the errno but names the INI file, whichever path the replacement reported.
  if (!stored) return WriteRefused(stored.error().code, path_);
  return Ok();
}

std::optional<std::string> IniFile::Read(std::string_view section, std::string_view key) const {
  const std::string content = Load();
  bool inside = false;
  bool seen = false;
  for (const Line& line : SplitLines(content)) {
    const std::string_view text(content.data() + line.begin, line.end - line.begin);
    if (const auto name = SectionOfLine(text)) {
      if (inside) return std::nullopt;  // only the first such section counts
      // A header that does not match leaves inside false, so keys above the wanted section or in
      // other sections are passed over.
      inside = !seen && SameName(*name, section);
      seen = seen || inside;
      continue;
    }
    std::string_view k, v;
    // The views point into the local content, so the value is copied out before that is destroyed.
    if (inside && KeyOfLine(text, k, v) && SameName(k, key)) return std::string(CleanValue(v));
  }
  return std::nullopt;
}

std::vector<std::string> IniFile::Sections() const {
  const std::string content = Load();
  std::vector<std::string> names;
  // The folded names seen so far: each line is looked up once, so a file of
  // many sections lists in time linear in its size.
  std::unordered_set<std::string> seen;
  for (const Line& line : SplitLines(content)) {
    const std::string_view text(content.data() + line.begin, line.end - line.begin);
    if (const auto name = SectionOfLine(text)) {
      if (seen.insert(FoldAsciiGb18030(*name)).second) names.emplace_back(*name);
    }
  }
  return names;
}

std::vector<std::string> IniFile::Keys(std::string_view section) const {
  const std::string content = Load();
  std::vector<std::string> keys;
  std::unordered_set<std::string> seen_keys;
  bool inside = false;
  bool seen = false;
  for (const Line& line : SplitLines(content)) {
    const std::string_view text(content.data() + line.begin, line.end - line.begin);
    if (const auto name = SectionOfLine(text)) {
      // A second section of the same name ends the scan as any other header does, so its keys are
      // not listed, just as Read does not find them.
      if (inside) break;
      inside = !seen && SameName(*name, section);
      seen = seen || inside;
      continue;
    }
    std::string_view k, v;
    if (inside && KeyOfLine(text, k, v) && seen_keys.insert(FoldAsciiGb18030(k)).second) keys.emplace_back(k);
  }
  return keys;
}

namespace {

bool HoldsClosingBracket(std::string_view name) {
  // A "]" that is the trail byte of a two-byte character (乚 is 81 5D) is no
  // bracket: only a character of its own ends a header.
  for (size_t i = 0; i < name.size(); i += Gb18030CharLength(name, i)) {
    if (name[i] == ']') return true;
  }
  return false;
}

}  // namespace

FsStatus IniFile::Write(std::string_view section, std::string_view key, std::string_view value) {
  const auto holds_break = [](std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; };
  // Such names would not read back as written: key "a=b" with value "c" gives the line "a=b=c",
  // which KeyOfLine splits into "a" and "b=c". The test comes before the load, so a refusal leaves
  // the file untouched.
  if (holds_break(section) || holds_break(key) || holds_break(value) || key.find('=') != std::string_view::npos ||
      HoldsClosingBracket(section) || TrimBlanks(key).empty()) {
    return ValueRefused(path_, std::string(kLineCannotHold));
  }
  FsResult<std::string> loaded = LoadForWrite();
  if (!loaded) return loaded.error();
  std::string& content = loaded.value();
  const std::vector<Line> lines = SplitLines(content);
  const std::string new_line = std::string(key) + "=" + StoredValue(value) + "\r\n";

  bool inside = false;
  bool found_section = false;
  size_t insert_at = std::string::npos;  // just after the last non-empty line of the section
  const Line* last_of_section = nullptr;
  for (const Line& line : lines) {
    const std::string_view text(content.data() + line.begin, line.end - line.begin);
    if (const auto name = SectionOfLine(text)) {
      if (inside) break;
      if (!found_section && SameName(*name, section)) {
        inside = found_section = true;
        // The header itself is the first candidate, so a section without lines gets its key right
        // below it, and the pointer is set whenever found_section is true.
        last_of_section = &line;
      }
      continue;
    }
    if (!inside) continue;
    std::string_view k, v;
    if (KeyOfLine(text, k, v) && SameName(k, key)) {
      // The span up to next includes the old line end, which new_line brings itself; a last line
      // without one gains CR LF. The edit may shift the offsets in lines, so the function stores
      // and returns at once.
      content.replace(line.begin, line.next - line.begin, new_line);
      return Store(content);
    }
    // Blank lines do not count, so a new key goes above the empty lines that part this section
    // from the next.
    if (!TrimBlanks(text).empty()) last_of_section = &line;
  }
  if (found_section) {
    insert_at = last_of_section->next;
    std::string addition = new_line;
    // Without this break the key would run on from an unfinished last line: "x=1" at the end of
    // the file becomes "x=1", CR LF, then the new line.
    if (!last_of_section->has_newline) addition.insert(0, "\r\n");
    content.insert(insert_at, addition);
  } else {
    // The header must start on a line of its own, so an unfinished last line is closed first; an
    // empty file needs no break.
    if (!content.empty() && content.back() != '\n') content.append("\r\n");
    content.append("[").append(section).append("]\r\n").append(new_line);
  }
  return Store(content);
}

FsStatus IniFile::Erase(std::string_view section) {
  const FsResult<std::string> loaded = LoadForWrite();
  if (!loaded) return loaded.error();
  const std::string& content = loaded.value();
  std::string kept;
  kept.reserve(content.size());
  bool inside = false;
  bool erased = false;
  for (const Line& line : SplitLines(content)) {
    const std::string_view text(content.data() + line.begin, line.end - line.begin);
    // Each header decides again, so later sections of the same name go too, and a different name
    // switches keeping back on. Lines above the first header are kept.
    if (const auto name = SectionOfLine(text)) inside = SameName(*name, section);
    if (inside) {
      erased = true;
      continue;
    }
    kept.append(content, line.begin, line.next - line.begin);
  }
  // With no match the file is not rewritten, so erasing an absent section succeeds and does not
  // create a missing file.
  if (!erased) return Ok();
  return Store(kept);
}

}  // namespace tandra::config
