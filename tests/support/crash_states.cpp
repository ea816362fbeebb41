/*
 * Replays a logged run of file system operations onto an in-memory tree, leaving out chosen
 * operations, and builds the result as a real folder. The CrashStates constructor parses the log
 * once into ops_ and gives inodes model ids. Enumerate or AtEnd then picks a cut and a kept flag
 * for each operation before it, Apply folds the kept changes over a copy of base_, and RebuiltTree
 * writes the image out through Image::Write. Under the strict model Forced sets the minimum that
 * persists and Random adds to it. The kept flags are positions in ops_, so a State has meaning
 * only for the CrashStates that made it.
 */
#include "crash_states.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "tests/support/recording_log.h"

namespace tandra::test::crash {

namespace {

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A file that cannot be opened gives an empty string, not an exception, so to the CrashStates
// constructor a missing log is one without operations.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Asks for each size first, then fetches. The l* calls look at a link itself, not its target. A
// failed call leaves out that attribute, or all of them, without throwing, so a file system
// without extended attributes reads as having none.
std::map<std::string, std::string> ReadXattrs(const std::string& path) {
  std::map<std::string, std::string> out;
  const ssize_t size = llistxattr(path.c_str(), nullptr, 0);
  if (size <= 0) return out;
  std::string names(static_cast<size_t>(size), '\0');
  const ssize_t got = llistxattr(path.c_str(), names.data(), names.size());
  if (got <= 0) return out;
  names.resize(static_cast<size_t>(got));
  // The list is names ended by NUL bytes: for "user.a" and "user.b" it is 14 bytes long and pos
  // goes 0, 7, 14.
  for (size_t pos = 0; pos < names.size();) {
    const std::string name = names.c_str() + pos;
    pos += name.size() + 1;
    const ssize_t vsize = lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (vsize < 0) continue;
    std::string value(static_cast<size_t>(vsize), '\0');
    const ssize_t vgot = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (vgot < 0) continue;
    value.resize(static_cast<size_t>(vgot));
    out[name] = value;
  }
  return out;
}

// st has to come from lstat; with stat a symbolic link would take the type of its target.
Inode InodeOf(const std::string& path, const struct stat& st) {
  Inode node;
  node.type = S_ISREG(st.st_mode) ? 'f' : S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : 'o';
  node.mode = st.st_mode & 07777;
  node.uid = st.st_uid;
  node.gid = st.st_gid;
  node.times_known = true;
  node.atime = st.st_atim;
  node.mtime = st.st_mtim;
  if (node.type == 'f') node.data = ReadAll(path);
  if (node.type == 'l') {
    std::string target(4096, '\0');
    // readlink does not end the text with a NUL, so the target's length is taken from n. On
    // failure the target stays empty.
    const ssize_t n = readlink(path.c_str(), target.data(), target.size());
    if (n >= 0) node.target.assign(target.data(), static_cast<size_t>(n));
  }
  node.xattrs = ReadXattrs(path);
  return node;
}

// The inode `id` must be in the image already, since entries are added to it. All names are
// collected and the folder closed before descending, so deep trees do not hold one descriptor per
// level.
void ReadFolder(Image& image, const std::string& path, uint64_t id) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) Fail("opendir " + path);
  std::vector<std::string> names;
  while (const struct dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  for (const std::string& name : names) {
    const std::string below = path + "/" + name;
    struct stat st {};
    if (lstat(below.c_str(), &st) != 0) Fail("lstat " + below);
    const uint64_t child = st.st_ino;
    // The entry is recorded before the check for a known inode, so each further name of a hard
    // link is kept while its contents are read once.
    image.inodes[id].entries[name] = child;
    if (image.inodes.count(child) != 0) continue;  // a hard link seen already
    image.inodes[child] = InodeOf(below, st);
    if (S_ISDIR(st.st_mode)) ReadFolder(image, below, child);
  }
}

// Owner comes before mode because a chown may clear the set-user-ID and set-group-ID bits. An id
// of -1, which a created inode has when its log line gave none, makes lchown leave that owner or
// group as it is.
void GiveMetadata(const std::string& path, const Inode& node) {
  if (lchown(path.c_str(), static_cast<uid_t>(node.uid), static_cast<gid_t>(node.gid)) != 0) {
    Fail("lchown " + path);
  }
  // chmod follows symbolic links and would change the target's mode, so links are passed over.
  if (node.type != 'l' && chmod(path.c_str(), node.mode) != 0) Fail("chmod " + path);
  for (const auto& [name, value] : node.xattrs) {
    if (name.rfind("user.", 0) != 0) continue;
    (void)lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0);
  }
  if (node.times_known) {
    const struct timespec times[2] = {node.atime, node.mtime};
    if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) Fail("utimensat " + path);
  }
}

