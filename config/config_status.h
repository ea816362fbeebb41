// Failures of the settings storage, in the idiom of engine/fs/fs_result.h:
// an FsError with the errno and the path of what failed, of one of two kinds.
//
// - A write of the INI file that the file system refused (also a file that
//   exists but cannot be read, which is never rewritten from nothing): code
//   is the errno of the call that failed, path the INI file, reason empty.
//   Hosts show "Unable to write to <path>".
// - A name or value refused before anything was written: code EINVAL (ENOENT
//   for a named setting that does not exist), reason our own text, which
//   hosts show as it is. The command line's refused options take this form
//   too, with an empty path.
#pragma once

#include <cerrno>
#include <string>

#include "engine/fs/fs_result.h"

namespace tandra::config {

inline FsError WriteRefused(int code, std::string path) { return FsError{code, std::move(path), {}}; }

inline FsError ValueRefused(std::string path, std::string reason) {
  return FsError{EINVAL, std::move(path), std::move(reason)};
}

// True for a refused name or value; false for a write the file system refused.
inline bool IsRefusal(const FsError& error) { return !error.reason.empty(); }

// What a host shows for the failure.
inline std::string FailureText(const FsError& error) {
  return IsRefusal(error) ? error.reason : "Unable to write to " + error.path;
}

}  // namespace tandra::config
