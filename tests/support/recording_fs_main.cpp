// tandra-recording-fs: a FUSE file system for the power-cut tests. It passes
// every call through to a backing folder and logs every change and every
// flush, in the order it carried them out (recording_log.h tells the lines).
// It runs one call at a time (FUSE's single-threaded loop), so the log's
// order is the order in which the kernel handed the calls over, and a call
// that a program saw finish comes before every call the program made after it.
//
//   tandra-recording-fs BACKING MOUNTPOINT --log FILE [--ready-fd N]
//                       [--fail OP:PATH:ERRNO[:COUNT]]...
//
// The data of writes goes to FILE.data. With --ready-fd it writes one byte to
// N once mounted. --fail answers the calls OP (a log name: fsync, fsyncdir,
// rename, write, ...) on PATH (relative to the mount, with a leading '/')
// with ERRNO, without carrying them out, COUNT times (every time without it).
// It runs in the foreground until unmounted.
//
// What the kernel does not hand over is not in the log: a syncfs reaches no
// FUSE daemon (the kernel answers it itself), and the flush that close()
// sends is no durability flush and is not logged.
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/recording_log.h"

namespace {

using tandra::test::EscapeField;

// One --fail option. `left` goes down with each hit: with COUNT 2 two calls fail, then the rule
// stays at 0 and matches nothing more.
struct FailRule {
  std::string op;
  std::string path;
  int err = EIO;
  long left = -1;  // -1: always
};

// What the callbacks share: main fills it before the loop starts, and because the loop has one
// thread nothing here needs a lock.
struct Daemon {
  int root = -1;  // the backing folder
  int log = -1;
  int data = -1;
  // Where the next write's bytes will land in the data file; it has to grow with that file, as the
  // log lines point into it.
  off_t data_size = 0;
  std::vector<FailRule> fail;
};

Daemon g;

// The backing path of a mount path, relative to g.root.
std::string Rel(const char* path) {
  // The root itself becomes ".", and "/a/b" becomes "a/b". The leading slash has to go: given an
  // absolute path, openat and its relatives ignore g.root.
  if (path == nullptr || path[0] == 0 || (path[0] == '/' && path[1] == 0)) return ".";
  return std::string(path[0] == '/' ? path + 1 : path);
}

// "/a/b/c" gives "a/b"; "/a" gives ".", the backing folder itself.
std::string ParentOf(const char* path) {
  std::string p = Rel(path);
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

// "/a/b/c" gives "c". ParentOf and NameOf together split a path into the folder and the entry that
// a log line names.
std::string NameOf(const char* path) {
  std::string p = Rel(path);
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Gives 0 where the path leads nowhere, which the log uses for "no such file". A symbolic link
// gives its own number, not its target's.
unsigned long long InoAt(const std::string& rel) {
  struct stat st {};
  if (fstatat(g.root, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  return static_cast<unsigned long long>(st.st_ino);
}

// Goes by the descriptor, so the number is still found after the file was renamed or unlinked.
unsigned long long InoOf(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return 0;
  return static_cast<unsigned long long>(st.st_ino);
}

// Loops because write() may take only a part of the text; an interrupted call is simply tried
// again.
void Write(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// One log line: the operation, its fields, and the outcome.
class Line {
 public:
  // The calls chain and Done ends them: Line("fsync").U("ino", 7).N("datasync", 0).Done(-5) builds
  // "fsync ino=7 datasync=0 rc=-5". Values pass through EscapeField, so names and other free text
  // go the same way as numbers.
  explicit Line(const char* op) : text_(op) {}
  Line& F(const char* key, const std::string& value) {
    text_.append(" ").append(key).append("=").append(EscapeField(value));
    return *this;
  }
  Line& N(const char* key, long long value) { return F(key, std::to_string(value)); }
  Line& U(const char* key, unsigned long long value) { return F(key, std::to_string(value)); }
  // Octal without a prefix: a regular file with mode 0644 shows as 100644, file type included.
  Line& O(const char* key, unsigned value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%o", value);
    return F(key, buf);
  }
  // Hands `rc` back, so a callback can log and answer in one return. The line is written before
  // FUSE gets the answer, which is what puts it ahead of the calls the program makes next.
  int Done(int rc) {
    N("rc", rc);
    text_.push_back('\n');
    Write(g.log, text_);
    return rc;
  }

 private:
  std::string text_;
};

// The error an injected fault answers `op` on `path` with, or 0.
int Injected(const char* op, const char* path) {
  // libfuse may give a null path for an open file that has been unlinked; it becomes empty and so
  // matches no rule that names a path.
  const std::string p = path == nullptr ? "" : path;
  for (FailRule& rule : g.fail) {
    // The first matching rule with hits left wins, so rules for the same call follow one another:
    // "fsync:/a:5:1" and then "fsync:/a:28" answer 5 once and 28 from then on. A hit uses up a
    // count, so a callback must ask only once per call.
    if (rule.op != op || rule.path != p || rule.left == 0) continue;
    if (rule.left > 0) --rule.left;
    return rule.err;
  }
  return 0;
}

// Turns the 0 or -1 of a system call into the 0 or negative errno that FUSE expects. The system
// call stands as the argument, so nothing can overwrite errno in between.
int Errno(int rc) { return rc == 0 ? 0 : -errno; }

// The nanoseconds are padded to nine digits: 5 s and 20 ns give "5.000000020", not "5.20".
std::string TimeText(const struct timespec& t) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%lld.%09ld", static_cast<long long>(t.tv_sec), t.tv_nsec);
  return buf;
}

void* Init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  // Programs see the backing files' inode numbers, the same ones the log lines carry.
  cfg->use_ino = 1;
  // An unlinked file that is still open is really gone from its folder, as
  // on a disk: no hidden renames in the log.
  cfg->hard_remove = 1;
  // With no time-outs the kernel asks again for names and attributes, so a change made directly in
  // the backing folder shows up in the mount.
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->kernel_cache = 0;
  // Every write reaches the daemon when the program makes it.
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_WRITEBACK_CACHE);
  // The return value would be FUSE's private data; the callbacks use g instead.
  return nullptr;
}

// With `fi` set the file is open and its descriptor is used, which also works when the path no
// longer leads to it. The callbacks below that take an optional `fi` choose in the same way.
int GetAttr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  const int rc = fi != nullptr ? fstat(static_cast<int>(fi->fh), st)
                               : fstatat(g.root, Rel(path).c_str(), st, AT_SYMLINK_NOFOLLOW);
  return Errno(rc);
}

int ReadLink(const char* path, char* buf, size_t size) {
  // readlinkat adds no terminating zero, so one byte is kept back for it; a target that does not
  // fit is cut short.
  const ssize_t n = readlinkat(g.root, Rel(path).c_str(), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = 0;
  return 0;
}

// The pattern for the calls that make an entry: an injected fault is answered before anything is
// touched, and otherwise the mode and owner are read back, so the line tells what the node got
// rather than what was asked for. After a failure ino is 0 and rc gives the reason.
int MakeNode(const char* path, mode_t mode, dev_t rdev) {
  const std::string dir = ParentOf(path);
  if (const int err = Injected("mknod", path)) return Line("mknod").F("path", path).Done(-err);
  const int rc = Errno(mknodat(g.root, Rel(path).c_str(), mode, rdev));
  struct stat st {};
  fstatat(g.root, Rel(path).c_str(), &st, AT_SYMLINK_NOFOLLOW);
  return Line("mknod").U("dir", InoAt(dir)).F("name", NameOf(path)).U("ino", rc == 0 ? st.st_ino : 0)
      .O("mode", st.st_mode).N("uid", st.st_uid).N("gid", st.st_gid).Done(rc);
}

// Works like MakeNode. The parent is logged by inode number, which stays valid when a folder
// further up is renamed later.
int MakeDir(const char* path, mode_t mode) {
  const std::string dir = ParentOf(path);
  if (const int err = Injected("mkdir", path)) return Line("mkdir").F("path", path).Done(-err);
  const int rc = Errno(mkdirat(g.root, Rel(path).c_str(), mode));
  struct stat st {};
  fstatat(g.root, Rel(path).c_str(), &st, AT_SYMLINK_NOFOLLOW);
  return Line("mkdir").U("dir", InoAt(dir)).F("name", NameOf(path)).U("ino", rc == 0 ? st.st_ino : 0)
      .O("mode", st.st_mode).N("uid", st.st_uid).N("gid", st.st_gid).Done(rc);
}

int Unlink(const char* path) {
  // Both numbers must be taken before the call, as the name leads nowhere afterwards. For a file
  // that was not there the line has ino=0 and a negative rc.
  const unsigned long long ino = InoAt(Rel(path));
  const unsigned long long dir = InoAt(ParentOf(path));
  if (const int err = Injected("unlink", path)) return Line("unlink").F("path", path).Done(-err);
  const int rc = Errno(unlinkat(g.root, Rel(path).c_str(), 0));
  return Line("unlink").U("dir", dir).F("name", NameOf(path)).U("ino", ino).Done(rc);
}

int RemoveDir(const char* path) {
  const unsigned long long ino = InoAt(Rel(path));
  const unsigned long long dir = InoAt(ParentOf(path));
  if (const int err = Injected("rmdir", path)) return Line("rmdir").F("path", path).Done(-err);
  // AT_REMOVEDIR makes unlinkat act as rmdir; a folder that still has entries stays, and rc tells
  // so.
  const int rc = Errno(unlinkat(g.root, Rel(path).c_str(), AT_REMOVEDIR));
  return Line("rmdir").U("dir", dir).F("name", NameOf(path)).U("ino", ino).Done(rc);
}

// `target` is stored and logged as plain text and need not exist. Fault rules are matched against
// the link's own path.
int SymLink(const char* target, const char* path) {
  const std::string dir = ParentOf(path);
  if (const int err = Injected("symlink", path)) return Line("symlink").F("path", path).Done(-err);
  const int rc = Errno(symlinkat(target, g.root, Rel(path).c_str()));
  struct stat st {};
  fstatat(g.root, Rel(path).c_str(), &st, AT_SYMLINK_NOFOLLOW);
  return Line("symlink").U("dir", InoAt(dir)).F("name", NameOf(path)).U("ino", rc == 0 ? st.st_ino : 0)
      .F("target", target).N("uid", st.st_uid).N("gid", st.st_gid).Done(rc);
}

int Rename(const char* from, const char* to, unsigned int flags) {
  // All four numbers are looked up first, because the rename changes what the names lead to.
  // Moving a (inode 11) over b (inode 12) logs ino=11 replaced=12; a target name that was free
  // gives replaced=0. In an exchange the "replaced" file lives on under the old name.
  const unsigned long long ino = InoAt(Rel(from));
  const unsigned long long replaced = InoAt(Rel(to));
  const unsigned long long dir = InoAt(ParentOf(from));
  const unsigned long long todir = InoAt(ParentOf(to));
  // The log has its own bits for these two flags, while renameat2 gets the flags as they came.
  unsigned logged = 0;
  if (flags & RENAME_NOREPLACE) logged |= tandra::test::kLogRenameNoReplace;
  if (flags & RENAME_EXCHANGE) logged |= tandra::test::kLogRenameExchange;
  // Fault rules for a rename match the source path; the target path is not looked at.
  if (const int err = Injected("rename", from)) return Line("rename").F("path", from).Done(-err);
  const int rc = Errno(renameat2(g.root, Rel(from).c_str(), g.root, Rel(to).c_str(), flags));
  return Line("rename").U("dir", dir).F("name", NameOf(from)).U("todir", todir).F("toname", NameOf(to))
      .U("ino", ino).U("replaced", rc == 0 ? replaced : 0).U("flags", logged).Done(rc);
}

// The new name shares the inode of `from`, so that number is enough to tie the two together. Fault
// rules match the new name here, unlike in Rename.
int Link(const char* from, const char* to) {
  const unsigned long long ino = InoAt(Rel(from));
  const std::string dir = ParentOf(to);
  if (const int err = Injected("link", to)) return Line("link").F("path", to).Done(-err);
  const int rc = Errno(linkat(g.root, Rel(from).c_str(), g.root, Rel(to).c_str(), 0));
  return Line("link").U("dir", InoAt(dir)).F("name", NameOf(to)).U("ino", ino).Done(rc);
}

int ChangeMode(const char* path, mode_t mode, struct fuse_file_info* fi) {
  const unsigned long long ino = fi != nullptr ? InoOf(static_cast<int>(fi->fh)) : InoAt(Rel(path));
  if (const int err = Injected("chmod", path)) return Line("chmod").U("ino", ino).Done(-err);
  const int rc = Errno(fi != nullptr ? fchmod(static_cast<int>(fi->fh), mode)
                                     : fchmodat(g.root, Rel(path).c_str(), mode, 0));
  // Only the permission, set-ID and sticky bits are logged, without the file type that the lines
  // for new entries include.
  return Line("chmod").U("ino", ino).O("mode", mode & 07777).Done(rc);
}

int ChangeOwner(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
  const unsigned long long ino = fi != nullptr ? InoOf(static_cast<int>(fi->fh)) : InoAt(Rel(path));
  if (const int err = Injected("chown", path)) return Line("chown").U("ino", ino).Done(-err);
  const int rc = Errno(fi != nullptr ? fchown(static_cast<int>(fi->fh), uid, gid)
                                     : fchownat(g.root, Rel(path).c_str(), uid, gid, AT_SYMLINK_NOFOLLOW));
  // A change of owner may clear set-ID bits: the mode as it is afterwards.
  struct stat st {};
  if (fi != nullptr) {
    fstat(static_cast<int>(fi->fh), &st);
  } else {
    fstatat(g.root, Rel(path).c_str(), &st, AT_SYMLINK_NOFOLLOW);
  }
  // An id of -1 means "leave as it is". uid_t and gid_t are unsigned, so without this test the log
  // would show 4294967295.
  return Line("chown").U("ino", ino).N("uid", uid == static_cast<uid_t>(-1) ? -1 : static_cast<long long>(uid))
      .N("gid", gid == static_cast<gid_t>(-1) ? -1 : static_cast<long long>(gid)).O("mode", st.st_mode & 07777)
      .Done(rc);
}

int Truncate(const char* path, off_t size, struct fuse_file_info* fi) {
  const unsigned long long ino = fi != nullptr ? InoOf(static_cast<int>(fi->fh)) : InoAt(Rel(path));
  if (const int err = Injected("truncate", path)) return Line("truncate").U("ino", ino).Done(-err);
  int rc = 0;
  if (fi != nullptr) {
    rc = Errno(ftruncate(static_cast<int>(fi->fh), size));
  } else {
    // No open handle came with the call, so the file is opened just for the cut. The error is
    // turned into `rc` before close(), which could change errno.
    const int fd = openat(g.root, Rel(path).c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    rc = fd < 0 ? -errno : Errno(ftruncate(fd, size));
    if (fd >= 0) close(fd);
  }
  return Line("truncate").U("ino", ino).N("size", size).Done(rc);
}

int SetTimes(const char* path, const struct timespec ts[2], struct fuse_file_info* fi) {
  const unsigned long long ino = fi != nullptr ? InoOf(static_cast<int>(fi->fh)) : InoAt(Rel(path));
  if (const int err = Injected("utimens", path)) return Line("utimens").U("ino", ino).Done(-err);
  const int rc = Errno(fi != nullptr ? futimens(static_cast<int>(fi->fh), ts)
                                     : utimensat(g.root, Rel(path).c_str(), ts, AT_SYMLINK_NOFOLLOW));
  // The request may say "now" or "leave alone" instead of a time, so both times are read back and
  // the line holds real values, also for the one that was not changed.
  struct stat st {};
  if (fi != nullptr) {
    fstat(static_cast<int>(fi->fh), &st);
  } else {
    fstatat(g.root, Rel(path).c_str(), &st, AT_SYMLINK_NOFOLLOW);
  }
  return Line("utimens").U("ino", ino).F("atime", TimeText(st.st_atim)).F("mtime", TimeText(st.st_mtim)).Done(rc);
}

int Open(const char* path, struct fuse_file_info* fi) {
  // O_APPEND is the kernel's business: it hands over each write's offset.
  const int flags = fi->flags & ~(O_CREAT | O_EXCL | O_NOCTTY | O_APPEND);
  // Opening with O_TRUNC empties the file inside openat. It therefore counts as a truncate, for
  // the fault rules as well as for the log, and the rule has to be asked before the open, when the
  // content is still there.
  if ((flags & O_TRUNC) != 0) {
    if (const int err = Injected("truncate", path)) return Line("truncate").F("path", path).Done(-err);
  }
  const int fd = openat(g.root, Rel(path).c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  // Logged only once the open has worked, with the line a Truncate to size 0 would give. An open
  // without O_TRUNC changes nothing and leaves no line.
  if ((flags & O_TRUNC) != 0) Line("truncate").U("ino", InoOf(fd)).N("size", 0).Done(0);
  return 0;
}

int Create(const char* path, mode_t mode, struct fuse_file_info* fi) {
  const std::string dir = ParentOf(path);
  if (const int err = Injected("create", path)) return Line("create").F("path", path).Done(-err);
  // O_EXCL stays, so a file that must be new is still refused when it exists. O_APPEND has to go:
  // on Linux pwrite to such a descriptor writes at the end, whatever offset it is given.
  const int fd = openat(g.root, Rel(path).c_str(), (fi->flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC) & ~(O_NOCTTY | O_APPEND),
                          mode);
  if (fd < 0) return Line("create").U("dir", InoAt(dir)).F("name", NameOf(path)).Done(-errno);
  fi->fh = static_cast<uint64_t>(fd);
  struct stat st {};
  fstat(fd, &st);
  return Line("create").U("dir", InoAt(dir)).F("name", NameOf(path)).U("ino", st.st_ino).O("mode", st.st_mode)
      .N("uid", st.st_uid).N("gid", st.st_gid).Done(0);
}

// Reads change nothing and are not logged. Fewer bytes than asked for tell the kernel that the
// file ends there.
int Read(const char*, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  const ssize_t n = pread(static_cast<int>(fi->fh), buf, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int WriteData(const char* path, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  const int fd = static_cast<int>(fi->fh);
  const unsigned long long ino = InoOf(fd);
  if (const int err = Injected("write", path)) return Line("write").U("ino", ino).Done(-err);
  const ssize_t n = pwrite(fd, buf, size, offset);
  if (n < 0) return Line("write").U("ino", ino).N("off", offset).N("len", static_cast<long long>(size)).Done(-errno);
  // The bytes go to the data file before the line that points at them. With data_size 100, a write
  // of 5 bytes at offset 4096 fills bytes 100 to 104 there and logs off=4096 len=5 data=100; the
  // next write starts at 105. After a short write `len` is what was really written, which is also
  // the answer to the kernel.
  const off_t at = g.data_size;
  Write(g.data, std::string(buf, static_cast<size_t>(n)));
  g.data_size += n;
  Line("write").U("ino", ino).N("off", offset).N("len", n).N("data", at).Done(0);
  return static_cast<int>(n);
}

int StatFs(const char* path, struct statvfs* st) {
  // O_PATH is enough for fstatvfs and does not really open the file, so asking about a FIFO cannot
  // block.
  const int fd = openat(g.root, Rel(path).c_str(), O_RDONLY | O_CLOEXEC | O_PATH);
  if (fd < 0) return -errno;
  const int rc = Errno(fstatvfs(fd, st));
  close(fd);
  return rc;
}

// FUSE calls this once per open, after the last use of the handle, so the descriptor from Open or
// Create is closed here and not earlier.
int Release(const char*, struct fuse_file_info* fi) {
  close(static_cast<int>(fi->fh));
  return 0;
}

// The backing file is really flushed, with the kind of flush the program asked for, and the log
// gets its true result. An injected fault skips the flush.
int FlushFile(const char* path, int datasync, struct fuse_file_info* fi) {
  const int fd = static_cast<int>(fi->fh);
  if (const int err = Injected("fsync", path)) {
    return Line("fsync").U("ino", InoOf(fd)).N("datasync", datasync).Done(-err);
  }
  const int rc = Errno(datasync ? fdatasync(fd) : fsync(fd));
  return Line("fsync").U("ino", InoOf(fd)).N("datasync", datasync).Done(rc);
}

int SetXattr(const char* path, const char* name, const char* value, size_t size, int flags) {
  const unsigned long long ino = InoAt(Rel(path));
  if (const int err = Injected("setxattr", path)) return Line("setxattr").U("ino", ino).Done(-err);
  // The xattr calls take a path and no folder descriptor, so g.root is reached through /proc: with
  // descriptor 5, "/a/b" becomes "/proc/self/fd/5/a/b". The l-variants act on a symbolic link
  // itself.
  const std::string proc = "/proc/self/fd/" + std::to_string(g.root) + "/" + Rel(path);
  const int rc = Errno(lsetxattr(proc.c_str(), name, value, size, flags));
  // The value is built with its size because it may hold zero bytes.
  return Line("setxattr").U("ino", ino).F("name", name).F("value", std::string(value, size)).N("flags", flags)
      .Done(rc);
}

int GetXattr(const char* path, const char* name, char* value, size_t size) {
  const std::string proc = "/proc/self/fd/" + std::to_string(g.root) + "/" + Rel(path);
  // A `size` of 0 asks only for the length needed; lgetxattr answers that itself, so it needs no
  // case of its own.
  const ssize_t n = lgetxattr(proc.c_str(), name, value, size);
  return n < 0 ? -errno : static_cast<int>(n);
}

int ListXattr(const char* path, char* list, size_t size) {
  const std::string proc = "/proc/self/fd/" + std::to_string(g.root) + "/" + Rel(path);
  // The list is a run of names, each ended by a zero byte, and goes back as it is; size 0 works as
  // in GetXattr.
  const ssize_t n = llistxattr(proc.c_str(), list, size);
  return n < 0 ? -errno : static_cast<int>(n);
}

int RemoveXattr(const char* path, const char* name) {
  const unsigned long long ino = InoAt(Rel(path));
  if (const int err = Injected("removexattr", path)) return Line("removexattr").U("ino", ino).Done(-err);
  const std::string proc = "/proc/self/fd/" + std::to_string(g.root) + "/" + Rel(path);
  // Taking away an attribute that is not there fails with ENODATA and is logged with that rc.
  const int rc = Errno(lremovexattr(proc.c_str(), name));
  return Line("removexattr").U("ino", ino).F("name", name).Done(rc);
}

int OpenDir(const char* path, struct fuse_file_info* fi) {
  // A full open rather than O_PATH, as the descriptor must later serve both ReadDir and the fsync
  // in FlushDir.
  const int fd = openat(g.root, Rel(path).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int ReadDir(const char*, void* buf, fuse_fill_dir_t filler, off_t, struct fuse_file_info* fi,
            enum fuse_readdir_flags) {
  // closedir() closes the descriptor it was given, so it gets a copy; the one in fh must last
  // until ReleaseDir.
  const int fd = dup(static_cast<int>(fi->fh));
  if (fd < 0) return -errno;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return -errno;
  }
  // The copy shares its position with the original, so without this a second listing through the
  // same handle would start where the first one ended.
  rewinddir(dir);
  while (const struct dirent* e = readdir(dir)) {
    struct stat st {};
    // The entry itself gives only the number and the file type, and no stat is made for the rest;
    // DTTOIF moves the type into the mode's type bits.
    st.st_ino = e->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
    // Offset 0 tells libfuse to gather the whole folder in one call, which is why the offset
    // parameter is ignored. A result other than 0 means that the buffer takes no more.
    if (filler(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  }
  closedir(dir);
  return 0;
}

int ReleaseDir(const char*, struct fuse_file_info* fi) {
  close(static_cast<int>(fi->fh));
  return 0;
}

int FlushDir(const char* path, int datasync, struct fuse_file_info* fi) {
  const int fd = static_cast<int>(fi->fh);
  if (const int err = Injected("fsyncdir", path)) {
    return Line("fsyncdir").U("ino", InoOf(fd)).N("datasync", datasync).Done(-err);
  }
  // A full fsync covers both kinds of request; the line still tells which one the program made.
  const int rc = Errno(fsync(fd));
  return Line("fsyncdir").U("ino", InoOf(fd)).N("datasync", datasync).Done(rc);
}

int Allocate(const char* path, int mode, off_t offset, off_t length, struct fuse_file_info* fi) {
  const int fd = static_cast<int>(fi->fh);
  if (const int err = Injected("fallocate", path)) return Line("fallocate").U("ino", InoOf(fd)).Done(-err);
  // `mode` is passed on and logged unchanged, since it decides whether the range is reserved,
  // zeroed or punched out.
  const int rc = Errno(fallocate(fd, mode, offset, length));
  return Line("fallocate").U("ino", InoOf(fd)).N("mode", mode).N("off", offset).N("len", length).Done(rc);
}

off_t Seek(const char*, off_t off, int whence, struct fuse_file_info* fi) {
  // This moves the descriptor's own position, which does not matter to the other callbacks: Read
  // and WriteData pass their offsets explicitly.
  const off_t rc = lseek(static_cast<int>(fi->fh), off, whence);
  return rc < 0 ? -errno : rc;
}

bool ParseFail(const std::string& spec, FailRule& rule) {
  // OP:PATH:ERRNO[:COUNT]; PATH holds no ':'.
  const size_t a = spec.find(':');
  // With no first colon the search starts at npos and finds nothing, so one test below covers
  // both. "fsync:/a/b:5:2" gives op "fsync", path "/a/b", err 5 and left 2.
  const size_t b = spec.find(':', a == std::string::npos ? a : a + 1);
  if (a == std::string::npos || b == std::string::npos) return false;
  rule.op = spec.substr(0, a);
  rule.path = spec.substr(a + 1, b - a - 1);
  const size_t c = spec.find(':', b + 1);
  rule.err = std::atoi(spec.substr(b + 1, c == std::string::npos ? std::string::npos : c - b - 1).c_str());
  if (c != std::string::npos) rule.left = std::atol(spec.substr(c + 1).c_str());
  // ERRNO has to be a number: atoi makes 0 of a name such as "EIO", and the rule is refused.
  // Without COUNT `left` keeps its -1.
  return rule.err > 0;
}

}  // namespace

// Exits with 2 for bad arguments, 1 when the setup or the loop fails and 0 after an ordinary
// unmount; RecordingFs::Unmount counts only 0 as success.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s BACKING MOUNTPOINT --log FILE [--ready-fd N] [--fail OP:PATH:ERRNO[:COUNT]]\n",
                 argv[0]);
    return 2;
  }
  const std::string backing = argv[1];
  const std::string mount_point = argv[2];
  std::string log_path;
  int ready_fd = -1;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that comes last without its value fails the i + 1 test and ends up as an unknown
    // argument.
    if (arg == "--log" && i + 1 < argc) {
      log_path = argv[++i];
    } else if (arg == "--ready-fd" && i + 1 < argc) {
      ready_fd = std::atoi(argv[++i]);
    } else if (arg == "--fail" && i + 1 < argc) {
      FailRule rule;
      if (!ParseFail(argv[++i], rule)) {
        std::fprintf(stderr, "bad --fail %s\n", argv[i]);
        return 2;
      }
      g.fail.push_back(rule);
    } else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  if (log_path.empty()) {
    std::fprintf(stderr, "--log is needed\n");
    return 2;
  }
  // The callbacks work from this descriptor, so a relative BACKING is resolved once, here.
  g.root = open(backing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  g.log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  g.data = open((log_path + ".data").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (g.root < 0 || g.log < 0 || g.data < 0) {
    std::perror("tandra-recording-fs");
    return 1;
  }
  // The data file is appended to, so offsets go on from what an earlier run left: after 300 old
  // bytes the first write logs data=300.
  struct stat data_st {};
  fstat(g.data, &data_st);
  g.data_size = data_st.st_size;

  // Zeroed first, because libfuse takes a null member as an operation that is not offered.
  struct fuse_operations ops {};
  ops.init = Init;
  ops.getattr = GetAttr;
  ops.readlink = ReadLink;
  ops.mknod = MakeNode;
  ops.mkdir = MakeDir;
  ops.unlink = Unlink;
  ops.rmdir = RemoveDir;
  ops.symlink = SymLink;
  ops.rename = Rename;
  ops.link = Link;
  ops.chmod = ChangeMode;
  ops.chown = ChangeOwner;
  ops.truncate = Truncate;
  ops.open = Open;
  ops.read = Read;
  ops.write = WriteData;
  ops.statfs = StatFs;
  ops.release = Release;
  ops.fsync = FlushFile;
  ops.setxattr = SetXattr;
  ops.getxattr = GetXattr;
  ops.listxattr = ListXattr;
  ops.removexattr = RemoveXattr;
  ops.opendir = OpenDir;
  ops.readdir = ReadDir;
  ops.releasedir = ReleaseDir;
  ops.fsyncdir = FlushDir;
  ops.create = Create;
  ops.utimens = SetTimes;
  ops.fallocate = Allocate;
  ops.lseek = Seek;

  // default_permissions has the kernel check modes and owners, which this daemon does not do
  // itself; allow_other lets in users other than the one who mounted.
  std::vector<std::string> args = {argv[0], "-o", "default_permissions,allow_other,fsname=tandra-recording,subtype=tandra"};
  // These pointers lead into the strings of `args`, which therefore must not change or go away
  // while they are in use.
  std::vector<char*> fuse_argv;
  for (std::string& a : args) fuse_argv.push_back(a.data());
  struct fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(fuse_argv.size()), fuse_argv.data());
  struct fuse* fuse = fuse_new(&fargs, &ops, sizeof ops, nullptr);
  if (fuse == nullptr) return 1;
  if (fuse_mount(fuse, mount_point.c_str()) != 0) {
    fuse_destroy(fuse);
    return 1;
  }
  // Sent only after the mount is in place. The starter may use the mount at once, as the kernel
  // holds calls back until the loop below takes them.
  if (ready_fd >= 0) {
    Write(ready_fd, "r");
    close(ready_fd);
  }
  // Runs until the file system is unmounted from outside. What follows only releases this side,
  // the mount before the handle it belongs to.
  const int rc = fuse_loop(fuse);
  fuse_unmount(fuse);
  fuse_destroy(fuse);
  fuse_opt_free_args(&fargs);
  return rc == 0 ? 0 : 1;
}
