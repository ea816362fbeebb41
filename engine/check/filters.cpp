/*
 * Turns the filter texts a user types into comma-terminated lists and tests names and paths
 * against them. Type filters stay one string that TypeFilterAdmits searches directly; path filters
 * are cut by SplitFilterList into fragments sought anywhere in a path. Normalise first: the tests
 * rely on the closing comma and on lower-cased filter text.
 */
#include "engine/check/filters.h"

#include "engine/fs/text.h"

namespace tandra {

namespace {

// Spaces separate entries too, so "my docs" becomes "my,docs," and no entry can hold a space.
std::string SeparateEntries(std::string text) {
  text = ReplaceAll(text, " ", ",");
  text = ReplaceAll(text, ";", ",");
  text.push_back(',');
  return ReplaceAll(text, ",,", ",");
}

}  // namespace

std::string NormalizeTypeFilter(std::string_view filter) {
  std::string text = LowerAscii(Trim(filter));
  if (text.empty()) text = "*";
  return SeparateEntries(std::move(text));
}

std::string NormalizePathFilter(std::string_view filter) {
  std::string text = Trim(filter);
  if (text.empty()) return {};
  return SeparateEntries(std::move(text));
}

FragmentList SplitFilterList(std::string_view normalized, std::string_view separator) {
  FragmentList out;
  const std::string lines = ReplaceAll(normalized, separator, "\n");
  size_t pos = 0;
  // For "a,b," the last round starts at the end of the text, finds an empty piece and drops it.
  while (pos <= lines.size()) {
    size_t end = lines.find('\n', pos);
    if (end == std::string::npos) end = lines.size();
    if (end > pos) out.emplace_back(lines.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

bool PathMatchesAny(std::string_view path, const FragmentList& fragments) {
  FragmentList lowered;
  for (const std::string& fragment : fragments) lowered.push_back(LowerAscii(fragment));
  std::string scratch;
  return PathMatchesAnyLowered(path, lowered, scratch);
}

// The fragments must already be lower-case, since only the path is folded here. `scratch` lets a
// caller reuse one buffer across many paths.
bool PathMatchesAnyLowered(std::string_view path, const FragmentList& lowered_fragments,
                           std::string& scratch) {
  if (lowered_fragments.empty()) return false;
  scratch.assign(path);
  for (char& c : scratch) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const std::string& fragment : lowered_fragments) {
    if (scratch.find(fragment) != std::string::npos) return true;
  }
  return false;
}

std::string TypeKey(std::string_view file_name) {
  const size_t dot = file_name.rfind('.');
  std::string key;
  if (dot != std::string_view::npos) key.assign(file_name.substr(dot));
  // Added before the erase, so that without a dot the erase takes this comma and leaves the empty
  // key.
  key.push_back(',');
  key.erase(0, 1);
  return LowerAscii(key);
}

namespace {

// TypeKey without allocating: the key is the lower-cased extension plus ",".
// Returns false when the name has no dot (the empty key).
bool KeyFound(std::string_view file_name, std::string_view filter) {
  const size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = file_name.substr(dot + 1);
  // Search filter for ext (ASCII case-folded) followed by ','.
  if (filter.size() < ext.size() + 1) return false;
  // The size test above keeps this subtraction from wrapping. With "jpg,gif," and "gif" it is 8 -
  // 3 - 1 = 4, where the match starts.
  const size_t last = filter.size() - ext.size() - 1;
  for (size_t i = 0; i <= last; ++i) {
    size_t k = 0;
    while (k < ext.size()) {
      unsigned char c = static_cast<unsigned char>(ext[k]);
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
      if (static_cast<unsigned char>(filter[i + k]) != c) break;
      ++k;
    }
    if (k == ext.size() && filter[i + k] == ',') return true;
  }
  return false;
}

}  // namespace

bool TypeFilterAdmits(std::string_view file_name, std::string_view include, std::string_view exclude) {
  // "*," counts only as the whole include filter; a name without a dot passes no other.
  const bool included = include == "*," || KeyFound(file_name, include);
  if (!included) return false;
  return exclude.empty() || !KeyFound(file_name, exclude);
}

}  // namespace tandra
