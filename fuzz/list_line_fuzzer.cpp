// The list-line rule of the Sync: a line that is accepted never names a path
// outside its root, and a line through a link inside the tree is refused.
// Every accepted line is resolved for real below a small fixed tree and the
// folder it lands in is checked to lie inside the root.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "fuzz/fuzz_check.h"
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/fs/rooted_folders.h"
#include "engine/fs/text.h"

namespace {

using tandra::fuzz::Require;

std::string MakeRoot() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/tandra-line-fuzz-" +
                     std::to_string(getpid());
  mkdir(base.c_str(), 0755);
  mkdir((base + "/root").c_str(), 0755);
  mkdir((base + "/root/a").c_str(), 0755);
  mkdir((base + "/root/a/b").c_str(), 0755);
  mkdir((base + "/outside").c_str(), 0755);
  symlink("../outside", (base + "/root/escape").c_str());
  symlink("/", (base + "/root/a/to-root").c_str());
  char real[PATH_MAX];
  Require(realpath((base + "/root").c_str(), real) != nullptr, "the fuzz root exists");
  return real;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = MakeRoot();
  const std::string line(reinterpret_cast<const char*>(data), size);
  // One spelling of a line: the rules that compare lines see it, and it
  // names what the line names.
  const std::string canonical = tandra::CanonicalLine(line);
  Require(tandra::CanonicalLine(canonical) == canonical, "the one spelling is its own");
  Require(tandra::IsContainedLine(canonical) == tandra::IsContainedLine(line), "the spelling keeps containment");
  Require(canonical == "/" ||
              tandra::EndsWithSeparator(canonical) ==
                  (tandra::EndsWithSeparator(line) && !tandra::PathNames(line).empty()),
          "a folder line stays a folder line");
  Require(canonical.find("//") == std::string::npos, "single separators");
  tandra::RootedFolders folders(root + "/");
  const tandra::FsResult<tandra::RootedFolders::Parent> parent = folders.ParentOf(line);
  if (!parent) return 0;
  Require(tandra::IsContainedLine(line), "only contained lines resolve");
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", parent->fd);
  char where[PATH_MAX] = {};
  const ssize_t n = readlink(link, where, sizeof where - 1);
  Require(n > 0, "the parent folder is open");
  const std::string folder(where, static_cast<size_t>(n));
  Require(folder == root || folder.compare(0, root.size() + 1, root + "/") == 0, "the parent lies inside the root");
  Require(parent->name.find('/') == std::string::npos && !parent->name.empty() && parent->name != "..",
          "the entry's own name is one plain component");
  return 0;
}