// Builds the entries of folder `id` below `path`. `made` maps each non-folder inode to the first
// path it was written at, and `folders` holds the folders already placed; both are shared by the
// whole recursion.
void WriteFolder(const Image& image, uint64_t id, const std::string& path, std::map<uint64_t, std::string>& made,
                 std::set<uint64_t>& folders) {
  const Inode& folder = image.inodes.at(id);
  for (const auto& [name, child_id] : folder.entries) {
    const auto found = image.inodes.find(child_id);
    if (found == image.inodes.end()) continue;
    const Inode& child = found->second;
    const std::string below = path + "/" + name;
    if (child.type == 'd') {
      // This also ends the recursion if the entries form a loop. The first name reached gets the
      // folder.
      if (!folders.insert(child_id).second) continue;  // never a folder twice
      // The folder is writable while it is filled and gets its metadata afterwards: a mode such as
      // 0500 could block creating its entries, and each new entry would change the modification
      // time just set.
      if (mkdir(below.c_str(), 0700) != 0) Fail("mkdir " + below);
      WriteFolder(image, child_id, below, made, folders);
      GiveMetadata(below, child);
      continue;
    }
    // A later name of an inode becomes a hard link to the first, so data and metadata are not
    // written again.
    if (const auto seen = made.find(child_id); seen != made.end()) {
      if (link(seen->second.c_str(), below.c_str()) != 0) Fail("link " + below);
      continue;
    }
    if (child.type == 'l') {
      if (symlink(child.target.c_str(), below.c_str()) != 0) Fail("symlink " + below);
    } else if (child.type == 'o') {
      // Devices, sockets and FIFOs share type 'o' and are all rebuilt as a FIFO, which needs no
      // device number.
      if (mkfifo(below.c_str(), 0600) != 0) Fail("mkfifo " + below);
    } else {
      const int fd = open(below.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) Fail("open " + below);
      size_t done = 0;
      // write may take fewer bytes than asked, so the rest is offered again from `done`.
      while (done < child.data.size()) {
        const ssize_t n = write(fd, child.data.data() + done, child.data.size() - done);
        if (n <= 0) {
          close(fd);
          Fail("write " + below);
        }
        done += static_cast<size_t>(n);
      }
      close(fd);
    }
    made[child_id] = below;
    GiveMetadata(below, child);
  }
}

// The first word goes to `kind`, the others are key=value. A token is split at its first '=', so a
// value may hold more of them: name=a=b gives the key name and the raw value a=b. Unescaping comes
// after the split at white space, so an unescaped value may contain blanks.
std::map<std::string, std::string> Fields(const std::string& line, std::string& kind) {
  std::map<std::string, std::string> fields;
  std::istringstream in(line);
  in >> kind;
  std::string token;
  while (in >> token) {
    const size_t eq = token.find('=');
    if (eq == std::string::npos) continue;
    fields[token.substr(0, eq)] = UnescapeField(token.substr(eq + 1));
  }
  return fields;
}

// `otherwise` stands for a key that is absent or empty; text that is no number gives 0.
int64_t Number(const std::map<std::string, std::string>& f, const char* key, int64_t otherwise = 0) {
  const auto it = f.find(key);
  if (it == f.end() || it->second.empty()) return otherwise;
  return std::strtoll(it->second.c_str(), nullptr, 10);
}

// The digits after the dot are read as a count of nanoseconds: 7.000000500 gives 7 s and 500 ns.
// An absent key gives zero for both.
struct timespec TimeOf(const std::map<std::string, std::string>& f, const char* key) {
  struct timespec t {};
  const auto it = f.find(key);
  if (it == f.end()) return t;
  const size_t dot = it->second.find('.');
  t.tv_sec = std::strtoll(it->second.substr(0, dot).c_str(), nullptr, 10);
  if (dot != std::string::npos) t.tv_nsec = std::strtol(it->second.substr(dot + 1).c_str(), nullptr, 10);
  return t;
}

