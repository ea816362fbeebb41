#include "engine/check/tree_snapshot.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <string_view>
#include <utility>

#include "engine/fs/temp_name.h"
#include "engine/fs/text.h"
#include "engine/fs/thread_signals.h"

namespace tandra {

namespace {

// The folder of `relative` (ending in the separator, or empty for the root)
// and the entry's own name in it.
std::pair<std::string_view, std::string> ParentAndName(std::string_view relative) {
  const size_t last_slash = relative.rfind(kSeparator);
  if (last_slash == std::string_view::npos) return {std::string_view(), std::string(relative)};
  return {relative.substr(0, last_slash + 1), std::string(relative.substr(last_slash + 1))};
}

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// A listing is read this much at a time, as the C library's streams do.
constexpr size_t kListingBytes = size_t{32} << 10;

bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

}  // namespace

const TreeSnapshot::Entry* TreeSnapshot::Folder::Find(std::string_view name) const {
  const auto it = std::lower_bound(entries.begin(), entries.end(), name,
                                   [this](const Entry& e, std::string_view n) { return NameOf(e) < n; });
  if (it == entries.end() || NameOf(*it) != name) return nullptr;
  return &*it;
}

const TreeSnapshot::Entry* TreeSnapshot::Folder::Find(std::string_view name, size_t& hint) const {
  if (hint < entries.size()) {
    const Entry& e = entries[hint];
    if (e.name_length == name.size() && NameOf(e) == name) {
      ++hint;
      return &e;
    }
  }
  const Entry* found = Find(name);
  if (found != nullptr) hint = static_cast<size_t>(found - entries.data()) + 1;
  return found;
}

TreeSnapshot::TreeSnapshot(std::string root, int workers,
                           bool (*wants_time)(std::string_view name, const void* ctx), const void* ctx,
                           ReadSeam* seam)
    : root_path_(IncludeTrailingPathDelimiter(root)), wants_time_(wants_time), ctx_(ctx), seam_(seam) {
  root_ = new (Take<Folder>(1, alignof(Folder))) Folder();
  root_->path = root_path_;
  last_made_ = root_;
  stack_.push_back(root_);
  outstanding_ = 1;
  AddWorkers(workers);
}

void TreeSnapshot::AddWorkers(int workers) {
  const StopSignalsBlocked blocked;  // in the workers, for good
  try {
    for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { Work(); });
  } catch (const std::system_error&) {
    // No more threads to be had (a limit on processes): those there are
    // read, and the walk reads every folder it needs that nobody took.
  }
}

TreeSnapshot::~TreeSnapshot() {
  Cancel();
  for (std::thread& t : workers_) t.join();
  // The nodes need no more than their descriptors closed: the room goes whole.
  // Only a read cut short leaves some open, and only then are the nodes
  // gone through.
  ptrdiff_t held = held_open_.load() + caller_held_;
  for (const Folder* folder = last_made_; folder != nullptr && held > 0; folder = folder->made_before) {
    if (folder->fd >= 0) {
      close(folder->fd);
      --held;
    }
  }
  if (root_fd_ >= 0) close(root_fd_);
}

TreeSnapshot::Confirming::~Confirming() {
  if (fd >= 0) close(fd);
}

void TreeSnapshot::Cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  cancelled_.store(true, std::memory_order_release);
  work_ready_.notify_all();
  folder_read_.notify_all();
}

void* TreeSnapshot::Room::Take(size_t bytes, size_t align) {
  const size_t skip = at_ == nullptr ? 0 : (align - reinterpret_cast<uintptr_t>(at_) % align) % align;
  if (bytes + skip <= left_) {
    std::byte* taken = at_ + skip;
    at_ = taken + bytes;
    left_ -= skip + bytes;
    return taken;
  }
  // A large folder's room is a block of its own; the block at hand stays
  // in use for the small ones. (The heap's blocks suit any alignment of a
  // folder's parts.)
  if (bytes > kBlockBytes / 4) {
    blocks_.emplace_back(new std::byte[bytes]);
    return blocks_.back().get();
  }
  blocks_.emplace_back(new std::byte[kBlockBytes]);
  at_ = blocks_.back().get() + bytes;
  left_ = kBlockBytes - bytes;
  return blocks_.back().get();
}

