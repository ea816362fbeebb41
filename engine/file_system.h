// The small file-system layer the engine works on: POSIX calls behind
// functions that return an FsResult (errno and path on failure). Symbolic links
// are never followed below a root: a link is an entry like a file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "fs_result.h"

namespace tandra {

enum class EntryKind : uint8_t {
  File,     // a regular file
  Folder,   // a directory (never a link to one)
  Link,     // a symbolic link, whatever it points to
  Special,  // FIFO, socket, device: passed over by the scan
};

struct FileStat {
  EntryKind kind = EntryKind::File;
  int64_t mtime_ms = 0;   // st_mtim cut to whole milliseconds towards the past
  int64_t mtime_ns = 0;   // nanoseconds within the second of st_mtim
  int64_t mtime_sec = 0;
  uint64_t size = 0;
  mode_t mode = 0;
};

// The kind of an entry from its st_mode.
EntryKind EntryKindOfMode(mode_t mode);

// st_mtim in milliseconds, rounded towards the past (also before 1970).
int64_t MillisecondsOf(const struct timespec& t);

// lstat: the entry itself, links not followed. Fails with the errno of lstat.
FsResult<FileStat> StatEntry(const std::string& path);

// stat: follows links (used for roots the user typed). Fails as stat does.
FsResult<FileStat> StatFollow(const std::string& path);

// The whole content of a file. Fails with the errno of open or read.
FsResult<std::string> ReadWholeFile(const std::string& path);

// Replaces a file's content safely: the data goes into a hidden temporary
// file in the same folder (the folder a link points into, so the link stays),
// which gets the old file's permission bits (0644 for a new file) and is then
// renamed over it. On failure the old file is as it was and the temporary
// file is gone; fails with the errno and path of the failing call.
FsStatus ReplaceFileContents(const std::string& path, std::string_view data);

// Appends to a file, made with 0644 when missing. Fails with the errno.
FsStatus AppendToFile(const std::string& path, std::string_view data);

}  // namespace tandra
