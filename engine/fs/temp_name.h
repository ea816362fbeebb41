// The names of the temporary files that a copy writes beside its destination
// before renaming them into place. The scan passes over such names in both
// trees, so a file left behind by a killed process is never listed or copied;
// the Sync removes such leftovers from the folders it works in.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tandra {

inline constexpr std::string_view kTempPrefix = ".~tandra.";
inline constexpr std::string_view kTempSuffix = ".tmp";

// The length of the unique part: digits and lower-case ASCII letters.
inline constexpr size_t kTempUniqueLength = 8;

// Any name with our prefix and suffix: the scan passes over all of them.
inline bool IsOwnTemporaryName(std::string_view name) {
  return name.size() >= kTempPrefix.size() + kTempSuffix.size() && name.starts_with(kTempPrefix) &&
         name.ends_with(kTempSuffix);
}

// Exactly the names a copy makes: prefix, at least one byte of the
// destination's name, ".", the unique part, suffix. Only such names are ever
// removed as leftovers.
inline bool IsLeftoverTemporaryName(std::string_view name) {
  constexpr size_t fixed = kTempPrefix.size() + 1 + kTempUniqueLength + kTempSuffix.size();
  if (name.size() < fixed + 1 || !name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) return false;
  const std::string_view unique = name.substr(name.size() - kTempSuffix.size() - kTempUniqueLength, kTempUniqueLength);
  if (name[name.size() - kTempSuffix.size() - kTempUniqueLength - 1] != '.') return false;
  for (const char c : unique) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

}  // namespace tandra
