#include "file_system.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace tandra {

namespace {

FileStat FromStat(const struct stat& st) {
  FileStat out;
  out.kind = EntryKindOfMode(st.st_mode);
  out.mtime_ms = MillisecondsOf(st.st_mtim);
  out.mtime_sec = st.st_mtim.tv_sec;
  out.mtime_ns = st.st_mtim.tv_nsec;
  out.size = static_cast<uint64_t>(st.st_size);
  out.mode = st.st_mode;
  return out;
}

}  // namespace

EntryKind EntryKindOfMode(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::File;
  if (S_ISDIR(mode)) return EntryKind::Folder;
  if (S_ISLNK(mode)) return EntryKind::Link;
  return EntryKind::Special;
}

int64_t MillisecondsOf(const struct timespec& t) {
  // tv_nsec is always in 0..999'999'999, so this floors also for tv_sec < 0.
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

FsResult<FileStat> StatEntry(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return FsError{errno, path};
  return FromStat(st);
}

FsResult<FileStat> StatFollow(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return FsError{errno, path};
  return FromStat(st);
}

FolderListing::Entry FolderListing::Iterator::operator*() const {
  const char* p = buf_->data() + pos_;
  return Entry{std::string_view(p + 1), static_cast<EntryKind>(p[0])};
}

FolderListing::Iterator& FolderListing::Iterator::operator++() {
  const char* p = buf_->data() + pos_;
  pos_ += 1 + std::strlen(p + 1) + 1;
  return *this;
}

FsResult<FolderListing> FolderListing::Read(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return FsError{errno, folder};
  FolderListing listing;
  const int fd = dirfd(dir);
  while (true) {
    errno = 0;
    struct dirent* ent = readdir(dir);
    if (ent == nullptr) {
      const int err = errno;
      closedir(dir);
      if (err != 0) return FsError{err, folder};
      return listing;
    }
    const char* name = ent->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    EntryKind kind;
    switch (ent->d_type) {
      case DT_REG: kind = EntryKind::File; break;
      case DT_DIR: kind = EntryKind::Folder; break;
      case DT_LNK: kind = EntryKind::Link; break;
      case DT_UNKNOWN: {
        struct stat st {};
        if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        kind = EntryKindOfMode(st.st_mode);
        break;
      }
      default: kind = EntryKind::Special; break;
    }
    listing.buf_.push_back(static_cast<char>(kind));
    listing.buf_.append(name);
    listing.buf_.push_back('\0');
    ++listing.count_;
  }
}

}  // namespace tandra