template <class T>
T* TreeSnapshot::Take(size_t count, size_t align) {
  if (count == 0) return nullptr;
  const std::lock_guard<std::mutex> lock(room_mutex_);
  return static_cast<T*>(room_.Take(count * sizeof(T), align));
}

void TreeSnapshot::Work() {
  ptrdiff_t held = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    // A folder being read on the walk's thread may still add subfolders:
    // the workers stay until every folder queued has been read.
    work_ready_.wait(lock, [this] { return cancelled() || !stack_.empty() || outstanding_ == 0; });
    if (cancelled() || stack_.empty()) {
      held_open_.fetch_add(held, std::memory_order_relaxed);  // (seen by the destructor once joined)
      return;
    }
    Folder* folder = stack_.back();
    stack_.pop_back();
    lock.unlock();
    int expected = 0;
    if (folder->state.compare_exchange_strong(expected, 1)) ReadFolder(*folder, false, held);
    lock.lock();
    if (seam_ != nullptr) seam_->Handled(std::string(folder->path));
  }
}

bool TreeSnapshot::PollWhileWaiting() {
  if (cancelled()) return true;
  if (!wait_poll_) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_wait_poll_ < kWaitPollEvery) return false;
  last_wait_poll_ = now;
  if (!wait_poll_()) return false;
  Cancel();
  return true;
}