bool Creates(const std::string& kind) {
  return kind == "create" || kind == "mknod" || kind == "mkdir" || kind == "symlink";
}

bool ChangesFolder(const std::string& kind) {
  return Creates(kind) || kind == "link" || kind == "unlink" || kind == "rmdir" || kind == "rename";
}

bool ChangesInode(const std::string& kind) {
  return kind == "write" || kind == "truncate" || kind == "fallocate" || kind == "chmod" || kind == "chown" ||
         kind == "utimens" || kind == "setxattr" || kind == "removexattr";
}

// Never grows the data: with 10 bytes, off 8 and len 5, the end is capped at 10 and bytes 8 and 9
// are zeroed.
void ZeroRange(std::string& data, int64_t off, int64_t len) {
  if (off >= static_cast<int64_t>(data.size())) return;
  const int64_t end = std::min<int64_t>(off + len, static_cast<int64_t>(data.size()));
  std::fill(data.begin() + off, data.begin() + end, '\0');
}

}  // namespace

const char* NameOf(Model model) { return model == Model::Ordered ? "ordered" : "strict"; }

Image Image::Read(const std::string& folder) {
  Image image;
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0) Fail("lstat " + folder);
  image.root = st.st_ino;
  image.inodes[image.root] = InodeOf(folder, st);
  ReadFolder(image, folder, image.root);
  return image;
}

// Only what lies below the root gets metadata; `into` keeps its own mode, owner and times.
void Image::Write(const std::string& into) const {
  std::map<uint64_t, std::string> made;
  std::set<uint64_t> folders{root};
  WriteFolder(*this, root, into, made, folders);
}

// Inode numbers can be reused after a removal, so each creation gets a fresh model id and
// `current` points the number at it. If inode 7 is removed and a later create reports 7 again,
// earlier operations keep the old id and later ones get the new. This works only because lines are
// resolved strictly in log order.
CrashStates::CrashStates(Image base, const std::string& log, off_t from) : base_(std::move(base)) {
  const std::string text = ReadAll(log);
  data_ = ReadAll(log + ".data");
  std::map<uint64_t, uint64_t> current;  // backing inode number -> model id
  for (const auto& [ino, node] : base_.inodes) current[ino] = ino;
  // New ids start far above ordinary inode numbers, since inodes of the base keep their st_ino as
  // id.
  uint64_t next_id = uint64_t{1} << 62;
  const auto resolve = [&](uint64_t ino) {
    const auto it = current.find(ino);
    if (it != current.end()) return it->second;
    // Not in the base and not made by the log: known from here on as a file.
    const uint64_t id = next_id++;
    current[ino] = id;
    created_[id] = Inode{};
    return id;
  };
  size_t line_no = static_cast<size_t>(std::count(text.begin(), text.begin() + std::min<off_t>(from, text.size()), '\n'));
  size_t pos = static_cast<size_t>(std::min<off_t>(from, static_cast<off_t>(text.size())));
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) break;  // a line still being written
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    Op op;
    op.line = line_no;
    op.text = line;
    const std::map<std::string, std::string> f = Fields(line, op.kind);
    // A line without rc counts as failed.
    op.rc = static_cast<int>(Number(f, "rc", -1));
    // A failed operation keeps its place in ops_ so that positions match the log, but with neither
    // flush nor change set it has no effect on any state.
    if (op.rc != 0) {
      ops_.push_back(std::move(op));
      continue;
    }
    op.name = f.count("name") ? f.at("name") : "";
    op.toname = f.count("toname") ? f.at("toname") : "";
    op.target = f.count("target") ? f.at("target") : "";
    op.flags = static_cast<uint32_t>(Number(f, "flags"));
    op.has_mode = f.count("mode") != 0;
    if (op.has_mode) op.mode = static_cast<mode_t>(std::strtoul(f.at("mode").c_str(), nullptr, 8));
    op.uid = Number(f, "uid", -1);
    op.gid = Number(f, "gid", -1);
    op.off = Number(f, "off");
    op.len = Number(f, "len");
    op.size = Number(f, "size");
    op.data = Number(f, "data");
    op.atime = TimeOf(f, "atime");
    op.mtime = TimeOf(f, "mtime");
    if (op.kind == "setxattr" || op.kind == "removexattr") {
      op.xname = op.name;
      op.xvalue = f.count("value") ? f.at("value") : "";
    }
    if (op.kind == "fsync" || op.kind == "fsyncdir") {
      op.ino = resolve(static_cast<uint64_t>(Number(f, "ino")));
      op.streams = {op.ino};
      op.flush = true;
    } else if (ChangesFolder(op.kind)) {
      op.dir = resolve(static_cast<uint64_t>(Number(f, "dir")));
      const auto backing_ino = static_cast<uint64_t>(Number(f, "ino"));
      if (Creates(op.kind)) {
        const uint64_t id = next_id++;
        current[backing_ino] = id;
        Inode made;
        made.type = op.kind == "mkdir" ? 'd' : op.kind == "symlink" ? 'l' : op.kind == "mknod" &&
                                                                               !S_ISREG(op.mode) ? 'o' : 'f';
        made.mode = op.mode & 07777;
        made.uid = op.uid;
        made.gid = op.gid;
        made.target = op.target;
        // The inode is kept apart from its create operation because it can be needed without it: a
        // link in another folder is in that folder's stream only, so it may persist while the
        // create is lost.
        created_[id] = made;
        op.ino = id;
      } else {
        op.ino = resolve(backing_ino);
      }
      op.streams = {op.dir};
      // A folder is removed only once empty: after every earlier change of it.
      if (op.kind == "rmdir" && op.ino != op.dir) op.streams.push_back(op.ino);
      if (op.kind == "rename") {
        op.todir = resolve(static_cast<uint64_t>(Number(f, "todir")));
        if (op.todir != op.dir) op.streams.push_back(op.todir);
      }
      op.change = true;
    } else if (ChangesInode(op.kind)) {
      op.ino = resolve(static_cast<uint64_t>(Number(f, "ino")));
      op.streams = {op.ino};
      op.change = true;
    }
    ops_.push_back(std::move(op));
  }
}

