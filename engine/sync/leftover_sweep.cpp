#include "engine/sync/leftover_sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "engine/fs/temp_name.h"
#include "engine/fs/text.h"

namespace tandra {

namespace {

// What stands for a folder that could not be opened: nothing to sweep there.
constexpr dev_t kNoDevice = static_cast<dev_t>(-1);

}  // namespace

void LeftoverSweep::WaitFor(std::unique_lock<std::mutex>& lock, const Identity& id) {
  done_.wait(lock, [&] { return swept_.find(id)->second; });
}

namespace {

// The key of the folder `relative` of `root` among the spellings met; sets
// `folder` to its canonical relative path.
std::string SpellingOf(RootedFolders& root, std::string_view relative, std::string& folder) {
  folder = CanonicalLine(relative);
  while (EndsWithSeparator(folder)) folder.pop_back();
  std::string key = root.root();
  key.append(folder).push_back(kSeparator);
  return key;
}

}  // namespace

void LeftoverSweep::Made(RootedFolders& root, std::string_view relative, int fd) {
  std::string folder;
  const std::string key = SpellingOf(root, relative, folder);
  struct stat st {};
  if (fstat(fd, &st) != 0) return;  // swept when it is come to, as any other
  const Identity id{st.st_dev, st.st_ino};
  const std::lock_guard<std::mutex> lock(mutex_);
  // A sweep of it under another spelling, started meanwhile, goes on.
  swept_.try_emplace(id, true);
  spelled_.try_emplace(key, id);
}

void LeftoverSweep::Sweep(RootedFolders& root, std::string_view relative) {
  std::string folder;
  const std::string key = SpellingOf(root, relative, folder);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto known = spelled_.find(key);
    if (known != spelled_.end()) {
      WaitFor(lock, known->second);
      return;
    }
  }
  FsResult<int> opened = root.OpenFolder(folder);
  struct stat st {};
  Identity id{kNoDevice, 0};
  if (opened && fstat(opened.value(), &st) == 0) id = Identity{st.st_dev, st.st_ino};
  {
    std::unique_lock<std::mutex> lock(mutex_);
    spelled_.try_emplace(key, id);
    if (!swept_.try_emplace(id, id.first == kNoDevice).second || id.first == kNoDevice) {
      if (opened) close(opened.value());
      WaitFor(lock, id);
      return;
    }
  }
  // Over also when the sweep throws: nobody waits for it forever.
  struct Over {
    LeftoverSweep& sweep;
    const Identity& id;
    ~Over() {
      {
        const std::lock_guard<std::mutex> lock(sweep.mutex_);
        sweep.swept_.find(id)->second = true;
      }
      sweep.done_.notify_all();
    }
  } over{*this, id};
  SweepNow(opened.value());
}

void LeftoverSweep::SweepNow(int fd) {
  // Closed however the sweep ends.
  struct Closing {
    int fd;
    ~Closing() { close(fd); }
  } closing{fd};
  // The listing is read straight from the descriptor: no stream to set up
  // (its own look at the folder and at its flags) for the one pass.
  std::vector<std::string> named;
  alignas(struct dirent64) char buffer[16384];
  while (true) {
    const ssize_t got = getdents64(fd, buffer, sizeof buffer);
    if (got <= 0) break;  // the end, or a listing that cannot be read: what was read is swept
    for (ssize_t at = 0; at < got;) {
      const auto* ent = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += ent->d_reclen;
      if (IsLeftoverTemporaryName(ent->d_name)) named.emplace_back(ent->d_name);
    }
  }
  for (const std::string& name : named) {
    struct stat st {};
    if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // The name alone is no proof: only a file with our mark goes.
    if (IsMarkedTemporary(name, st.st_mode) && unlinkat(fd, name.c_str(), 0) != 0) {
      // A leftover that cannot go stays: every copy makes a name of its own.
    }
  }
}

}  // namespace tandra