const TreeSnapshot::Folder& TreeSnapshot::Ready(Folder& folder) {
  if (folder.state.load(std::memory_order_acquire) == 2) return folder;
  int expected = 0;
  if (folder.state.compare_exchange_strong(expected, 1)) {
    ReadFolder(folder, true, caller_held_);
    return folder;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  while (folder.state.load(std::memory_order_acquire) != 2) {
    // While a worker reads the folder, this thread reads the next one queued:
    // the walk needs it soon, and would otherwise wait for it in turn.
    if (!stack_.empty() && !cancelled()) {
      Folder* next = stack_.back();
      stack_.pop_back();
      lock.unlock();
      int idle = 0;
      if (next->state.compare_exchange_strong(idle, 1)) ReadFolder(*next, true, caller_held_);
      PollWhileWaiting();
      lock.lock();
      continue;
    }
    folder_read_.wait_for(lock, kWaitPollEvery);
    if (folder.state.load(std::memory_order_acquire) == 2) break;
    lock.unlock();
    PollWhileWaiting();  // a cancel cuts the read at work short: it ends soon
    lock.lock();
  }
  return folder;
}

// Opens `folder` (the root by its path, every other folder relative to its
// parent's descriptor, never through a link) and gives the descriptor, or -1
// with folder.error (and folder.replaced) set.
int TreeSnapshot::OpenFolder(Folder& folder, ptrdiff_t& held) {
  if (seam_ != nullptr) seam_->BeforeOpen(std::string(folder.path));
  if (folder.parent == nullptr) {
    const int fd = open(root_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) folder.error = errno;
    return fd;
  }
  Folder& parent = *folder.parent;
  const std::string name(folder.path.substr(parent.path.size(), folder.path.size() - parent.path.size() - 1));
  int fd = -1;
  if (parent.fd < 0) {
    folder.error = EBADF;  // (the parent's descriptor is kept until its last subfolder was opened)
  } else {
    fd = openat(parent.fd, name.c_str(), kFolderFlags);
    if (fd < 0) {
      folder.error = errno;
      struct stat st {};
      if ((folder.error == ELOOP || folder.error == ENOTDIR) &&
          fstatat(parent.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
        folder.replaced = true;
        folder.replaced_kind = EntryKindOfMode(st.st_mode);
        folder.replaced_mtime_ms = MillisecondsOf(st.st_mtim);
      }
    }
  }
  // The last subfolder to be opened closes its parent's descriptor.
  if (parent.unopened.fetch_sub(1, std::memory_order_acq_rel) == 1 && parent.fd >= 0) {
    close(parent.fd);
    parent.fd = -1;
    --held;
  }
  return fd;
}

void TreeSnapshot::ReadFolder(Folder& folder, bool on_caller, ptrdiff_t& held) {
  // The listing is gathered in this thread's own room, used again from one
  // folder to the next, and the folder is given exactly the room it holds.
  thread_local std::vector<Entry> listed_entries;
  thread_local std::string listed_names;
  std::vector<Entry>& entries = listed_entries;
  std::string& names = listed_names;
  entries.clear();
  names.clear();
  std::vector<size_t> subfolders;  // entry indexes
  const int fd = cancelled() ? -1 : OpenFolder(folder, held);
  if (fd < 0 && cancelled() && folder.error == 0) folder.error = ECANCELED;
  if (fd >= 0) {
    // The listing is read straight into a buffer of this call's own: no
    // stream to set up (its own look at the folder and its flags) and take
    // down for each folder.
    alignas(struct dirent64) char buffer[kListingBytes];
    size_t listed = 0;
    bool ended = false;
    while (!ended) {
      const ssize_t got = getdents64(fd, buffer, sizeof buffer);
      if (got <= 0) {
        if (got < 0) folder.error = errno;  // the listing did not reach its end
        break;
      }
      for (ssize_t at = 0; at < got; ++listed) {
        const auto* ent = reinterpret_cast<const struct dirent64*>(buffer + at);
        at += ent->d_reclen;
        // A stop reaches a long listing every few hundred names.
        if ((listed & 255) == 255 && (on_caller ? PollWhileWaiting() : cancelled())) {
          folder.error = ECANCELED;
          ended = true;
          break;
        }
        const char* name = ent->d_name;
        if (IsDotOrDotDot(name)) continue;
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
        const bool maybe_file = !known || entry.kind == EntryKind::File || entry.kind == EntryKind::Link;
        const bool wanted = maybe_file && wants_time_(name_view, ctx_);
        // Named like a temporary file of ours: its mode tells whether it is.
        const bool maybe_ours = maybe_file && IsLeftoverTemporaryName(name_view);
        if (!known || wanted || maybe_ours) {
          struct stat st {};
          if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            entry.kind = EntryKindOfMode(st.st_mode);
            if (maybe_ours && IsMarkedTemporary(name_view, st.st_mode)) entry.flags |= Entry::kOurs;
            if (wanted && (entry.kind == EntryKind::File || entry.kind == EntryKind::Link)) {
              entry.flags |= Entry::kHasTime;
              entry.mtime_ms = MillisecondsOf(st.st_mtim);
            }
          } else if (errno == ENOENT) {
            continue;  // gone since the listing named it
          } else {
            // Listed, but not examined (a folder that may be read but not
            // searched): the entry stays, its kind unknown where the listing
            // did not tell it, and without a time.
            if (folder.entry_error == 0) folder.entry_error = errno;
            if (!known) entry.flags |= Entry::kKindUnknown;
          }
        }
        entry.name_offset = static_cast<uint32_t>(names.size());
        entry.name_length = static_cast<uint16_t>(name_view.size());
        names.append(name_view);
        if (entry.kind_known() && entry.kind == EntryKind::Folder) subfolders.push_back(entries.size());
        entries.push_back(entry);
      }
    }
    if (folder.parent == nullptr) root_fd_ = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    // Kept open for the subfolders to be opened relative to it.
    if (folder.error == 0 && !subfolders.empty()) {
      folder.fd = fd;
      ++held;
    } else {
      close(fd);
    }
  }
  if (folder.error != 0) {
    // A folder not read to its end tells nothing about any name in it.
    entries.clear();
    names.clear();
    subfolders.clear();
  }
  std::sort(entries.begin(), entries.end(), [&names](const Entry& a, const Entry& b) {
    return std::string_view(names.data() + a.name_offset, a.name_length) <
           std::string_view(names.data() + b.name_offset, b.name_length);
  });
  // The walk takes subfolders in name order: they are queued in it.
  if (!subfolders.empty()) {
    subfolders.clear();
    for (size_t i = 0; i < entries.size(); ++i) {
      const Entry& entry = entries[i];
      if (entry.kind_known() && entry.kind == EntryKind::Folder) subfolders.push_back(i);
    }
  }
  // The folder's room: its entries, the nodes of its subfolders, its names
  // and its subfolders' paths, each exactly as large as it is.
  size_t path_bytes = 0;
  for (const size_t i : subfolders) path_bytes += folder.path.size() + entries[i].name_length + 1;
  static_assert(sizeof(Entry) % alignof(Folder) == 0 && sizeof(Folder) % alignof(Entry) == 0);
  const size_t entry_bytes = entries.size() * sizeof(Entry);
  const size_t node_bytes = subfolders.size() * sizeof(Folder);
  std::byte* room = Take<std::byte>(entry_bytes + node_bytes + names.size() + path_bytes,
                                    std::max(alignof(Entry), alignof(Folder)));
  auto* kept_entries = reinterpret_cast<Entry*>(room);
  auto* children = reinterpret_cast<Folder*>(room + entry_bytes);
  auto* kept_names = reinterpret_cast<char*>(room + entry_bytes + node_bytes);
  std::copy(entries.begin(), entries.end(), kept_entries);
  if (!names.empty()) std::memcpy(kept_names, names.data(), names.size());
  folder.entries = std::span<Entry>(kept_entries, entries.size());
  folder.names = std::string_view(kept_names, names.size());
  char* path_at = kept_names + names.size();
  for (size_t k = 0; k < subfolders.size(); ++k) {
    Entry& entry = folder.entries[subfolders[k]];
    Folder* child = new (&children[k]) Folder();
    const std::string_view name = folder.NameOf(entry);
    std::memcpy(path_at, folder.path.data(), folder.path.size());
    std::memcpy(path_at + folder.path.size(), name.data(), name.size());
    path_at[folder.path.size() + name.size()] = kSeparator;
    child->path = std::string_view(path_at, folder.path.size() + name.size() + 1);
    path_at += child->path.size();
    child->parent = &folder;
    entry.folder = child;
  }
  // The room of a very large folder is not kept for the next ones.
  constexpr size_t kKeptEntries = size_t{1} << 14;
  if (entries.capacity() > kKeptEntries) {
    std::vector<Entry>().swap(entries);
    std::string().swap(names);
  }
  folder.unopened.store(subfolders.size(), std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t k = 0; k < subfolders.size(); ++k) {
    children[k].made_before = last_made_;
    last_made_ = &children[k];
  }
  // The first one to be walked goes on top.
  for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) stack_.push_back(folder.entries[*it].folder);
  // This folder's read is over, and each subfolder waits for its own.
  outstanding_ += static_cast<int>(subfolders.size()) - 1;
  if (!subfolders.empty() || outstanding_ == 0) work_ready_.notify_all();
  folder.state.store(2, std::memory_order_release);
  folder_read_.notify_all();
}

