// The log of the recording file system (recording_fs_main.cpp), shared by the
// daemon that writes it and the crash-state checker that reads it.
//
// One line per call that the kernel handed to the daemon, in the order the
// daemon carried them out on its backing folder (one call at a time), failed
// calls included. A line is an operation name and `key=value` fields, each
// value escaped with EscapeField. Inodes are the backing folder's inode
// numbers, stable across renames; `dir` is the folder an entry is in. The
// bytes of every write go to a second file beside the log (LOG.data):
// `data` is their offset there. Every line has `rc`: 0, or -errno.
//
//   create   dir name ino mode uid gid          a file made at dir/name
//   mknod    dir name ino mode uid gid
//   mkdir    dir name ino mode uid gid
//   symlink  dir name ino target uid gid
//   link     dir name ino                       a new name of ino
//   unlink   dir name ino
//   rmdir    dir name ino
//   rename   dir name todir toname ino replaced flags
//            (replaced: the inode at the new name, 0 for none; flags:
//            RENAME_NOREPLACE 1, RENAME_EXCHANGE 2)
//   write    ino off len data
//   truncate ino size
//   fallocate ino mode off len
//   chmod    ino mode
//   chown    ino uid gid                        -1 for a side left unchanged
//   utimens  ino atime mtime                    as set, "S.N" (never UTIME_NOW)
//   setxattr ino name value(escaped) flags
//   removexattr ino name
//   fsync    ino datasync                       a file's flush
//   fsyncdir ino datasync                       a folder's flush
//
// An unnamed file (open with O_TMPFILE) never reaches the daemon: the kernel
// refuses it on FUSE (EOPNOTSUPP), so programs fall back to named temporary
// files there and nothing is ever linked in through /proc.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tandra::test {

// %XX for bytes up to the blank, '%', '=' and DEL: a value is one token.
inline std::string EscapeField(std::string_view raw) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(raw.size());
  for (const char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == '%' || c == '=' || c == 0x7F) {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  if (out.empty()) out = "%";  // an empty value: a lone '%'
  return out;
}

inline std::string UnescapeField(std::string_view escaped) {
  if (escaped == "%") return {};
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
  };
  std::string out;
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '%' && i + 2 < escaped.size()) {
      out.push_back(static_cast<char>(digit(escaped[i + 1]) * 16 + digit(escaped[i + 2])));
      i += 2;
      continue;
    }
    out.push_back(escaped[i]);
  }
  return out;
}

inline constexpr uint32_t kLogRenameNoReplace = 1;
inline constexpr uint32_t kLogRenameExchange = 2;

}  // namespace tandra::test
