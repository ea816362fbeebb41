#include "plan_store.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "engine/fs/commit_order.h"
#include "engine/fs/file_system.h"
#include "engine/fs/same_content.h"
#include "engine/fs/temp_name.h"
#include "engine/plan_facts.h"
#include "test_seam.h"

namespace tandra::cli {

namespace {

const char* FileName(ResultList list) {
  switch (list) {
    case ResultList::New: return "new.txt";
    case ResultList::Update: return "update.txt";
    case ResultList::Delete: return "delete.txt";
  }
  return "";
}

}  // namespace

std::vector<std::string>& PlanLists::Of(ResultList list) {
  switch (list) {
    case ResultList::New: return new_lines;
    case ResultList::Update: return update_lines;
    case ResultList::Delete: break;
  }
  return delete_lines;
}

const std::vector<std::string>& PlanLists::Of(ResultList list) const {
  return const_cast<PlanLists*>(this)->Of(list);
}

void PackedLines::Append(std::string_view line) { begins_.push_back(lines_.Append(line, "\n")); }

std::string_view PackedLines::operator[](size_t i) const {
  const std::string_view text =
      lines_.At(begins_[i], i + 1 < begins_.size() ? std::optional(begins_[i + 1]) : std::nullopt);
  return text.substr(0, text.size() - 1);  // without its LF
}

std::vector<std::string> PackedLines::Take() {
  std::vector<std::string> lines;
  lines.reserve(size());
  for (size_t i = 0; i < size(); ++i) lines.emplace_back((*this)[i]);
  clear();
  return lines;
}

PlanStore::PlanStore(std::string folder) : folder_(std::move(folder)) {
  while (folder_.size() > 1 && folder_.back() == '/') folder_.pop_back();
}

PlanStore::~PlanStore() {
  if (lock_fd_ >= 0) close(lock_fd_);
  if (dir_fd_ >= 0) close(dir_fd_);
}

std::string PlanStore::ListPath(ResultList list) const { return folder_ + "/" + FileName(list); }

namespace {

constexpr const char* kLockName = "plan.lock";
constexpr const char* kMemoryName = "plan.txt";
constexpr const char* kLogName = "run.log";
constexpr const char* kFactsName = "seen.txt";
constexpr const char* kMovesName = "move.txt";

// A journal that commits the changes in the order they were made: ext3 and
// ext4 with one (ordered or journal mode), and XFS (CommitsChangesInOrder).
bool CommitsInOrder(int dir) { return TestCommitsInOrder() || CommitsChangesInOrder(dir); }

std::string HeaderText(const PlanHeader& header) {
  std::string data = "# Written by tandra-cli: the roots that the lists are relative to.\n";
  data += "SourceRoot=" + EscapeValue(header.memory.SourceRoot) + "\n";
  data += "TargetRoot=" + EscapeValue(header.memory.TargetRoot) + "\n";
  data += "DeployRoot=" + EscapeValue(header.memory.DeployRoot) + "\n";
  data += "RunStarted=" + std::to_string(header.memory.RunStarted.ms) + "\n";
  data += std::string("CheckStopped=") + (header.check_stopped ? "1" : "0") + "\n";
  if (header.memory.TargetFiles >= 0) data += "TargetFiles=" + std::to_string(header.memory.TargetFiles) + "\n";
  return data;
}

FsError Refusal(int code, const std::string& path, const std::string& why) {
  return FsError{code, path, why};
}

// The plan folder can take new files: an unnamed temporary file where the
// file system has them, else a named one that goes at once.
FsStatus ProbeWritable(int dir_fd, const std::string& folder) {
  int fd = openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    close(fd);
    return Ok();
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return Refusal(errno, folder, std::string("the plan folder cannot be written (") + std::strerror(errno) + ")");
  }
  const std::string probe = std::string(kTempPrefix) + "probe." + std::to_string(getpid()) + std::string(kTempSuffix);
  unlinkat(dir_fd, probe.c_str(), 0);
  fd = openat(dir_fd, probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Refusal(errno, folder, std::string("the plan folder cannot be written (") + std::strerror(errno) + ")");
  }
  close(fd);
  unlinkat(dir_fd, probe.c_str(), 0);
  return Ok();
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Flushes the folder that holds `path`; a folder that cannot be flushed is
// no failure, as for the plan folder itself.
void FlushParentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  if (fsync(fd) != 0) { /* the folder stands; its entry may not be on the disk yet */ }
  close(fd);
}

// Temporary files that a killed run left in the plan folder; only the run
// that holds the lock writes there, so none of them is in use.
void RemoveLeftovers(int dir_fd) {
  const int listing_fd = dup(dir_fd);
  if (listing_fd < 0) return;
  DIR* dir = fdopendir(listing_fd);
  if (dir == nullptr) {
    close(listing_fd);
    return;
  }
  std::vector<std::string> leftovers;
  while (const struct dirent* entry = readdir(dir)) {
    if (IsOwnTemporaryName(entry->d_name)) leftovers.emplace_back(entry->d_name);
  }
  closedir(dir);
  for (const std::string& name : leftovers) unlinkat(dir_fd, name.c_str(), 0);
}

}  // namespace

