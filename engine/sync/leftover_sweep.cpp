#include "engine/sync/leftover_sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "engine/fs/temp_name.h"
#include "engine/fs/text.h"

namespace tandra {

void LeftoverSweep::Sweep(RootedFolders& root, std::string_view relative) {
  while (EndsWithSeparator(relative)) relative.remove_suffix(1);
  std::string key = root.root();
  key.append(relative).push_back(kSeparator);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!swept_.try_emplace(key, false).second) {
      done_.wait(lock, [&] { return swept_.find(key)->second; });
      return;
    }
  }
  // Over also when the sweep throws: nobody waits for it forever.
  struct Over {
    LeftoverSweep& sweep;
    const std::string& key;
    ~Over() {
      {
        const std::lock_guard<std::mutex> lock(sweep.mutex_);
        sweep.swept_.find(key)->second = true;
      }
      sweep.done_.notify_all();
    }
  } over{*this, key};
  SweepNow(root, relative);
}

void LeftoverSweep::SweepNow(RootedFolders& root, std::string_view relative) {
  FsResult<int> opened = root.OpenFolder(relative);
  if (!opened) return;
  DIR* dir = fdopendir(opened.value());
  if (dir == nullptr) {
    close(opened.value());
    return;
  }
  const int fd = dirfd(dir);
  std::vector<std::string> leftovers;
  while (const struct dirent* ent = readdir(dir)) {
    if (IsLeftoverTemporaryName(ent->d_name)) leftovers.emplace_back(ent->d_name);
  }
  for (const std::string& name : leftovers) {
    struct stat st {};
    if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) unlinkat(fd, name.c_str(), 0);
  }
  closedir(dir);
}

}  // namespace tandra
