// A declarative temporary tree for tests: a real folder under $TMPDIR (or
// /tmp), filled from {path, content, mtime} rows and removed when the object
// goes away (write and search bits are restored first, so nothing is left).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tandra::test {

struct Node {
  std::string path = {};     // relative; a trailing "/" makes a folder
  std::string content = {};  // file content, or the target text of a link
  // Modification time in nanoseconds since 1970 (UTC); unset leaves "now".
  std::optional<int64_t> mtime_ns = std::nullopt;
  bool link = false;    // a symbolic link to `content`
};

class TempTree {
 public:
  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  // The folder itself, without a trailing separator.
  const std::string& root() const { return root_; }
  // root() + "/" + relative
  std::string Path(const std::string& relative) const;

  // Creates every node under root() + "/" + `under` (folders of a file are
  // made as needed). Throws std::runtime_error on any failure.
  void Add(const std::vector<Node>& nodes, const std::string& under = "");
  void SetMtime(const std::string& relative, int64_t mtime_ns);
  std::string Read(const std::string& relative) const;
  bool Exists(const std::string& relative) const;
  // Copies an executable into the tree (mode 0755) and gives its path, so an
  // unprivileged child can run it wherever the build folder lies.
  std::string CopyExecutable(const std::string& path, const std::string& name = "bin-tandra-cli");
  // Every entry below `relative`, as sorted relative paths (folders with "/").
  std::vector<std::string> List(const std::string& relative = "") const;

 private:
  std::string root_;
};

// The whole content of a file; throws std::runtime_error when it cannot be read.
std::string ReadFile(const std::string& path);

// Nanoseconds of a UTC date-time: 2024-05-01 12:00:00.000 -> UtcNs(2024,5,1,12,0,0,0).
int64_t UtcNs(int year, int month, int day, int hour, int minute, int second, int64_t nanos = 0);

}  // namespace tandra::test