// Example: 0 creates in D, 1 renames from D to E, 2 creates in D, 3 flushes E. The flush gives
// bound[E] = 3, so 1 is forced and raises bound[D] to 1, which forces 0. Operation 2 is not below
// bound[D] and may be lost.
std::vector<bool> CrashStates::Forced(size_t cut) const {
  std::map<uint64_t, size_t> bound;  // the stream's operations before this position persist
  for (size_t i = 0; i < cut; ++i) {
    if (!ops_[i].flush) continue;
    for (const uint64_t s : ops_[i].streams) bound[s] = std::max(bound[s], i);
  }
  std::vector<bool> forced(cut, false);
  // From the last down: whatever persists brings the earlier operations of
  // each of its streams along.
  for (size_t j = cut; j-- > 0;) {
    // One downward pass is enough: operation j raises a bound to j at most, which concerns only
    // operations still to be visited.
    const Op& op = ops_[j];
    if (!op.change) continue;
    bool must = false;
    for (const uint64_t s : op.streams) must = must || j < bound[s];
    if (!must) continue;
    forced[j] = true;
    for (const uint64_t s : op.streams) bound[s] = std::max(bound[s], j);
  }
  return forced;
}

State CrashStates::Random(size_t cut, const std::vector<bool>& forced, std::mt19937_64& random, size_t n) const {
  // Each stream keeps its unflushed operations up to a point of its own.
  std::map<uint64_t, std::vector<size_t>> unflushed;
  for (size_t i = 0; i < cut; ++i) {
    if (!ops_[i].change || forced[i]) continue;
    for (const uint64_t s : ops_[i].streams) unflushed[s].push_back(i);
  }
  std::map<uint64_t, size_t> limit;
  for (const auto& [s, positions] : unflushed) {
    // The range includes positions.size(), which means the stream loses nothing. Otherwise limit
    // is the first position lost: with positions 2, 5, 9 and k = 1 it is 5, so only 2 stays.
    std::uniform_int_distribution<size_t> pick(0, positions.size());
    const size_t k = pick(random);
    limit[s] = k < positions.size() ? positions[k] : cut;
  }
  State state;
  state.model = Model::Strict;
  state.cut = cut;
  state.how = "random #" + std::to_string(n);
  state.kept.assign(cut, false);
  // Streams that have lost an operation. A rename lost through one folder's limit also breaks the
  // other folder's stream, even below that one's own limit, as a later change must not persist
  // over the gap. Forced operations need no check: Forced has already forced everything before
  // them in their streams.
  std::set<uint64_t> broken;
  for (size_t i = 0; i < cut; ++i) {
    const Op& op = ops_[i];
    if (!op.change) continue;
    if (forced[i]) {
      state.kept[i] = true;
      continue;
    }
    bool keep = true;
    for (const uint64_t s : op.streams) keep = keep && broken.count(s) == 0 && i < limit[s];
    if (keep) {
      state.kept[i] = true;
    } else {
      for (const uint64_t s : op.streams) broken.insert(s);
    }
  }
  return state;
}

