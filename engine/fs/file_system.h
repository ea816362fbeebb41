// The small file-system layer the engine works on: POSIX calls behind
// functions that return an FsResult (errno and path on failure). Symbolic links
// are never followed below a root: a link is an entry like a file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>
#include <sys/types.h>

#include "engine/fs/fs_result.h"

namespace tandra {

enum class EntryKind : uint8_t {
  File,     // a regular file
  Folder,   // a directory (never a link to one)
  Link,     // a symbolic link, whatever it points to
  Special,  // FIFO, socket, device: passed over by the scan
};

// The kind of an entry from its st_mode.
EntryKind EntryKindOfMode(mode_t mode);

// st_mtim in milliseconds, rounded towards the past (also before 1970).
int64_t MillisecondsOf(const struct timespec& t);

// The names in the open folder `dir_fd` (not consumed, its position not
// moved), without "." and "..", in the order the folder gives them. Fails
// with the errno of opening or reading the listing and `path`: a listing cut
// short gives no names at all.
FsResult<std::vector<std::string>> NamesInFolder(int dir_fd, const std::string& path);

// The whole content of a regular file (links followed). Fails with the errno
// of open or read, and with EINVAL for anything but a regular file (a FIFO or
// a device is never opened for reading, so it cannot block or run forever).
FsResult<std::string> ReadWholeFile(const std::string& path);

// The whole content of the regular file `name` in the open folder `dir_fd`,
// never through a link: a link, a FIFO, a device or a folder there fails
// with EINVAL and the reason "not a regular file". `path` names the file in
// the error.
FsResult<std::string> ReadFileAt(int dir_fd, const std::string& name, const std::string& path);
// Reads the regular file `name` in `dir_fd` (never through a link) a block
// at a time and gives `each` its lines, one trailing CR of each dropped; a
// final line without LF counts, an empty final piece does not. Stops at the
// first failure of `each` and returns it; read failures carry errno and path.
FsStatus ReadLinesAt(int dir_fd, const std::string& name, const std::string& path,
                     const std::function<FsStatus(std::string_view line)>& each);

// How ReplaceFileAt treats a file that is there already.
enum class ReplaceRule {
  // Always replaced through the rename; its mode bits are kept, and so are
  // its owner and group where the process may set them (as root).
  Replace,
  // Only when the real user may write it (as root: when it has a write bit);
  // otherwise it fails with EACCES and is left as it is. Its mode bits, owner
  // and group are kept: where a replacement could not keep the owner (the
  // file belongs to someone else), or no temporary file can be made in the
  // folder, the content is rewritten in place instead.
  AsTheUserMay,
};

// Replaces the content of `name` in the open folder `dir_fd`: the data goes
// into a temporary file of our own in that folder (temp_name.h), is synced to
// disk (with Replace) and renamed over the name. A link at the name is never followed: with
// Replace the link itself is replaced, with AsTheUserMay it fails (EACCES)
// and stays. Anything else but a regular file there fails with EINVAL and
// "not a regular file". A new file gets the mode that the umask leaves of
// 0666. On failure the old file is as it was and no temporary file is left;
// fails with the errno of the failing call and `path`.
FsStatus ReplaceFileAt(int dir_fd, const std::string& name, std::string_view data, const std::string& path,
                       ReplaceRule rule = ReplaceRule::Replace);

// ReplaceFileAt with Replace up to the rename: writes the data (after the
// whole content of the open file `keep_from`, when given) into a new
// temporary file in `dir_fd`, with the mode, owner and group that the rename
// would keep, synced to disk, and gives its name. The caller renames it over
// `name` with renameat, or removes it.
FsResult<std::string> StageReplacementAt(int dir_fd, const std::string& name, std::string_view data,
                                         const std::string& path, int keep_from = -1);

// Writes content into the open file `fd` at its offset; fails with the
// errno of the failing call.
using ContentWriter = std::function<FsStatus(int fd)>;

// StageReplacementAt with the data that `write` writes, which need not be
// held in memory all at once. A failure of `write` fails the staging (and no
// temporary file is left).
FsResult<std::string> StageReplacementAt(int dir_fd, const std::string& name, const ContentWriter& write,
                                         const std::string& path, int keep_from = -1);

// StageReplacementAt without the flush: the temporary file stays open, its
// descriptor in `fd`, for the caller to flush (FlushFilesAtOnce) and close
// before it renames the file, or to close and remove. On failure nothing is
// left open or behind.
FsResult<std::string> StageUnflushedAt(int dir_fd, const std::string& name, const ContentWriter& write,
                                       const std::string& path, int keep_from, int& fd);

// Flushes the open files `fds` (fsync) all at the same time, the first on
// the calling thread and each other from a thread of its own: the file
// system takes them in one round of writes instead of one after another;
// where no thread can be started, the rest are flushed on the calling
// thread. Fails with the errno of the first in `fds` whose flush failed and
// its path in `paths` (one for each).
FsStatus FlushFilesAtOnce(const std::vector<int>& fds, const std::vector<std::string>& paths);

// ReplaceFileAt (with Replace) with the data that `write` writes.
FsStatus ReplaceFileAt(int dir_fd, const std::string& name, const ContentWriter& write, const std::string& path);

// Writes all of `data` to the open file `fd` at its offset (a short write is
// gone on with); fails with the errno of the failing write and `path`.
FsStatus WriteText(int fd, std::string_view data, const std::string& path);

// Writes `lines`, each followed by a line feed, to the open file `fd` in
// blocks of some tens of KiB, never as one whole text.
FsStatus WriteLines(int fd, const std::vector<std::string>& lines, const std::string& path);

// ReplaceFileAt with AsTheUserMay on a path: the folder part is opened as
// given (links in it followed), the last name never. For the user's own
// files, such as the INI file of the settings.
FsStatus ReplaceFileContents(const std::string& path, std::string_view data);

}  // namespace tandra
