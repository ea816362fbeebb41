/*
 * Makes a temporary folder, fills it from Node rows, reads and lists it, and removes it again, all
 * with direct POSIX calls. The constructor creates root_, the other methods resolve their relative
 * paths against it, and the destructor deletes everything below it. Setup calls that fail throw
 * through Fail with the errno text, while listing and removal pass over what they cannot open or
 * delete.
 */
#include "temp_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <stdexcept>

#include "engine/local_time.h"

namespace tandra::test {

namespace {

// timespec needs tv_nsec from 0 to 999999999, but C++ division rounds towards zero. For -1 ns it
// gives sec 0 and rest -1, which becomes sec -1 and rest 999999999.
struct timespec SplitNs(int64_t ns) {
  int64_t sec = ns / 1'000'000'000;
  int64_t rest = ns % 1'000'000'000;
  if (rest < 0) {
    rest += 1'000'000'000;
    --sec;
  }
  struct timespec t {};
  t.tv_sec = sec;
  t.tv_nsec = rest;
  return t;
}

// Takes the reason from errno, so call it before anything else can change that.
[[noreturn]] void Fail(const std::string& what, const std::string& path) {
  throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

// Makes each missing folder from the top down: "/a/b" gives mkdir "/a", then "/a/b". Starting at 1
// skips the leading slash, and folders already there are accepted.
void MakeFolders(const std::string& path) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos == path.size() || path[pos] == '/') {
      const std::string part = path.substr(0, pos);
      if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) Fail("mkdir", part);
    }
  }
}

// Gives the owner full rights on folders, including those nftw could not read (FTW_DNR). Files
// need nothing, since unlink depends on the folder's bits. Returning 0 keeps the walk going.
int Unprotect(const char* path, const struct stat* st, int flag, struct FTW*) {
  if (flag == FTW_D || flag == FTW_DNR) chmod(path, (st->st_mode & 07777) | S_IRWXU);
  return 0;
}

// FTW_DP marks a folder whose contents were already visited, so rmdir finds it empty. A failure is
// ignored so that the rest still goes.
int RemoveOne(const char* path, const struct stat*, int flag, struct FTW*) {
  if (flag == FTW_DP) {
    rmdir(path);
  } else {
    unlink(path);
  }
  return 0;
}

// Paths in `out` stay relative to `base`. Because of lstat, a link to a folder is listed as a
// plain entry and not followed; a folder that cannot be opened is listed without its contents.
void Collect(const std::string& base, const std::string& rel, std::vector<std::string>& out) {
  DIR* dir = opendir((base + "/" + rel).c_str());
  if (dir == nullptr) return;
  while (struct dirent* ent = readdir(dir)) {
    const std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = rel.empty() ? name : rel + "/" + name;
    struct stat st {};
    lstat((base + "/" + child).c_str(), &st);
    if (S_ISDIR(st.st_mode)) {
      out.push_back(child + "/");
      Collect(base, child, out);
    } else {
      out.push_back(child);
    }
  }
  closedir(dir);
}

}  // namespace

TempTree::TempTree() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/tandra-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp", pattern);
  chmod(pattern.c_str(), 0755);  // unprivileged children of a test must reach it
  root_ = pattern;
}

// Two walks, because the depth-first one enters a folder before reporting it and so needs the
// rights beforehand. FTW_PHYS keeps both from following links out of the tree.
TempTree::~TempTree() {
  nftw(root_.c_str(), Unprotect, 64, FTW_PHYS);
  nftw(root_.c_str(), RemoveOne, 64, FTW_PHYS | FTW_DEPTH);
}

std::string TempTree::Path(const std::string& relative) const { return root_ + "/" + relative; }

void TempTree::Add(const std::vector<Node>& nodes, const std::string& under) {
  const std::string base = under.empty() ? root_ : Path(under);
  MakeFolders(base);
  for (const Node& node : nodes) {
    const std::string path = base + "/" + node.path;
    if (!node.path.empty() && node.path.back() == '/') {
      MakeFolders(path.substr(0, path.size() - 1));
    } else {
      const size_t slash = path.rfind('/');
      MakeFolders(path.substr(0, slash));
      if (node.link) {
        if (symlink(node.content.c_str(), path.c_str()) != 0) Fail("symlink", path);
      } else {
        // Adding a file again replaces its content but keeps its mode; adding a link over an
        // existing name throws.
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) Fail("open", path);
        if (write(fd, node.content.data(), node.content.size()) != static_cast<ssize_t>(node.content.size())) {
          close(fd);
          Fail("write", path);
        }
        close(fd);
      }
    }
    // Set after the content, since writing would change it. A folder keeps its time only if no
    // later node is created in it, so list it after its contents.
    if (node.mtime_ns) {
      const struct timespec times[2] = {SplitNs(*node.mtime_ns), SplitNs(*node.mtime_ns)};
      if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) Fail("utimensat", path);
    }
  }
}

void TempTree::SetMtime(const std::string& relative, int64_t mtime_ns) {
  const struct timespec times[2] = {SplitNs(mtime_ns), SplitNs(mtime_ns)};
  if (utimensat(AT_FDCWD, Path(relative).c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) Fail("utimensat", relative);
}

std::string TempTree::CopyExecutable(const std::string& path, const std::string& name) {
  Add({{name, ReadFile(path)}});
  if (chmod(Path(name).c_str(), 0755) != 0) Fail("chmod", Path(name));
  return Path(name);
}

std::string TempTree::Read(const std::string& relative) const { return ReadFile(Path(relative)); }

std::string ReadFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) Fail("open", path);
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

// lstat looks at the entry itself, so a link whose target is missing still exists.
bool TempTree::Exists(const std::string& relative) const {
  struct stat st {};
  return lstat(Path(relative).c_str(), &st) == 0;
}

std::vector<std::string> TempTree::List(const std::string& relative) const {
  std::vector<std::string> out;
  Collect(relative.empty() ? root_ : Path(relative), "", out);
  // readdir has no fixed order. The sort is by bytes: "a.txt" comes before "a/", and "a/" before
  // "a/b".
  std::sort(out.begin(), out.end());
  return out;
}

int64_t UtcNs(int year, int month, int day, int hour, int minute, int second, int64_t nanos) {
  const int64_t day_ms = LocalTime::FromDate(year, month, day).ms;
  // The time of day is added in milliseconds: 12:30:15 is 45015 seconds, so 45015000 ms, before
  // all is scaled to nanoseconds.
  return (day_ms + ((hour * 60 + minute) * 60 + second) * 1000LL) * 1'000'000 + nanos;
}

}  // namespace tandra::test
