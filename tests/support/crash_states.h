// Crash states: what a disk may hold after a power cut during a run that the
// recording file system logged (recording_fs.h). From the tree as it was when
// the log was taken up (taken as on the disk) and the log, it enumerates
// states cut before every flush and at seeded random points between, under
// one of two persistence models, and rebuilds each as a real folder.
//
// The ordered model (a journal, as ext4 with data=ordered): the operations
// persist in log order, as a prefix; data written before a rename persists
// with it. A state is the log cut at a point.
//
// The strict model (what POSIX promises and nothing more): every inode has
// a stream of operations, kept in log order:
//  - a folder's stream holds the changes of its entries (create, mknod,
//    mkdir, symlink, link, unlink, rmdir, rename from or into it) and of its
//    own attributes (chmod, chown, utimens, extended attributes);
//  - a file's stream its data (write, truncate, fallocate) and attributes.
// An fsync or fsyncdir that succeeded makes every earlier operation of its
// inode's stream persist; nothing else persists for sure (a syncfs never
// reaches a FUSE daemon; a failed flush flushed nothing). Of what is not
// flushed, each stream keeps a prefix of its own, any one: streams are cut
// independently of each other. A rename between two folders is one
// operation in both streams (a journal makes it whole or not at all): it
// persists only with both prefixes, and what it persists with brings the
// earlier operations of both streams along. An rmdir is likewise in the
// stream of the folder it removes as well: a folder goes only once empty, so
// after every earlier change of it. So a new name persists only once
// its folder is flushed, a file's data only once the file is, and a file
// renamed into place before its data was flushed may come back empty.
//
// A crash state under the strict model is a cut point and, for each stream,
// how much of its unflushed tail it kept: the states enumerated at each cut
// are the least that must persist (every unflushed operation lost), the most
// (the ordered state at that cut) and a seeded number of random ones.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace tandra::test::crash {

// One inode of a file system's state.
struct Inode {
  char type = 'f';  // 'f' file, 'd' folder, 'l' symbolic link, 'o' other
  mode_t mode = 0;  // permission bits (07777)
  int64_t uid = 0;
  int64_t gid = 0;
  bool times_known = false;  // false: never set explicitly; left as rebuilt
  struct timespec atime {};
  struct timespec mtime {};
  std::string data;    // a file's bytes
  std::string target;  // a link's target text
  std::map<std::string, std::string> xattrs;
  std::map<std::string, uint64_t> entries;  // a folder's names
};

// A file system's state in memory, from its root folder down.
class Image {
 public:
  // The tree below the real folder `folder` (not following links): inodes
  // are numbered by their st_ino there.
  static Image Read(const std::string& folder);
  // Rebuilds the tree in the existing, empty folder `into`: contents, links
  // (hard links as hard links), modes, owners, explicitly set times and the
  // user.* extended attributes. Throws std::runtime_error on failure.
  void Write(const std::string& into) const;

  uint64_t root = 0;
  std::map<uint64_t, Inode> inodes;
};

enum class Model { Ordered, Strict };
const char* NameOf(Model model);

// One operation of the log.
struct Op {
  std::string kind;  // the log's name
  size_t line = 0;   // 1-based line of the log
  std::string text;  // the line as logged, for reports
  int rc = 0;
  uint64_t dir = 0, todir = 0, ino = 0, replaced = 0;  // model inode ids
  std::string name, toname, target, xname, xvalue;
  uint32_t flags = 0;
  mode_t mode = 0;
  bool has_mode = false;
  int64_t uid = -1, gid = -1;
  int64_t off = 0, len = 0, size = 0;
  int64_t data = 0;
  struct timespec atime {}, mtime {};
  // The streams it belongs to (an operation) or flushes (a flush).
  std::vector<uint64_t> streams;
  bool flush = false;  // fsync or fsyncdir that succeeded
  bool change = false;  // changes the state when it persists
};

// A crash state: the log cut before operation `cut`, and which of the
// operations before it persisted.
struct State {
  Model model = Model::Ordered;
  size_t cut = 0;
  std::string how;          // "least", "most", "random #N"
  std::vector<bool> kept;   // one per operation before the cut
};

// What Enumerate takes.
struct Sampling {
  uint64_t seed = 1;
  // The ordered model takes every cut when the log has at most this many
  // operations, else the cuts before flushes and random ones.
  size_t every_cut_up_to = 600;
  size_t random_cuts = 40;         // besides the cuts before flushes and the end
  size_t random_per_cut = 2;       // strict: random states besides least and most
};

class CrashStates {
 public:
  // `base`: the tree when the log was taken up; `log`: the log file, read
  // from byte `from` on (its data beside it in log + ".data").
  CrashStates(Image base, const std::string& log, off_t from = 0);

  const std::vector<Op>& ops() const { return ops_; }
  // The states of `model`, cut points in log order. The last cut is the end
  // of the log.
  std::vector<State> Enumerate(Model model, const Sampling& sampling) const;
  // The state at the end of the log with only what was flushed (strict) or
  // everything (ordered).
  State AtEnd(Model model) const;
  // The tree of a state.
  Image Apply(const State& state) const;
  // The operations a state dropped, for reports (at most `most` of them).
  std::string Describe(const State& state, size_t most = 12) const;

 private:
  // The operations before `cut` that must persist (strict model).
  std::vector<bool> Forced(size_t cut) const;
  State Random(size_t cut, const std::vector<bool>& forced, std::mt19937_64& random, size_t n) const;

  Image base_;
  std::vector<Op> ops_;
  std::string data_;  // the bytes of the writes
  std::map<uint64_t, Inode> created_;  // what each inode made by the log was at its creation
};

// A real folder for one crash state, removed with everything in it when the
// object goes away.
class RebuiltTree {
 public:
  explicit RebuiltTree(const Image& image);
  ~RebuiltTree();
  RebuiltTree(const RebuiltTree&) = delete;
  RebuiltTree& operator=(const RebuiltTree&) = delete;
  const std::string& root() const { return root_; }

 private:
  void Remove();
  std::string root_;
};

}  // namespace tandra::test::crash
