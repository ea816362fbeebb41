// Version strings of a file. Linux has no version resources: the build puts
// "Key=Value" strings, each ended by NUL, into an ELF section of the
// executable's own (kVersionSection), and ReadVersionStrings reads them back.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tandra::ui {

inline constexpr const char* kVersionSection = ".tandra_version";

// The pairs of `file`'s version section in their order; empty when the file
// cannot be read, is not a 64-bit ELF file or has no such section.
std::vector<std::pair<std::string, std::string>> ReadVersionStrings(const std::string& file);

}  // namespace tandra::ui
