// The names of the temporary files that a copy writes beside its destination
// before renaming them into place. The scan passes over such names in both
// trees, so a file left behind by a killed process is never listed or copied.
#pragma once

#include <string>
#include <string_view>

namespace tandra {

inline constexpr std::string_view kTempPrefix = ".~tandra.";
inline constexpr std::string_view kTempSuffix = ".tmp";

inline bool IsOwnTemporaryName(std::string_view name) {
  return name.size() >= kTempPrefix.size() + kTempSuffix.size() && name.starts_with(kTempPrefix) &&
         name.ends_with(kTempSuffix);
}

}  // namespace tandra
