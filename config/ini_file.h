// The INI layer: one INI file kept as its lines of bytes. Every read sees the
// file's current content; every write changes only the lines it writes and
// replaces the file safely (ReplaceFileContents: a temporary file in the same
// folder, renamed over the old one with its mode, owner and group), so a crash
// never leaves half a file. A file that the user may not write, or a link at
// its name, is never written: the write fails (config_status.h).
//
// Names and values here are the file's own bytes (GB18030). Section and key
// names match without regard to ASCII letter case; bytes of multi-byte
// characters are never folded. Lines are written with CR LF.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config_status.h"

namespace tandra::config {

// The refusal of a name or value that a line cannot hold.
inline constexpr std::string_view kLineCannotHold = "an INI line cannot hold this name or value";

class IniFile {
 public:
  explicit IniFile(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }

  // The value of `key` in `section` (first occurrence of each): the text after
  // the first "=", blanks at both ends removed, then one pair of enclosing
  // double or single quotes. Nothing when the key, the section or the file is
  // missing (an unreadable file reads as missing).
  std::optional<std::string> Read(std::string_view section, std::string_view key) const;
  // Section names in file order, each once (the first spelling).
  std::vector<std::string> Sections() const;
  // Key names of the first such section, in file order, each once.
  std::vector<std::string> Keys(std::string_view section) const;

  // Replaces the key's line in place, or appends the key at the end of its
  // section, or appends the section at the end of the file. A value that
  // the reader would not give back as it is (blanks or control characters at
  // either end, or a pair of enclosing quotes) is written inside double
  // quotes, of which every reader of the format removes one pair; any other
  // value is written as it is. Fails with the errno when the file cannot be
  // written, or exists but cannot be read; refuses (kLineCannotHold) a name
  // or value that a line cannot hold (CR, LF, or "]" / "=" in names).
  FsStatus Write(std::string_view section, std::string_view key, std::string_view value);
  // Removes every section of that name with all its lines. Fails with the
  // errno when the file cannot be written (also when it exists but cannot be
  // read: it is never rewritten from nothing).
  FsStatus Erase(std::string_view section);

 private:
  struct Line {
    size_t begin;       // offset of the line in the content
    size_t end;         // offset just past its last byte before CR/LF
    size_t next;        // offset of the following line
    bool has_newline;   // ends with LF
  };
  static std::vector<Line> SplitLines(const std::string& content);
  std::string Load() const;
  // The content to change; fails when the file exists but cannot be read.
  FsResult<std::string> LoadForWrite() const;
  FsStatus Store(const std::string& content) const;

  std::string path_;
};

// Parses a line as a section header; gives the name (between "[" and the
// first "]" that is a character of its own), or nothing.
std::optional<std::string_view> SectionOfLine(std::string_view line);
// Parses a line as "key=value"; gives the trimmed key and the raw value text.
bool KeyOfLine(std::string_view line, std::string_view& key, std::string_view& value);
// Trims blanks and removes one pair of enclosing quotes.
std::string_view CleanValue(std::string_view value);
// The text to write after "=" so that CleanValue gives `value` back.
std::string StoredValue(std::string_view value);

}  // namespace tandra::config
