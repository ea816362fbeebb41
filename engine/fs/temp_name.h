// The names and the mark of the temporary files that a copy writes beside its
// destination before renaming them into place.
//
// A name alone proves nothing: a user may name a file like ours. So a copy
// makes its temporary file with kTempMode, the sticky bit and nothing for
// group and others, a mode no finished copy gets unless its source has it,
// and keeps that mode until the file's own mode is given, right before it is
// put in place. A regular file whose name is exactly of our pattern and whose
// mode carries that mark (IsMarkedTemporary) is ours: the scan passes over it
// in both trees and the Sync removes it as the leftover of a killed copy.
// Anything else is the user's and is listed, copied and kept like any other
// file: a leftover link (links have no mode of their own), one that a kill
// left after its mode was given, and every leftover on a file system that
// keeps no mode bits (FAT, exFAT) or drops the sticky bit (some shares). Such
// leftovers show up in a Check's lists instead of going unseen.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace tandra {

inline constexpr std::string_view kTempPrefix = ".~tandra.";
inline constexpr std::string_view kTempSuffix = ".tmp";

// The length of the unique part: digits and lower-case ASCII letters.
inline constexpr size_t kTempUniqueLength = 8;

// The mode a copy's temporary file is made with (the umask may take from
// the owner's bits, never from the mark).
inline constexpr mode_t kTempMode = S_ISVTX | S_IRUSR | S_IWUSR;

// Any name with our prefix and suffix (the program's own folders, such as the
// plan folder, hold nothing else of that form).
inline bool IsOwnTemporaryName(std::string_view name) {
  return name.size() >= kTempPrefix.size() + kTempSuffix.size() && name.starts_with(kTempPrefix) &&
         name.ends_with(kTempSuffix);
}

// Exactly the names a copy makes: prefix, at least one byte of the
// destination's name, ".", the unique part, suffix.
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

// True for the mode (of lstat) of a temporary file that a copy is writing or
// a kill left: a regular file with the sticky bit, no set-ID bits and nothing
// for group and others.
inline bool HasTemporaryMark(mode_t mode) {
  return S_ISREG(mode) && (mode & S_ISVTX) != 0 && (mode & (S_ISUID | S_ISGID | S_IRWXG | S_IRWXO)) == 0;
}

// A temporary file of ours: its name exactly of our pattern, its mode marked.
inline bool IsMarkedTemporary(std::string_view name, mode_t mode) {
  return HasTemporaryMark(mode) && IsLeftoverTemporaryName(name);
}

}  // namespace tandra