TreeSnapshot::Lookup TreeSnapshot::Answer(const Entry& entry) {
  if (!entry.kind_known()) return {Presence::Unknown, false, 0};
  if (entry.kind != EntryKind::Folder) return {Presence::NonFolder, entry.has_time(), entry.has_time() ? entry.mtime_ms : 0};
  const Folder& child = Ready(*entry.folder);
  if (child.replaced) return {Presence::NonFolder, true, child.replaced_mtime_ms};
  return {Presence::Folder, false, 0};
}

TreeSnapshot::Lookup TreeSnapshot::Find(std::string_view relative) {
  while (EndsWithSeparator(relative)) relative.remove_suffix(1);
  const size_t last_slash = relative.rfind(kSeparator);
  const size_t name_pos = last_slash == std::string_view::npos ? 0 : last_slash + 1;
  return FindIn(relative.substr(0, name_pos), relative.substr(name_pos));
}

TreeSnapshot::Lookup TreeSnapshot::FindIn(std::string_view parent, std::string_view name) {
  if (cached_folder_ == nullptr || parent != cached_parent_) {
    Lookup failure;
    const Folder* folder = FolderAt(parent, failure);
    if (folder == nullptr) return failure;
    cached_parent_.assign(parent);
    cached_folder_ = folder;
    cached_hint_ = 0;
  }
  const Entry* entry = cached_folder_->Find(name, cached_hint_);
  return entry == nullptr ? Lookup{} : Answer(*entry);
}

