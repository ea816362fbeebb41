/*
 * Reads a folder tree with several threads and answers path lookups from what was read. Workers
 * pop folders off a shared stack, and each listing puts the subfolders it found back on it. A
 * folder is listed by whichever thread moves its state from 0 to 1, a worker in Work or the
 * walking thread in Ready; state 2 publishes the finished listing, which stays unchanged from then
 * on. The mutex guards the stack, the node store, the counter and the cancel flag.
 */
#include "tree_snapshot.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "text.h"

namespace tandra {

const TreeSnapshot::Entry* TreeSnapshot::Folder::Find(std::string_view name) const {
  // The search relies on the same byte order as the sort in ReadFolder. lower_bound gives the
  // first name not below the wanted one, so equality is still to be checked.
  const auto it = std::lower_bound(by_name.begin(), by_name.end(), name,
                                   [this](uint32_t i, std::string_view n) { return NameOf(entries[i]) < n; });
  if (it == by_name.end() || NameOf(entries[*it]) != name) return nullptr;
  return &entries[*it];
}

TreeSnapshot::TreeSnapshot(std::string root, int workers,
                           bool (*wants_time)(std::string_view name, const void* ctx), const void* ctx)
    : root_path_(IncludeTrailingPathDelimiter(root)), wants_time_(wants_time), ctx_(ctx) {
  // The root is queued and counted before the first thread starts, or a worker could find nothing
  // to do and leave. With 0 workers, Ready reads every folder on demand.
  root_ = NewFolder(root_path_);
  stack_.push_back(root_);
  outstanding_ = 1;
  for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { Work(); });
}

TreeSnapshot::~TreeSnapshot() {
  // Workers use the members until they end, so they are joined before anything is destroyed; one
  // that is reading a folder finishes it first.
  Cancel();
  for (std::thread& t : workers_) t.join();
}

void TreeSnapshot::Cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  cancelled_ = true;
  work_ready_.notify_all();
}

// Outside the constructor the caller holds mutex_, since several threads add nodes. Each node has
// its own heap block, so its address holds while the store grows.
TreeSnapshot::Folder* TreeSnapshot::NewFolder(std::string path) {
  auto folder = std::make_unique<Folder>();
  folder->path = std::move(path);
  Folder* raw = folder.get();
  folders_.push_back(std::move(folder));
  return raw;
}

void TreeSnapshot::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    work_ready_.wait(lock, [this] { return cancelled_ || !stack_.empty() || outstanding_ == 0; });
    if (cancelled_ || stack_.empty()) return;
    Folder* folder = stack_.back();
    stack_.pop_back();
    // ReadFolder locks the mutex itself, so holding it here would deadlock.
    lock.unlock();
    int expected = 0;
    if (folder->state.compare_exchange_strong(expected, 1)) ReadFolder(*folder);
    lock.lock();
    // ReadFolder has already counted the children: a lone folder with 3 of them takes the count
    // from 1 to 4, then to 3 here, never through 0.
    if (--outstanding_ == 0) work_ready_.notify_all();
  }
}