FsResult<int> PlanStore::Folder() const {
  if (dir_fd_ >= 0) return dir_fd_;
  const int fd = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    if (fstatat(AT_FDCWD, folder_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return Refusal(ELOOP, folder_, "the plan folder is a symbolic link");
    }
    if (err == ENOENT) return FsError{ENOENT, folder_};
    return Refusal(err, folder_, std::string("cannot open the plan folder (") + std::strerror(err) + ")");
  }
  dir_fd_ = fd;
  return fd;
}

FsStatus PlanStore::Open(bool create) {
  if (create) {
    std::vector<std::string> made;
    for (size_t pos = 1; pos <= folder_.size(); ++pos) {
      if (pos != folder_.size() && folder_[pos] != '/') continue;
      const std::string partial = folder_.substr(0, pos);
      if (mkdir(partial.c_str(), 0777) == 0) {
        made.push_back(partial);
      } else if (errno != EEXIST) {
        return Refusal(errno, partial, std::string("cannot make the plan folder (") + std::strerror(errno) + ")");
      }
    }
    // A folder's name is on the disk once the folder that holds it is
    // flushed: each folder made here, and the plan folder in any case (an
    // earlier run may have made it and died before that flush), so that the
    // plan that Save puts in it is found again after a power cut.
    if (made.empty() || made.back() != folder_) made.push_back(folder_);
    for (const std::string& folder : made) FlushParentOf(folder);
  }
  FsResult<int> dir = Folder();
  if (!dir) return dir.error();
  for (int attempt = 0; attempt < 10; ++attempt) {
    int lock = openat(dir.value(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (lock < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
      // A lock file that is there already can be locked read-only.
      lock = openat(dir.value(), kLockName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }
    const std::string lock_path = LockPath();
    if (lock < 0) {
      if (errno == ELOOP) return Refusal(EINVAL, lock_path, "a plan file that is not a regular file");
      return Refusal(errno, folder_, std::string("the plan folder cannot be written (") + std::strerror(errno) + ")");
    }
    struct stat held {};
    if (fstat(lock, &held) != 0 || !S_ISREG(held.st_mode)) {
      close(lock);
      return Refusal(EINVAL, lock_path, "a plan file that is not a regular file");
    }
    if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      close(lock);
      if (err == EWOULDBLOCK) return Refusal(err, folder_, "the plan is in use by another tandra-cli run");
      return Refusal(err, lock_path, std::string("cannot lock the plan (") + std::strerror(err) + ")");
    }
    // The lock counts only while the file is still the one at the name.
    struct stat named {};
    if (fstatat(dir.value(), kLockName, &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(named, held)) {
      lock_fd_ = lock;
      break;
    }
    close(lock);
  }
  if (lock_fd_ < 0) return Refusal(EAGAIN, LockPath(), "the lock file keeps changing");
  RemoveLeftovers(dir.value());
  for (const char* name : {FileName(ResultList::New), FileName(ResultList::Update), FileName(ResultList::Delete),
                           kMemoryName, kLogName, kFactsName, kMovesName}) {
    struct stat st {};
    if (fstatat(dir.value(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return FsError{errno, folder_ + "/" + name};
    }
    if (!S_ISREG(st.st_mode)) return Refusal(EINVAL, folder_ + "/" + name, "a plan file that is not a regular file");
  }
  return ProbeWritable(dir.value(), folder_);
}

FsStatus PlanStore::OpenForReading() {
  FsResult<int> dir = Folder();
  if (!dir) return dir.error();
  const std::string lock_path = LockPath();
  const int lock = openat(dir.value(), kLockName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (lock < 0) {
    if (errno == ENOENT) return Ok();
    if (errno == ELOOP) return Refusal(EINVAL, lock_path, "a plan file that is not a regular file");
    return Refusal(errno, lock_path, std::string("cannot lock the plan (") + std::strerror(errno) + ")");
  }
  struct stat held {};
  if (fstat(lock, &held) != 0 || !S_ISREG(held.st_mode)) {
    close(lock);
    return Refusal(EINVAL, lock_path, "a plan file that is not a regular file");
  }
  if (flock(lock, LOCK_SH | LOCK_NB) != 0) {
    const int err = errno;
    close(lock);
    if (err == EWOULDBLOCK) return Refusal(err, folder_, "the plan is in use by another tandra-cli run");
    return Refusal(err, lock_path, std::string("cannot lock the plan (") + std::strerror(err) + ")");
  }
  lock_fd_ = lock;
  return Ok();
}

FsResult<std::vector<std::string>> PlanStore::ReadList(ResultList list) const {
  FsResult<int> dir = Folder();
  if (!dir) {
    if (dir.error().code == ENOENT) return std::vector<std::string>{};
    return dir.error();
  }
  // Line by line: a list of a million lines is never also held as one text.
  std::vector<std::string> lines;
  const FsStatus read = ReadLinesAt(dir.value(), FileName(list), ListPath(list), [&](std::string_view line) {
    lines.emplace_back(line);
    return Ok();
  });
  if (!read) {
    if (read.error().code == ENOENT) return std::vector<std::string>{};
    return read.error();
  }
  return lines;
}

FsResult<PlanHeader> PlanStore::ReadHeader() const {
  FsResult<int> dir = Folder();
  if (!dir) return dir.error();
  FsResult<std::string> content = ReadFileAt(dir.value(), kMemoryName, MemoryPath());
  if (!content) return content.error();
  PlanHeader header;
  RunMemory& memory = header.memory;
  bool have_source = false, have_target = false;
  for (const std::string& line : SplitLines(content.value())) {
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return FsError{EINVAL, MemoryPath()};
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    std::string raw;
    if (key == "RunStarted") {
      char* end = nullptr;
      errno = 0;
      const long long ms = std::strtoll(value.c_str(), &end, 10);
      if (errno != 0 || end == value.c_str() || *end != 0) return FsError{EINVAL, MemoryPath()};
      memory.RunStarted.ms = ms;
      continue;
    }
    if (key == "CheckStopped") {
      header.check_stopped = value == "1";
      continue;
    }
    if (key == "TargetFiles") {
      char* end = nullptr;
      errno = 0;
      const long long files = std::strtoll(value.c_str(), &end, 10);
      if (errno != 0 || end == value.c_str() || *end != 0 || files < 0) return FsError{EINVAL, MemoryPath()};
      memory.TargetFiles = files;
      continue;
    }
    if (!UnescapeValue(value, raw)) return FsError{EINVAL, MemoryPath()};
    if (key == "SourceRoot") {
      memory.SourceRoot = raw;
      have_source = true;
    } else if (key == "TargetRoot") {
      memory.TargetRoot = raw;
      have_target = true;
    } else if (key == "DeployRoot") {
      memory.DeployRoot = raw;
    }
  }
  if (!have_source || !have_target) return FsError{EINVAL, MemoryPath()};
  return header;
}

FsStatus PlanStore::ReadFacts(PlanFacts& facts) const {
  facts.Clear();
  FsResult<int> dir = Folder();
  if (!dir) return dir.error().code == ENOENT ? Ok() : FsStatus(dir.error());
  const std::string path = FactsPath();
  const FsStatus read = ReadLinesAt(dir.value(), kFactsName, path,
                                    [&](std::string_view line) { return ParseFactsLine(line, facts, path); });
  if (!read && read.error().code == ENOENT) return Ok();
  return read;
}

FsResult<std::vector<PlanMove>> PlanStore::ReadMoves() const {
  std::vector<PlanMove> moves;
  FsResult<int> dir = Folder();
  if (!dir) {
    if (dir.error().code == ENOENT) return moves;
    return dir.error();
  }
  FsResult<std::string> content = ReadFileAt(dir.value(), kMovesName, MovesPath());
  if (!content) {
    if (content.error().code == ENOENT) return moves;
    return content.error();
  }
  const std::vector<std::string> lines = SplitLines(content.value());
  if (lines.size() % 2 != 0) return FsError{EINVAL, MovesPath(), "move.txt holds an entry without its new line"};
  for (size_t i = 0; i < lines.size(); i += 2) moves.push_back({lines[i], lines[i + 1]});
  return moves;
}

FsStatus PlanStore::WriteHeader(const PlanHeader& header) const {
  FsResult<int> dir = Folder();
  if (!dir) return dir.error();
  return ReplaceFileAt(dir.value(), kMemoryName, HeaderText(header), MemoryPath());
}

FsStatus PlanStore::WriteList(ResultList list, const std::vector<std::string>& lines) const {
  FsResult<int> dir = Folder();
  if (!dir) return dir.error();
  const std::string path = ListPath(list);
  return ReplaceFileAt(
      dir.value(), FileName(list), [&](int fd) { return WriteLines(fd, lines, path); }, path);
}

FsStatus PlanStore::Save(const PlanLists& lists, const PlanHeader& header, const TextSpool& log, bool new_check,
                         const PlanFacts* facts, const std::vector<PlanMove>* moves, bool lasting) const {
  FsResult<int> dir_result = Folder();
  if (!dir_result) return dir_result.error();
  const int dir = dir_result.value();
  // Only a journal that commits changes in the order they were made keeps
  // a list's rename from reaching the disk before the changes a run made
  // ahead of it there; elsewhere the folder is flushed in any case.
  if (!lasting && !CommitsInOrder(dir)) lasting = true;
  // Each file is written first, and all of them are flushed together once
  // written (one round of flushes, not one after another).
  struct Staged {
    std::string name, temp, path;
    int fd;
  };
  std::vector<Staged> staged;
  const auto close_all = [&]() -> FsStatus {
    FsStatus closed = Ok();
    for (Staged& s : staged) {
      if (s.fd >= 0 && close(s.fd) != 0 && closed) closed = FsError{errno, s.path};
      s.fd = -1;
    }
    return closed;
  };
  // Lists that a plain Sync empties, opened to be cut to nothing in place
  // once the rest is flushed: no file to write, flush and rename for them.
  struct Emptied {
    std::string path;
    int fd;
  };
  std::vector<Emptied> emptied;
  const auto close_emptied = [&] {
    for (Emptied& e : emptied) {
      if (e.fd >= 0) close(e.fd);
      e.fd = -1;
    }
  };
  const auto discard = [&] {
    (void)close_all();  // what goes is not kept
    close_emptied();
    for (const Staged& s : staged) unlinkat(dir, s.temp.c_str(), 0);
  };
  // Cutting a list to nothing stands in for its replacement only where the
  // journal orders it after the run's changes as it would the rename, and
  // where it changes nothing but that list: a regular file of one link
  // that may be written. Elsewhere the empty list is staged as any other.
  const auto empty_in_place = [&](const char* name) {
    if (new_check || lasting) return false;
    struct stat seen {};
    if (fstatat(dir, name, &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode) || seen.st_nlink != 1) {
      return false;
    }
    const int fd = openat(dir, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino || st.st_nlink != 1) {
      close(fd);
      return false;
    }
    emptied.push_back({folder_ + "/" + name, fd});
    return true;
  };
  const auto stage = [&](const std::string& name, const auto& write, int keep_from) -> FsStatus {
    const std::string path = folder_ + "/" + name;
    int fd = -1;
    FsResult<std::string> temp = StageUnflushedAt(dir, name, ContentWriter([&](int out) { return write(out, path); }),
                                                  path, keep_from, fd);
    if (!temp) return temp.error();
    staged.push_back({name, std::move(temp.value()), path, fd});
    return Ok();
  };
  // After a plain Sync, a file that already holds what it would be written
  // with (a list none of whose entries was done, the roots, the moves)
  // stays as it is. A new Check writes every file: its plan.txt goes before
  // any list is replaced, and comes back last. A save that must last writes
  // and flushes every file too: one that holds the same bytes may hold them
  // in memory only (an edit by hand, a plain Sync's save).
  const auto holds = [&](const char* name, uint64_t size, const auto& feed) {
    if (new_check || lasting) return false;
    SameContent same(dir, name, size);
    feed(same);
    return same.Same();
  };
  for (ResultList list : {ResultList::New, ResultList::Update, ResultList::Delete}) {
    uint64_t size = 0;
    for (const std::string& line : lists.Of(list)) size += line.size() + 1;
    for (const std::string& block : lists.PackedOf(list).blocks()) size += block.size();
    const bool same = holds(FileName(list), size, [&](SameContent& file) {
      for (const std::string& line : lists.Of(list)) {
        file.Feed(line);
        file.Feed("\n");
      }
      for (const std::string& block : lists.PackedOf(list).blocks()) file.Feed(block);
    });
    if (same) continue;
    if (lists.Count(list) == 0 && empty_in_place(FileName(list))) continue;
    const auto lines = [&](int fd, const std::string& path) {
      FsStatus written = WriteLines(fd, lists.Of(list), path);
      for (const std::string& block : lists.PackedOf(list).blocks()) {
        if (written) written = WriteText(fd, block, path);
      }
      return written;
    };
    if (FsStatus s = stage(FileName(list), lines, -1); !s) {
      discard();
      return s;
    }
  }
  if (new_check || moves != nullptr) {
    std::string text;
    if (moves != nullptr) {
      for (const PlanMove& move : *moves) text += move.from + "\n" + move.to + "\n";
    }
    const auto moved = [&](int fd, const std::string& path) { return WriteText(fd, text, path); };
    if (!holds(kMovesName, text.size(), [&](SameContent& file) { file.Feed(text); })) {
      if (FsStatus s = stage(kMovesName, moved, -1); !s) {
        discard();
        return s;
      }
    }
  }
  // A new Check's records replace the last one's, which name other lines.
  if (new_check) {
    const PlanFacts none;
    const PlanFacts& seen = facts != nullptr ? *facts : none;
    const auto records = [&](int fd, const std::string& path) { return WriteFacts(fd, seen, path); };
    if (FsStatus s = stage(kFactsName, records, -1); !s) {
      discard();
      return s;
    }
  }
  const std::string header_text = HeaderText(header);
  const auto roots = [&](int fd, const std::string& path) { return WriteText(fd, header_text, path); };
  if (!holds(kMemoryName, header_text.size(), [&](SameContent& file) { file.Feed(header_text); })) {
    if (FsStatus s = stage(kMemoryName, roots, -1); !s) {
      discard();
      return s;
    }
  }
  // The log keeps what it had, in place: the run's lines are appended to it
  // (never a copy of all it holds, which grows with every run), after a line
  // feed where a run cut off in the middle of a line left none, and taken off
  // again where the save fails.
  const int log_fd = openat(dir, kLogName, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  struct stat log_stat {};
  if (log_fd < 0 || fstat(log_fd, &log_stat) != 0 || !S_ISREG(log_stat.st_mode)) {
    const int err = log_fd < 0 ? errno : EINVAL;
    if (log_fd >= 0) close(log_fd);
    discard();
    // A link, a FIFO (no reader: ENXIO), a folder, a device.
    if (err == ELOOP || err == ENXIO || err == EISDIR || err == EINVAL) {
      return Refusal(EINVAL, LogPath(), "a plan file that is not a regular file");
    }
    return FsError{err, LogPath()};
  }
  const off_t log_size = log_stat.st_size;
  FsStatus appended = Ok();
  char last = '\n';
  if (log_size > 0 && pread(log_fd, &last, 1, log_size - 1) != 1) last = '\n';  // unreadable: as it is
  if (last != '\n') appended = WriteText(log_fd, "\n", LogPath());
  if (appended) appended = log.WriteTo(log_fd, LogPath());
  std::vector<int> fds{log_fd};
  std::vector<std::string> paths{LogPath()};
  for (const Staged& s : staged) {
    fds.push_back(s.fd);
    paths.push_back(s.path);
  }
  FsStatus flushed = appended ? FlushFilesAtOnce(fds, paths) : appended;
  if (FsStatus closed = close_all(); flushed && !closed) flushed = closed;
  if (!flushed) {
    if (ftruncate(log_fd, log_size) != 0) { /* the lines stay; the save fails all the same */ }
    close(log_fd);
    discard();
    return flushed;
  }
  if (close(log_fd) != 0) {
    const int err = errno;
    discard();
    return FsError{err, LogPath()};
  }
  if (new_check && unlinkat(dir, kMemoryName, 0) != 0 && errno != ENOENT) {
    const int err = errno;
    discard();
    return FsError{err, MemoryPath()};
  }
  for (Emptied& e : emptied) {
    const int cut = ftruncate(e.fd, 0) == 0 ? 0 : errno;
    close(e.fd);
    e.fd = -1;
    if (cut != 0) {
      close_emptied();
      for (const Staged& s : staged) unlinkat(dir, s.temp.c_str(), 0);
      return FsError{cut, e.path};
    }
  }
  for (size_t i = 0; i < staged.size(); ++i) {
    if (renameat(dir, staged[i].temp.c_str(), dir, staged[i].name.c_str()) != 0) {
      const int err = errno;
      for (size_t j = i; j < staged.size(); ++j) unlinkat(dir, staged[j].temp.c_str(), 0);
      return FsError{err, staged[i].path};
    }
    if (i == 0) PauseAt("plan-half-saved");
  }
  // Without `lasting` (a journaled ext3/ext4 and XFS only) the renames reach
  // the disk with the journal's next commit, which also takes whatever the
  // run changed before them on this file system: it never keeps a list's new
  // state without the entries done there before it.
  // The renames stand either way; where the folder cannot be flushed they
  // may not outlive a power cut, and the save says so. A folder that takes
  // no flush at all (EINVAL, ENOTSUP, ENOSYS) is no failure.
  if (lasting) {
    int rc;
    do {
      rc = fsync(dir);
    } while (rc != 0 && errno == EINTR);  // FUSE passes an interruption on
    if (rc != 0 && errno != EINVAL && errno != ENOTSUP && errno != ENOSYS) return FsError{errno, folder_};
  }
  return Ok();
}

namespace {

// EscapeValue of `raw`, added to `out`.
void AppendEscaped(std::string& out, std::string_view raw) {
  static const char* hex = "0123456789ABCDEF";
  for (const char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || c == '%') {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
}

}  // namespace

std::string EscapeValue(const std::string& raw) {
  std::string out;
  AppendEscaped(out, raw);
  return out;
}

bool UnescapeValue(const std::string& escaped, std::string& raw) {
  raw.clear();
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != '%') {
      raw.push_back(escaped[i]);
      continue;
    }
    if (i + 2 >= escaped.size()) return false;
    const int hi = digit(escaped[i + 1]);
    const int lo = digit(escaped[i + 2]);
    if (hi < 0 || lo < 0) return false;
    raw.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

std::vector<std::string> SplitLines(const std::string& content) {
  std::vector<std::string> lines;
  // As many as there are: a list of a million lines is not grown by doubling.
  lines.reserve(static_cast<size_t>(std::count(content.begin(), content.end(), '\n')) + 1);
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    const bool last = end == std::string::npos;
    if (last) end = content.size();
    size_t stop = end;
    if (stop > pos && content[stop - 1] == '\r') --stop;
    lines.emplace_back(content, pos, stop - pos);
    pos = end + 1;
  }
  return lines;
}

namespace {

char ListCode(ResultList list) {
  switch (list) {
    case ResultList::New: return 'N';
    case ResultList::Update: return 'U';
    case ResultList::Delete: break;
  }
  return 'D';
}

char KindCode(EntryKind kind) {
  switch (kind) {
    case EntryKind::File: return 'f';
    case EntryKind::Folder: return 'd';
    case EntryKind::Link: return 'l';
    case EntryKind::Special: break;
  }
  return 's';
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while (true) {
    const size_t tab = line.find('\t', pos);
    fields.push_back(line.substr(pos, tab == std::string_view::npos ? std::string_view::npos : tab - pos));
    if (tab == std::string_view::npos) return fields;
    pos = tab + 1;
  }
}

bool Number(std::string_view text, uint64_t& value) {
  if (text.empty() || text.size() > 20) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t next = value * 10 + static_cast<uint64_t>(c - '0');
    if (next / 10 != value) return false;
    value = next;
  }
  return true;
}

bool SignedNumber(std::string_view text, int64_t& value) {
  const bool negative = !text.empty() && text[0] == '-' && text.size() > 1;
  uint64_t magnitude = 0;
  if (!Number(negative ? text.substr(1) : text, magnitude) || magnitude > static_cast<uint64_t>(INT64_MAX)) {
    return false;
  }
  value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

}  // namespace

namespace {

constexpr std::string_view kFactsHeading =
    "# Written by tandra-cli: what the Check saw of each listed entry. list, bytes, then the target entry's\n"
    "# kind, size, mtime (ms), device and inode, then the line; TAB between them, - where none.\n";

// A TAB and `value` in decimal, added to `out`.
template <class Number>
void AppendField(std::string& out, Number value) {
  char digits[24];
  digits[0] = '\t';
  const std::to_chars_result end = std::to_chars(digits + 1, digits + sizeof digits, value);
  out.append(digits, end.ptr);
}

// seen.txt's line of one record, added to `out` (made in place: a record
// takes no text of its own).
void AppendFactsLine(std::string& out, ResultList list, std::string_view line, const EntryFacts& f) {
  out.push_back(ListCode(list));
  if (f.size) {
    AppendField(out, *f.size);
  } else {
    out += "\t-";
  }
  if (f.target) {
    const SeenEntry& t = *f.target;
    out.push_back('\t');
    out.push_back(KindCode(t.kind));
    AppendField(out, t.size);
    AppendField(out, t.mtime_ms);
    AppendField(out, t.device);
    AppendField(out, t.inode);
  } else {
    out += "\t-\t-\t-\t-\t-";
  }
  out.push_back('\t');
  AppendEscaped(out, line);
  out.push_back('\n');
}

}  // namespace

std::string FactsText(const PlanFacts& facts) {
  std::string data(kFactsHeading);
  for (ResultList list : kResultLists) {
    facts.ForEach(list, [&](std::string_view line, const EntryFacts& f) { AppendFactsLine(data, list, line, f); });
  }
  return data;
}

FsStatus WriteFacts(int fd, const PlanFacts& facts, const std::string& path) {
  // A block at a time: the records of a million entries are never one text.
  constexpr size_t kBlock = size_t{1} << 20;
  std::string block(kFactsHeading);
  block.reserve(kBlock + 4096);
  FsStatus written = Ok();
  for (ResultList list : kResultLists) {
    facts.ForEach(list, [&](std::string_view line, const EntryFacts& f) {
      if (!written) return;
      AppendFactsLine(block, list, line, f);
      if (block.size() >= kBlock) {
        written = WriteText(fd, block, path);
        block.clear();
      }
    });
  }
  if (!written) return written;
  return WriteText(fd, block, path);
}

FsStatus ParseFactsLine(std::string_view text, PlanFacts& facts, const std::string& path) {
  if (text.empty() || text[0] == '#') return Ok();
  const std::vector<std::string_view> f = Fields(text);
  if (f.size() != 8 || f[0].size() != 1) return FsError{EINVAL, path, "a line of seen.txt that cannot be read"};
  ResultList list = ResultList::New;
  switch (f[0][0]) {
    case 'N': list = ResultList::New; break;
    case 'U': list = ResultList::Update; break;
    case 'D': list = ResultList::Delete; break;
    default: return FsError{EINVAL, path, "a line of seen.txt that cannot be read"};
  }
  EntryFacts entry;
  uint64_t size = 0;
  if (f[1] != "-") {
    if (!Number(f[1], size)) return FsError{EINVAL, path, "a line of seen.txt that cannot be read"};
    entry.size = size;
  }
  if (f[2] != "-") {
    SeenEntry seen;
    switch (f[2].size() == 1 ? f[2][0] : 0) {
      case 'f': seen.kind = EntryKind::File; break;
      case 'd': seen.kind = EntryKind::Folder; break;
      case 'l': seen.kind = EntryKind::Link; break;
      case 's': seen.kind = EntryKind::Special; break;
      default: return FsError{EINVAL, path, "a line of seen.txt that cannot be read"};
    }
    if (!Number(f[3], seen.size) || !SignedNumber(f[4], seen.mtime_ms) || !Number(f[5], seen.device) ||
        !Number(f[6], seen.inode)) {
      return FsError{EINVAL, path, "a line of seen.txt that cannot be read"};
    }
    entry.target = seen;
  }
  std::string line;
  if (!UnescapeValue(std::string(f[7]), line)) return FsError{EINVAL, path, "a line of seen.txt that cannot be read"};
  facts.Add(list, line, entry);
  return Ok();
}

FsStatus ParseFacts(const std::string& content, PlanFacts& facts, const std::string& path) {
  // Line by line in place: the records are not copied into lines first.
  for (size_t pos = 0; pos < content.size();) {
    size_t end = content.find('\n', pos);
    if (end == std::string::npos) end = content.size();
    std::string_view text(content.data() + pos, end - pos);
    pos = end + 1;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (FsStatus parsed = ParseFactsLine(text, facts, path); !parsed) return parsed;
  }
  return Ok();
}

}  // namespace tandra::cli