std::optional<TreeSnapshot::Lookup> TreeSnapshot::FindReadIn(std::string_view parent, std::string_view name,
                                                              ReadLookups& mine) const {
  const auto read = [](const Folder& folder) { return folder.state.load(std::memory_order_acquire) == 2; };
  if (!mine.known || parent != mine.parent) {
    // FolderAt, with the folders on the way as read.
    if (!read(*root_)) return std::nullopt;
    Way& way = mine.way;
    size_t pos = way.Shared(parent, root_);
    const Folder* folder = way.levels.back().folder;
    Lookup failure;
    while (folder != nullptr) {
      if (folder->error != 0 || folder->replaced) {
        failure = {Presence::Unknown, false, 0};
        folder = nullptr;
        break;
      }
      const size_t slash = parent.find(kSeparator, pos);
      if (slash == std::string_view::npos) break;
      const Entry* entry = folder->Find(parent.substr(pos, slash - pos), way.levels.back().hint);
      failure = {};
      if (entry == nullptr) {
        folder = nullptr;
      } else if (!entry->kind_known()) {
        failure = {Presence::Unknown, false, 0};
        folder = nullptr;
      } else if (entry->kind != EntryKind::Folder) {
        folder = nullptr;  // nothing lies below a non-folder
      } else {
        if (!read(*entry->folder)) return std::nullopt;
        folder = entry->folder;
        if (folder->replaced) {
          folder = nullptr;
        } else {
          way.levels.push_back({folder, 0});
          way.path.append(parent.substr(pos, slash + 1 - pos));
        }
      }
      pos = slash + 1;
    }
    mine.parent.assign(parent);
    mine.folder = folder;
    mine.failure = failure;
    mine.known = true;
    mine.hint = 0;
  }
  if (mine.folder == nullptr) return mine.failure;
  const Entry* entry = mine.folder->Find(name, mine.hint);
  if (entry == nullptr) return Lookup{};
  // Answer, with the subfolder as read.
  if (!entry->kind_known()) return Lookup{Presence::Unknown, false, 0};
  if (entry->kind != EntryKind::Folder) {
    return Lookup{Presence::NonFolder, entry->has_time(), entry->has_time() ? entry->mtime_ms : 0};
  }
  if (!read(*entry->folder)) return std::nullopt;
  if (entry->folder->replaced) return Lookup{Presence::NonFolder, true, entry->folder->replaced_mtime_ms};
  return Lookup{Presence::Folder, false, 0};
}

size_t TreeSnapshot::Way::Shared(std::string_view parent, const Folder* root) {
  if (levels.empty() || levels.front().folder != root) {
    levels.assign(1, Level{root, 0});
    path.clear();
  }
  // The folders of the common start of the two paths, up to its last separator.
  const size_t common = static_cast<size_t>(
      std::mismatch(parent.begin(), parent.begin() + static_cast<std::ptrdiff_t>(std::min(parent.size(), path.size())),
                    path.begin())
          .first -
      parent.begin());
  size_t kept = 1;
  size_t pos = 0;
  while (kept < levels.size()) {
    const size_t slash = parent.find(kSeparator, pos);
    if (slash == std::string_view::npos || slash >= common) break;
    ++kept;
    pos = slash + 1;
  }
  levels.resize(kept);
  path.resize(pos);
  return pos;
}

const TreeSnapshot::Folder* TreeSnapshot::FolderAt(std::string_view parent, Lookup& failure) {
  Ready(*root_);
  size_t pos = way_.Shared(parent, root_);
  const Folder* folder = way_.levels.back().folder;
  while (true) {
    if (folder->error != 0 || folder->replaced) {
      failure = {Presence::Unknown, false, 0};
      return nullptr;
    }
    const size_t slash = parent.find(kSeparator, pos);
    if (slash == std::string_view::npos) return folder;
    const Entry* entry = folder->Find(parent.substr(pos, slash - pos), way_.levels.back().hint);
    failure = {};
    if (entry == nullptr) return nullptr;
    if (!entry->kind_known()) {
      failure = {Presence::Unknown, false, 0};
      return nullptr;
    }
    if (entry->kind != EntryKind::Folder) return nullptr;  // nothing lies below a non-folder
    folder = &Ready(*entry->folder);
    if (folder->replaced) return nullptr;
    way_.levels.push_back({folder, 0});
    way_.path.append(parent.substr(pos, slash + 1 - pos));
    pos = slash + 1;
  }
}