// The set sorts the cuts and folds duplicates, so random picks may add fewer than random_cuts. One
// generator serves all draws in a fixed order, so the same seed, log and sampling repeat the same
// states; an added draw shifts those after it.
std::vector<State> CrashStates::Enumerate(Model model, const Sampling& sampling) const {
  const size_t n = ops_.size();
  std::set<size_t> cuts{n};
  for (size_t i = 0; i < n; ++i) {
    // A cut at i leaves out the flush itself, so it is the last moment at which the operations it
    // covers may still be lost.
    if (ops_[i].flush) cuts.insert(i);
  }
  std::mt19937_64 random(sampling.seed);
  if (model == Model::Ordered && n <= sampling.every_cut_up_to) {
    for (size_t i = 0; i < n; ++i) cuts.insert(i);
  } else {
    std::uniform_int_distribution<size_t> pick(0, n);
    for (size_t i = 0; i < sampling.random_cuts; ++i) cuts.insert(pick(random));
  }
  std::vector<State> states;
  for (const size_t cut : cuts) {
    State most;
    most.model = model;
    most.cut = cut;
    most.how = "most";
    most.kept.assign(cut, true);
    if (model == Model::Ordered) {
      states.push_back(std::move(most));
      continue;
    }
    const std::vector<bool> forced = Forced(cut);
    State least;
    least.model = model;
    least.cut = cut;
    least.how = "least";
    least.kept = forced;
    states.push_back(std::move(least));
    states.push_back(std::move(most));
    for (size_t r = 0; r < sampling.random_per_cut; ++r) states.push_back(Random(cut, forced, random, r + 1));
  }
  return states;
}

State CrashStates::AtEnd(Model model) const {
  State state;
  state.model = model;
  state.cut = ops_.size();
  state.how = model == Model::Strict ? "least" : "most";
  state.kept = model == Model::Strict ? Forced(state.cut) : std::vector<bool>(state.cut, true);
  return state;
}

// Each call starts from a fresh copy of base_, so states can be applied in any order.
Image CrashStates::Apply(const State& state) const {
  Image image = base_;
  // Brings in an inode on first use, as it was at its creation. References into a std::map survive
  // later insertions, which lets the rename below hold two of them at once.
  const auto ensure = [&](uint64_t id) -> Inode& {
    auto it = image.inodes.find(id);
    if (it != image.inodes.end()) return it->second;
    const auto made = created_.find(id);
    return image.inodes[id] = made != created_.end() ? made->second : Inode{};
  };
  for (size_t i = 0; i < state.cut; ++i) {
    if (!state.kept[i]) continue;
    const Op& op = ops_[i];
    if (!op.change) continue;
    if (Creates(op.kind) || op.kind == "link") {
      ensure(op.ino);
      ensure(op.dir).entries[op.name] = op.ino;
    } else if (op.kind == "unlink" || op.kind == "rmdir") {
      // Only the name goes. The inode stays, since another hard link may lead to it, and Write
      // never reaches an inode that no entry names.
      ensure(op.dir).entries.erase(op.name);
    } else if (op.kind == "rename") {
      Inode& from = ensure(op.dir);
      Inode& to = ensure(op.todir);
      const auto here = from.entries.find(op.name);
      // The tree being replayed decides what moves; the logged inode is used only when the old
      // name is not there.
      const uint64_t moved = here != from.entries.end() ? here->second : op.ino;
      if ((op.flags & kLogRenameExchange) != 0) {
        const auto there = to.entries.find(op.toname);
        const uint64_t other = there != to.entries.end() ? there->second : op.replaced;
        from.entries[op.name] = other;
        to.entries[op.toname] = moved;
      } else {
        // Erasing comes first so that a rename of a name onto itself in one folder keeps its
        // entry.
        from.entries.erase(op.name);
        to.entries[op.toname] = moved;
      }
    } else {
      Inode& node = ensure(op.ino);
      if (op.kind == "write") {
        // A write beyond the end fills the gap with NULs: with 4 bytes, off 10 and len 3, the size
        // becomes 13 and bytes 4 to 9 are zero.
        const size_t end = static_cast<size_t>(op.off + op.len);
        if (node.data.size() < end) node.data.resize(end, '\0');
        // op.data is the offset of the written bytes in data_, not the bytes themselves.
        node.data.replace(static_cast<size_t>(op.off), static_cast<size_t>(op.len),
                          data_.substr(static_cast<size_t>(op.data), static_cast<size_t>(op.len)));
      } else if (op.kind == "truncate") {
        node.data.resize(static_cast<size_t>(op.size), '\0');
      } else if (op.kind == "fallocate") {
        const int mode = static_cast<int>(op.has_mode ? op.mode : 0);
        // The mode bits of Linux fallocate. Without the keep-size bit the file grows to off + len
        // but never shrinks: 100 bytes with off 90 and len 20 become 110.
        constexpr int kKeepSize = 0x01, kPunchHole = 0x02, kZeroRange = 0x10;
        if ((mode & (kPunchHole | kZeroRange)) != 0) ZeroRange(node.data, op.off, op.len);
        if ((mode & kKeepSize) == 0 && static_cast<int64_t>(node.data.size()) < op.off + op.len) {
          node.data.resize(static_cast<size_t>(op.off + op.len), '\0');
        }
      } else if (op.kind == "chmod") {
        node.mode = op.mode & 07777;
      } else if (op.kind == "chown") {
        // A negative id was not given in the log and leaves the present one.
        if (op.uid >= 0) node.uid = op.uid;
        if (op.gid >= 0) node.gid = op.gid;
        if (op.has_mode) node.mode = op.mode & 07777;
      } else if (op.kind == "utimens") {
        node.times_known = true;
        node.atime = op.atime;
        node.mtime = op.mtime;
      } else if (op.kind == "setxattr") {
        node.xattrs[op.xname] = op.xvalue;
      } else if (op.kind == "removexattr") {
        node.xattrs.erase(op.xname);
      }
    }
  }
  return image;
}

