#include "engine/fs/worker_counts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace tandra {

int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  // More processors than a cpu_set_t holds, or no answer: all of them.
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

bool AnswersFromAfar(int64_t f_type) {
  switch (static_cast<uint32_t>(f_type)) {
    case 0x6969u:      // NFS
    case 0x517Bu:      // SMB
    case 0xFF534D42u:  // CIFS
    case 0xFE534D42u:  // SMB2
    case 0x65735546u:  // FUSE
    case 0x01021997u:  // 9p
    case 0x00C36400u:  // Ceph
    case 0x5346414Fu:  // AFS
    case 0x6B414653u:  // kAFS
    case 0x73757245u:  // Coda
    case 0x564Cu:      // NCP
    case 0x0BD00BD0u:  // Lustre
    case 0x20030528u:  // OrangeFS
    case 0x01161970u:  // GFS2
    case 0x7461636Fu:  // OCFS2
      return true;
    default:
      return false;
  }
}

int ReadAheadWorkers(bool answers_from_afar, int usable_cores) {
  if (answers_from_afar) return kLatencyReaders;
  return std::clamp(usable_cores / 2, 1, kLatencyReaders);
}

namespace {

constexpr int64_t kBtrfsMagic = 0x9123683E;

// statfs's f_type of the folder at `path`, or of the nearest existing one
// above it; 0 when none can be read.
int64_t FileSystemTypeOf(std::string path) {
  while (true) {
    const int fd = open(path.empty() ? "/" : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      struct statfs fs {};
      const int64_t type = fstatfs(fd, &fs) == 0 ? static_cast<int64_t>(fs.f_type) : 0;
      close(fd);
      return type;
    }
    while (!path.empty() && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || path.empty()) return 0;
    path.resize(slash + 1);
  }
}

}  // namespace

int ReadAheadWorkersFor(const std::string& root) {
  bool afar = false;
  const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    struct statfs fs {};
    afar = fstatfs(fd, &fs) == 0 && AnswersFromAfar(static_cast<int64_t>(fs.f_type));
    close(fd);
  }
  return ReadAheadWorkers(afar, UsableCores());
}

int SyncWorkers(int jobs, bool answers_from_afar, int usable_cores) {
  jobs = std::max(jobs, 1);
  if (answers_from_afar) return jobs;
  return std::clamp(usable_cores, 1, jobs);
}

int SyncWorkersFor(int jobs, const std::string& source, const std::string& destination) {
  const int64_t into = FileSystemTypeOf(destination);
  const bool afar = AnswersFromAfar(FileSystemTypeOf(source)) || AnswersFromAfar(into);
  // On btrfs the names and clones made at once wait for each other in its
  // trees: measured, more workers than one only slow a Sync down there.
  if (!afar && into == kBtrfsMagic) return 1;
  return SyncWorkers(jobs, afar, UsableCores());
}

}  // namespace tandra
