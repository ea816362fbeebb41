// The filter language: normalising the two file-type filters and the two path
// filters, and testing one file or folder against them. Pure functions over
// UTF-8 bytes; only ASCII letters are ever case-folded. None can fail.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tandra {

using FragmentList = std::vector<std::string>;

// "jpg;GIF" -> "jpg,gif,"; an empty or blank text -> "*,".
std::string NormalizeTypeFilter(std::string_view filter);

// As NormalizeTypeFilter without lower-casing and without "*": a blank text
// gives the empty text.
std::string NormalizePathFilter(std::string_view filter);

// Cuts a normalised path filter at every separator, dropping empty pieces.
FragmentList SplitFilterList(std::string_view normalized, std::string_view separator = ",");

// True when one of the fragments occurs in the path, ASCII case ignored.
// An empty list gives false.
bool PathMatchesAny(std::string_view path, const FragmentList& fragments);

// Variant for fragments that are already lower-cased (the scan prepares them
// once), and a path that is lower-cased into `scratch`.
bool PathMatchesAnyLowered(std::string_view path, const FragmentList& lowered_fragments,
                           std::string& scratch);

// "Photo.JPG" -> "jpg,", "archive.tar.gz" -> "gz,", ".profile" -> "profile,",
// "README" -> "".
std::string TypeKey(std::string_view file_name);

// The include test passes for "*," or a non-empty key found in `include`; the
// exclude test refuses a non-empty key found in a non-empty `exclude`.
bool TypeFilterAdmits(std::string_view file_name, std::string_view include, std::string_view exclude);

}  // namespace tandra
