/*
 * Resolves typed paths by splitting them into components, opening the deepest folder that exists,
 * asking /proc for the kernel's name of it and joining the remaining components as text.
 * ResolveFolder does this for a whole path; ResolveOwnPath runs it on the parent and appends the
 * last name unresolved. The comparisons further down start with the texts where those can decide,
 * then use device and inode of opened folders. Descriptors are opened with O_PATH, which needs no
 * read permission on the folder, and OpenDeepest hands its descriptor to the caller, who must
 * close it.
 */
#include "engine/fs/root_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <utility>
#include <vector>

#include "engine/fs/text.h"

namespace tandra {

namespace {

using Components = std::vector<std::string>;

Components Split(std::string_view absolute) {
  Components out;
  for (const std::string_view name : PathNames(absolute)) out.emplace_back(name);
  return out;
}

// `base` (absolute) followed by components [from, end), ".." taken as text.
std::string JoinAsText(std::string base, const Components& parts, size_t from, size_t end) {
  for (size_t i = from; i < end; ++i) {
    if (parts[i] == "..") {
      const size_t slash = base.rfind('/');
      // The leading separator stays: "/a/b" is cut to "/a", "/a" to "/", and "/" remains "/", so
      // surplus ".." components cannot climb above the root.
      base.resize(slash == 0 || slash == std::string::npos ? 1 : slash);
      continue;
    }
    if (base.empty() || base.back() != '/') base.push_back('/');
    base += parts[i];
  }
  return base.empty() ? "/" : base;
}

std::string Prefix(const Components& parts, size_t count) {
  std::string out = "/";
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out.push_back('/');
    out += parts[i];
  }
  return out;
}

// The deepest folder of `parts` that exists, opened without reading it, and
// how many components it takes.
std::pair<int, size_t> OpenDeepest(const Components& parts) {
  // No loop condition is needed: n == 0 tries "/" and returns whatever came of it, so the
  // descriptor is negative only if even "/" would not open. With only /a existing, "/a/b/c" gives
  // the descriptor of /a and 1. A file in the way counts as missing because of O_DIRECTORY.
  for (size_t n = parts.size();; --n) {
    const int fd = open(Prefix(parts, n).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 || n == 0) return {fd, n};
  }
}

// The path the kernel knows for an open folder, or `fallback`.
std::string PathOf(int fd, std::string fallback) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  // readlink neither terminates the text nor reports that it was cut, so a completely filled
  // buffer is treated as a cut path.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf || buf[0] != '/') return fallback;
  std::string out(buf, static_cast<size_t>(n));
  // The kernel adds this suffix once the folder has been removed. A living folder whose name
  // really ends so takes the fallback too.
  if (out.ends_with(" (deleted)")) return fallback;
  return out;
}

FsResult<std::string> Absolute(std::string_view typed) {
  if (!typed.empty() && typed.front() == '/') return std::string(typed);
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return FsError{errno, std::string(typed)};
  std::string out(cwd);
  out.push_back('/');
  out.append(typed);
  return out;
}

using Identity = std::pair<dev_t, ino_t>;

