#include "engine/fs/no_replace_rename.h"

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tandra {

RenameFacts::Record& RenameFacts::RecordOf(dev_t device) {
  for (Record& r : records_) {
    if (r.device == device) return r;
  }
  return records_.emplace_back(Record{device, NoReplaceWay::Flag, RenameTimes::Unknown});
}

NoReplaceWay RenameFacts::WayFor(dev_t device) const {
  if (!Any()) return NoReplaceWay::Flag;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Record& r : records_) {
    if (r.device == device) return r.way;
  }
  return NoReplaceWay::Flag;
}

void RenameFacts::Remember(dev_t device, NoReplaceWay next) {
  std::lock_guard<std::mutex> lock(mutex_);
  Record& r = RecordOf(device);
  if (next > r.way) r.way = next;  // a copy that started earlier learnt less
  any_.store(true, std::memory_order_release);
}

RenameTimes RenameFacts::TimesFor(dev_t device) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Record& r : records_) {
    if (r.device == device) return r.times;
  }
  return RenameTimes::Unknown;
}

void RenameFacts::RememberTimes(dev_t device, RenameTimes times) {
  std::lock_guard<std::mutex> lock(mutex_);
  RecordOf(device).times = times;
}

bool RenameFacts::ClonesRefused(dev_t from, dev_t to) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const ClonePair& pair : clones_refused_) {
    if (pair.from == from && pair.to == to) return true;
  }
  return false;
}

void RenameFacts::RememberClonesRefused(dev_t from, dev_t to) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const ClonePair& pair : clones_refused_) {
    if (pair.from == from && pair.to == to) return;
  }
  clones_refused_.push_back(ClonePair{from, to});
}

namespace {

// The file system does not know the flag at all.
bool FlagRefused(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }
// The file system has no hard links (FAT answers EPERM).
bool LinkRefused(int err) { return err == EPERM || err == ENOSYS || err == EOPNOTSUPP || err == EMLINK; }

// `known` is the device of `dir_fd` where the caller knows it, else null.
int RenameWithoutReplacing(int from_dir, const char* from, int dir_fd, const char* to, RenameFacts* facts,
                           const dev_t* known) {
  NoReplaceWay way = NoReplaceWay::Flag;
  dev_t device = known != nullptr ? *known : 0;
  bool device_known = known != nullptr;
  const auto know_device = [&] {
    if (device_known) return;
    struct stat st {};
    if (fstat(dir_fd, &st) == 0) device = st.st_dev;
    device_known = true;
  };
  if (facts != nullptr && facts->Any()) {
    know_device();
    way = facts->WayFor(device);
  }
  if (way == NoReplaceWay::Flag) {
    if (renameat2(from_dir, from, dir_fd, to, RENAME_NOREPLACE) == 0) return 0;
    if (!FlagRefused(errno)) return -1;
    way = NoReplaceWay::Link;
    if (facts != nullptr) {
      know_device();
      facts->Remember(device, way);
    }
  }
  if (way == NoReplaceWay::Link) {
    if (linkat(from_dir, from, dir_fd, to, 0) == 0) {
      // The file is in place. A second name left by a failed unlink is a
      // leftover temporary file, which the Sync's sweep removes.
      (void)unlinkat(from_dir, from, 0);
      return 0;
    }
    if (!LinkRefused(errno)) return -1;
    way = NoReplaceWay::Lookup;
    if (facts != nullptr) {
      know_device();
      facts->Remember(device, way);
    }
  }
  // Neither the flag nor links: look, then rename. Only a name made by another
  // program in the moment between these two calls (a few microseconds on a
  // local stick, one round trip on a share) could still be replaced; such file
  // systems offer no call that closes that gap.
  std::unique_lock<std::mutex> one_at_a_time;
  if (facts != nullptr) one_at_a_time = std::unique_lock<std::mutex>(facts->lookup_mutex());
  struct stat existing {};
  if (fstatat(dir_fd, to, &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (errno != ENOENT) return -1;
  return renameat(from_dir, from, dir_fd, to);
}

}  // namespace

int RenameNoReplace(int dir_fd, const char* from, const char* to, RenameFacts* facts) {
  return RenameWithoutReplacing(dir_fd, from, dir_fd, to, facts, nullptr);
}

int RenameNoReplaceAt(int from_dir, const char* from, int dir_fd, const char* to, RenameFacts* facts) {
  return RenameWithoutReplacing(from_dir, from, dir_fd, to, facts, nullptr);
}

int RenameNoReplaceOn(dev_t device, int dir_fd, const char* from, const char* to, RenameFacts* facts) {
  return RenameWithoutReplacing(dir_fd, from, dir_fd, to, facts, &device);
}

}  // namespace tandra