const TreeSnapshot::Folder& TreeSnapshot::Ready(Folder& folder) {
  if (folder.state.load(std::memory_order_acquire) == 2) return folder;
  // The folder may still be on the stack; the worker that pops it later fails the same exchange
  // and skips the reading.
  int expected = 0;
  if (folder.state.compare_exchange_strong(expected, 1)) {
    ReadFolder(folder);
    return folder;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  folder_read_.wait(lock, [&folder] { return folder.state.load(std::memory_order_acquire) == 2; });
  return folder;
}

void TreeSnapshot::ReadFolder(Folder& folder) {
  std::vector<Folder*> children;
  DIR* dir = opendir(folder.path.c_str());
  if (dir == nullptr) {
    folder.error = errno;
  } else {
    const int fd = dirfd(dir);
    while (true) {
      // readdir returns null both at the end and on an error; only a cleared errno tells them
      // apart.
      errno = 0;
      struct dirent* ent = readdir(dir);
      if (ent == nullptr) {
        if (errno != 0) folder.error = errno;
        break;
      }
      const char* name = ent->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      const std::string_view name_view(name);
      Entry entry;
      bool known = true;
      switch (ent->d_type) {
        case DT_REG: entry.kind = EntryKind::File; break;
        case DT_DIR: entry.kind = EntryKind::Folder; break;
        case DT_LNK: entry.kind = EntryKind::Link; break;
        case DT_UNKNOWN: known = false; break;
        default: entry.kind = EntryKind::Special; break;
      }
      // Folders and special files never reach the type filter, and a stat is spent only on an
      // unknown kind or a wanted time.
      const bool maybe_file = !known || entry.kind == EntryKind::File || entry.kind == EntryKind::Link;
      const bool wanted = maybe_file && wants_time_(name_view, ctx_);
      if (!known || wanted) {
        struct stat st {};
        if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished meanwhile
        entry.kind = EntryKindOfMode(st.st_mode);
        if (wanted && (entry.kind == EntryKind::File || entry.kind == EntryKind::Link)) {
          entry.has_time = true;
          entry.mtime_ms = MillisecondsOf(st.st_mtim);
        }
      }
      // An offset survives the growth of `names`, a pointer would not. After "a.txt", the name
      // "bin" gets offset 5 and length 3.
      entry.name_offset = static_cast<uint32_t>(folder.names.size());
      entry.name_length = static_cast<uint32_t>(name_view.size());
      folder.names.append(name_view);
      if (entry.kind == EntryKind::Folder) {
        std::string child_path = folder.path;
        child_path.append(name_view).push_back(kSeparator);
        std::lock_guard<std::mutex> lock(mutex_);
        entry.folder = NewFolder(std::move(child_path));
        children.push_back(entry.folder);
      }
      folder.entries.push_back(entry);
    }
    closedir(dir);
  }
  // Sorts indexes, so that `entries` keeps the listing order: names read as b, c, a give 2, 0, 1.
  folder.by_name.resize(folder.entries.size());
  for (uint32_t i = 0; i < folder.by_name.size(); ++i) folder.by_name[i] = i;
  std::sort(folder.by_name.begin(), folder.by_name.end(), [&folder](uint32_t a, uint32_t b) {
    return folder.NameOf(folder.entries[a]) < folder.NameOf(folder.entries[b]);
  });
  std::lock_guard<std::mutex> lock(mutex_);
  // The walk takes subfolders in listing order: the first one goes on top.
  for (auto it = children.rbegin(); it != children.rend(); ++it) stack_.push_back(*it);
  outstanding_ += static_cast<int>(children.size());
  if (!children.empty()) work_ready_.notify_all();
  // Comes after all writes to the folder, as readers that see 2 take no lock. Storing it under the
  // mutex keeps a waiter in Ready from missing the notification.
  folder.state.store(2, std::memory_order_release);
  folder_read_.notify_all();
}

TreeSnapshot::Lookup TreeSnapshot::Answer(const Entry& entry) {
  if (entry.kind == EntryKind::Folder) return {Presence::Folder, false, 0};
  return {Presence::NonFolder, entry.has_time, entry.mtime_ms};
}

TreeSnapshot::Lookup TreeSnapshot::Find(std::string_view relative) {
  while (EndsWithSeparator(relative)) relative.remove_suffix(1);
  const size_t last_slash = relative.rfind(kSeparator);
  const size_t name_pos = last_slash == std::string_view::npos ? 0 : last_slash + 1;
  // For "a/b/c.txt" the parent is "a/b/" and the name starts at 4. The parent of a root entry is
  // empty, as is the unset cache, hence the null check.
  if (cached_folder_ != nullptr && relative.substr(0, name_pos) == cached_parent_) {
    const Entry* entry = cached_folder_->Find(relative.substr(name_pos));
    return entry == nullptr ? Lookup{} : Answer(*entry);
  }
  return FindFrom(&Ready(*root_), relative, 0);
}

TreeSnapshot::Lookup TreeSnapshot::FindFrom(const Folder* folder, std::string_view relative, size_t pos) {
  while (true) {
    if (folder->error != 0) {
      if (folder->error == ENOENT || folder->error == ENOTDIR) return {};
      FsResult<FileStat> st = StatEntry(root_path_ + std::string(relative));
      if (!st) {
        const int code = st.error().code;
        return {code == ENOENT || code == ENOTDIR ? Presence::Missing : Presence::Unknown, false, 0};
      }
      if (st->kind == EntryKind::Folder) return {Presence::Folder, false, 0};
      return {Presence::NonFolder, true, st->mtime_ms};
    }
    const size_t slash = relative.find(kSeparator, pos);
    if (slash == std::string_view::npos) {
      // Cached only past the error check above, so Find may use the cached folder without looking
      // at its error.
      cached_parent_.assign(relative.substr(0, pos));
      cached_folder_ = folder;
      const Entry* entry = folder->Find(relative.substr(pos));
      return entry == nullptr ? Lookup{} : Answer(*entry);
    }
    const Entry* entry = folder->Find(relative.substr(pos, slash - pos));
    // A file or link in the middle of the path ends the search as Missing.
    if (entry == nullptr || entry->kind != EntryKind::Folder) return {};
    folder = &Ready(*entry->folder);
    pos = slash + 1;
  }
}

}  // namespace tandra
