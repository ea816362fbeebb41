// The three text primitives that the filters, the scan and the runs rely on,
// and the path separator helpers. Text is UTF-8 bytes; paths are bytes and are
// never re-encoded. None of these functions can fail.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tandra {

inline constexpr char kSeparator = '/';

// Removes every byte with a code of 32 or lower from both ends.
std::string Trim(std::string_view text);

// Folds only the ASCII letters A-Z to a-z; every other byte stays as it is.
std::string LowerAscii(std::string_view text);

// Replaces every non-overlapping occurrence of `from` by `to` in one pass from
// left to right, never looking again at text it produced: ",," -> "," turns
// ",,," into ",,". An empty `from` returns the text unchanged.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);

// True when the last byte is the separator. In UTF-8 no byte of a multi-byte
// character equals '/', so no trail-byte rule is needed.
inline bool EndsWithSeparator(std::string_view path) {
  return !path.empty() && path.back() == kSeparator;
}

// Appends the separator unless the text ends with it already; an empty text
// becomes a lone separator.
std::string IncludeTrailingPathDelimiter(std::string_view text);

// The names of a path, in order, dropping empty and "." components: "a//./b/"
// gives "a" and "b". ".." is kept as a name. The views point into `path`.
std::vector<std::string_view> PathNames(std::string_view path);

// A list line in one spelling, the one every rule about entries compares:
// its names (PathNames) joined by single separators, a leading separator
// kept (an absolute line stays absolute) and a trailing one kept (a folder
// line stays a folder line). "./a//b/" and "a/./b/" give "a/b/"; a line
// without names gives "" (or "/" when it began with the separator).
std::string CanonicalLine(std::string_view line);

// The folder part of a path, without a trailing separator ("a/b/c" -> "a/b",
// "a/b/" -> "a/b", "c" -> "").
std::string ExtractFileDir(std::string_view path);

}  // namespace tandra