std::string CrashStates::Describe(const State& state, size_t most) const {
  std::ostringstream out;
  out << NameOf(state.model) << " model, cut before operation " << state.cut << " of " << ops_.size();
  if (state.cut < ops_.size()) {
    out << " (log line " << ops_[state.cut].line << ": " << ops_[state.cut].text << ")";
  } else {
    out << " (the end of the log)";
  }
  out << ", " << state.how;
  size_t dropped = 0;
  std::ostringstream lines;
  for (size_t i = 0; i < state.cut; ++i) {
    if (!ops_[i].change || state.kept[i]) continue;
    // The count goes on past `most` while the lines stop: 15 lost changes with most = 12 give 12
    // lines, the total 15 and an ellipsis.
    if (dropped++ < most) lines << "\n    lost: line " << ops_[i].line << ": " << ops_[i].text;
  }
  out << "; " << dropped << " change(s) lost" << lines.str();
  if (dropped > most) out << "\n    ...";
  return out.str();
}

RebuiltTree::RebuiltTree(const Image& image) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && tmp[0] != 0 ? tmp : "/tmp") + "/tandra-crash-XXXXXX";
  // mkdtemp writes the chosen name into the pattern itself. root_ is set only once the folder
  // exists, so Remove has nothing to do before that.
  if (mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp");
  root_ = pattern;
  try {
    image.Write(root_);
  } catch (...) {
    // A destructor does not run for an object whose constructor throws, so a partly written tree
    // is removed here before the error goes on.
    Remove();
    throw;
  }
}

RebuiltTree::~RebuiltTree() { Remove(); }

// Clearing root_ at the end makes a second call do nothing.
void RebuiltTree::Remove() {
  if (root_.empty()) return;
  // FTW_DEPTH visits a folder after its contents, as rmdir needs it empty, and FTW_PHYS keeps the
  // walk from following links out of the tree.
  nftw(
      root_.c_str(),
      [](const char* path, const struct stat* st, int type, struct FTW*) {
        if (type == FTW_DP) {
          chmod(path, 0700);
          rmdir(path);
        } else {
          (void)st;
          unlink(path);
        }
        // Returning 0 keeps the walk going even when an entry could not be removed.
        return 0;
      },
      16, FTW_DEPTH | FTW_PHYS);
  root_.clear();
}

}  // namespace tandra::test::crash