int TreeSnapshot::ConfirmParent(std::string_view parent, Presence& answer, int& error, Confirming& mine) const {
  answer = Presence::Unknown;
  error = 0;
  if (mine.fd >= 0 && parent == mine.parent) return mine.fd;
  if (mine.fd >= 0) close(mine.fd);
  mine.fd = -1;
  mine.parent.clear();
  int fd = root_fd_;
  size_t pos = 0;
  while (pos < parent.size()) {
    const size_t slash = parent.find(kSeparator, pos);
    const std::string part(parent.substr(pos, slash - pos));
    const int next = openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    if (next < 0) {
      struct stat st {};
      error = err;
      if (err == ENOENT) {
        answer = Presence::Missing;
      } else if ((err == ELOOP || err == ENOTDIR) && fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                 !S_ISDIR(st.st_mode)) {
        answer = Presence::Missing;  // nothing lies below a non-folder
      }
      if (answer == Presence::Missing) mine.missing.assign(parent.substr(0, slash + 1));
    }
    if (fd != root_fd_) close(fd);
    if (next < 0) return -1;
    fd = next;
    pos = slash + 1;
  }
  mine.fd = fd == root_fd_ ? fcntl(root_fd_, F_DUPFD_CLOEXEC, 0) : fd;
  if (mine.fd < 0) {
    error = errno;
    return -1;
  }
  mine.parent.assign(parent);
  return mine.fd;
}

// The whole path in one call, the folders on the way gone through as the
// kernel finds them: where that finds no such entry, or a non-folder on the
// way, so does the way that opens each folder without following links (a
// link on the way ends that way at once), and the entry is missing. Anything
// else, an entry found perhaps only through a link, is asked the way that
// follows none.
bool TreeSnapshot::GoneByOneCall(std::string_view relative, std::string_view parent, Confirming& mine) const {
  struct stat st {};
  const std::string path(relative);
  if (fstatat(root_fd_, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return false;
  if (errno != ENOENT && errno != ENOTDIR) return false;
  mine.missing.assign(relative).push_back(kSeparator);
  // A second entry gone from one folder: where the folder itself is gone,
  // nothing below it needs asking again.
  if (!parent.empty() && parent == mine.gone_from) {
    const std::string folder(parent.substr(0, parent.size() - 1));
    if (fstatat(root_fd_, folder.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
      mine.missing.assign(parent);
    }
  }
  mine.gone_from.assign(parent);
  return true;
}

TreeSnapshot::Presence TreeSnapshot::Confirm(std::string_view relative) {
  Root();  // the root's descriptor is set once it has been read
  return ConfirmFrom(relative, confirming_);
}

TreeSnapshot::Presence TreeSnapshot::ConfirmFrom(std::string_view relative, Confirming& mine) const {
  // (The root's descriptor is set before the root is told as read.)
  if (root_->state.load(std::memory_order_acquire) != 2 || root_fd_ < 0) return Presence::Unknown;
  while (EndsWithSeparator(relative)) relative.remove_suffix(1);
  // Below a folder that was just found missing nothing needs asking again.
  if (!mine.missing.empty() && relative.starts_with(mine.missing)) return Presence::Missing;
  const auto [parent, name] = ParentAndName(relative);
  if (GoneByOneCall(relative, parent, mine)) return Presence::Missing;
  Presence answer = Presence::Unknown;
  int error = 0;
  const int dir = ConfirmParent(parent, answer, error, mine);
  if (dir < 0) return answer;
  struct stat st {};
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return Presence::Unknown;
    mine.missing.assign(relative).push_back(kSeparator);
    return Presence::Missing;
  }
  if (!S_ISDIR(st.st_mode)) mine.missing.assign(relative).push_back(kSeparator);
  return S_ISDIR(st.st_mode) ? Presence::Folder : Presence::NonFolder;
}

FsResult<struct stat> TreeSnapshot::StatNow(std::string_view relative) {
  Root();
  while (EndsWithSeparator(relative)) relative.remove_suffix(1);
  const std::string path(relative);
  struct stat st {};
  if (root_fd_ < 0) return FsError{EBADF, root_path_ + path};
  if (fstatat(root_fd_, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return FsError{errno, root_path_ + path};
  return st;
}

FsResult<struct stat> TreeSnapshot::Examine(std::string_view relative) {
  Root();
  const auto full = [&] { return root_path_ + std::string(relative); };
  if (root_fd_ < 0) return FsError{EBADF, full()};
  while (EndsWithSeparator(relative)) relative.remove_suffix(1);
  const auto [parent, name] = ParentAndName(relative);
  Presence answer = Presence::Unknown;
  int error = 0;
  const int dir = ConfirmParent(parent, answer, error, confirming_);
  if (dir < 0) return FsError{answer == Presence::Missing ? ENOENT : error, full()};
  struct stat st {};
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return FsError{errno, full()};
  return st;
}

}  // namespace tandra
