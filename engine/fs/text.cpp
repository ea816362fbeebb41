/*
 * Plain byte operations on text and paths that hold no state. Functions returning std::string hand
 * back a fresh copy, while PathNames returns views, so its caller has to keep the path alive as
 * long as the names are used. CanonicalLine builds on PathNames for the splitting and decides by
 * itself only which outer separators survive.
 */
#include "engine/fs/text.h"

namespace tandra {

std::string Trim(std::string_view text) {
  // Bytes are compared as unsigned char because a plain char may be signed, and UTF-8 bytes of 128
  // and up would then count as negative and be cut off.
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 32) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 32) --end;
  return std::string(text.substr(begin, end - begin));
}

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  // find matches an empty string at every position without moving pos on, so the loop below would
  // never end.
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    const size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string IncludeTrailingPathDelimiter(std::string_view text) {
  std::string out(text);
  if (!EndsWithSeparator(out)) out.push_back(kSeparator);
  return out;
}

std::string ExtractFileDir(std::string_view path) {
  while (EndsWithSeparator(path)) path.remove_suffix(1);
  const size_t slash = path.rfind(kSeparator);
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return std::string(1, kSeparator);
  return std::string(path.substr(0, slash));
}

std::vector<std::string_view> PathNames(std::string_view path) {
  std::vector<std::string_view> names;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find(kSeparator, pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(pos, slash - pos);
    if (!part.empty() && part != ".") names.push_back(part);
    pos = slash + 1;
  }
  return names;
}

std::string CanonicalLine(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  if (!line.empty() && line.front() == kSeparator) out.push_back(kSeparator);
  bool any = false;
  for (const std::string_view name : PathNames(line)) {
    if (any) out.push_back(kSeparator);
    out.append(name);
    any = true;
  }
  // Without a name no trailing separator is added, so "//" gives "/" and "./" gives "".
  if (any && EndsWithSeparator(line)) out.push_back(kSeparator);
  return out;
}

}  // namespace tandra