// A negative descriptor is allowed and gives no identity, so callers can pass the result of an
// open unchecked.
std::optional<Identity> IdentityOf(int fd) {
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

std::optional<Identity> IdentityOf(const std::string& path) {
  const int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::optional<Identity> id = IdentityOf(fd);
  if (fd >= 0) close(fd);
  return id;
}

// Whether `wanted` is the nearest existing folder of `path` or one above it.
bool AncestorsHold(const std::string& path, const Identity& wanted) {
  int fd = OpenDeepest(Split(path)).first;
  // The climb goes through ".." of the open folder, so it follows the real parents and not the
  // text of the path. The bound on depth ends it even if no folder turns out to be its own parent.
  for (int depth = 0; fd >= 0 && depth < 4096; ++depth) {
    const std::optional<Identity> here = IdentityOf(fd);
    if (here && *here == wanted) {
      close(fd);
      return true;
    }
    // The parent must be opened before the child is closed, since the lookup starts from the
    // child's descriptor.
    const int parent = openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = parent;
    if (IdentityOf(fd) == here) break;  // "/" is its own parent
  }
  if (fd >= 0) close(fd);
  return false;
}

// "/" becomes an empty text here, and the callers count on that.
std::string_view WithoutSeparator(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

FsResult<std::string> ResolveFolder(std::string_view typed) {
  FsResult<std::string> absolute = Absolute(typed);
  if (!absolute) return absolute.error();
  const Components parts = Split(absolute.value());
  const auto [fd, depth] = OpenDeepest(parts);
  std::string base = "/";
  if (fd >= 0) {
    base = PathOf(fd, JoinAsText("/", parts, 0, depth));
    close(fd);
  }
  // With /link leading to /data and no "new" in it, "/link/new/../x" opens only /link (depth 1);
  // base is then "/data", and joining "new", ".." and "x" gives "/data/x".
  std::string out = JoinAsText(std::move(base), parts, depth, parts.size());
  if (out.back() != '/') out.push_back('/');
  return out;
}

FsResult<std::string> ResolveOwnPath(std::string_view typed) {
  FsResult<std::string> absolute = Absolute(typed);
  if (!absolute) return absolute.error();
  const std::string_view path = WithoutSeparator(absolute.value());
  const size_t slash = path.rfind('/');
  // For "/" the path is empty and rfind finds nothing; npos + 1 wraps to 0, so the name is empty
  // as well and the next branch takes it.
  const std::string_view name = path.substr(slash + 1);
  // Such an ending is no name that could be kept as it is, so the whole path is resolved as a
  // folder. The root comes out as an empty text, which IsAtOrBelow takes as holding every absolute
  // path.
  if (name.empty() || name == "." || name == "..") {
    FsResult<std::string> folder = ResolveFolder(path.empty() ? "/" : path);
    if (!folder) return folder.error();
    return std::string(WithoutSeparator(folder.value()));
  }
  FsResult<std::string> folder = ResolveFolder(slash == 0 ? "/" : path.substr(0, slash));
  if (!folder) return folder.error();
  return folder.value() + std::string(name);
}

bool IsAtOrBelow(std::string_view path, std::string_view own) {
  path = WithoutSeparator(path);
  own = WithoutSeparator(own);
  if (!path.starts_with(own)) return false;
  // The character after the prefix must be a separator: "/a/b" holds "/a/b/c" but not "/a/bc",
  // which has a 'c' at index 4.
  return path.size() == own.size() || path[own.size()] == '/';
}

Placement PlaceFolders(const std::string& first, const std::string& second) {
  const std::string_view a = WithoutSeparator(first);
  const std::string_view b = WithoutSeparator(second);
  if (a == b) return Placement::Same;
  if (IsAtOrBelow(a, b)) return Placement::FirstInsideSecond;
  if (IsAtOrBelow(b, a)) return Placement::SecondInsideFirst;
  const std::optional<Identity> first_id = IdentityOf(first);
  const std::optional<Identity> second_id = IdentityOf(second);
  // Equality has to be tested before the climbs: AncestorsHold starts at the folder itself, so it
  // would report two names of one folder as one inside the other.
  if (first_id && second_id && *first_id == *second_id) return Placement::Same;
  if (second_id && AncestorsHold(first, *second_id)) return Placement::FirstInsideSecond;
  if (first_id && AncestorsHold(second, *first_id)) return Placement::SecondInsideFirst;
  return Placement::Apart;
}

bool KnownOnOneFileSystem(const std::string& first, const std::string& second) {
  const auto device = [](const std::string& path) -> std::optional<dev_t> {
    // A relative path would be taken from "/" by Split and Prefix and so name another folder.
    if (path.empty() || path.front() != '/') return std::nullopt;
    const int fd = OpenDeepest(Split(path)).first;
    struct stat st {};
    const bool known = fd >= 0 && fstat(fd, &st) == 0;
    if (fd >= 0) close(fd);
    if (!known) return std::nullopt;
    return st.st_dev;
  };
  const std::optional<dev_t> a = device(first);
  const std::optional<dev_t> b = device(second);
  // Both must be present: two empty optionals compare equal, and two unknown devices would pass
  // for one.
  return a && b && *a == *b;
}

// The result can be shorter than the input, so positions in the two lists do not correspond.
std::vector<std::string> ResolveOwnPaths(const std::vector<std::string>& own_paths) {
  std::vector<std::string> out;
  for (const std::string& path : own_paths) {
    if (path.empty()) continue;
    FsResult<std::string> resolved = ResolveOwnPath(path);
    if (resolved) out.push_back(std::move(resolved.value()));
  }
  return out;
}

}  // namespace tandra
