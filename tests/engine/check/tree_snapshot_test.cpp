#include "engine/check/tree_snapshot.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_tree.h"

namespace tandra {
namespace {

bool EveryFile(std::string_view, const void*) { return true; }

// Records which thread opened each folder; holds the root's open until a
// worker has taken the root from the queue and found it taken already, so
// that the root is read on the caller's thread meanwhile.
class RootTakenFirst final : public ReadSeam {
 public:
  explicit RootTakenFirst(std::string root) : root_(std::move(root)) {}
  void BeforeOpen(const std::string& path) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (path == root_ && std::this_thread::get_id() == caller_) {
      // A guard time only: a worker takes the root as soon as it runs.
      changed_.wait_for(lock, std::chrono::seconds(20), [this] { return root_taken_; });
    }
    opened_by_.emplace_back(path, std::this_thread::get_id());
  }
  void Handled(const std::string& path) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (path == root_) root_taken_ = true;
    if (path != root_) ++handled_below_;
    changed_.notify_all();
  }
  // Waits until a worker has read a folder below the root; false when none
  // has within a long guard time.
  bool WaitUntilAWorkerReadBelowTheRoot() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [this] { return handled_below_ > 0; });
  }
  // The folders opened by a thread other than `caller`.
  std::set<std::string> OpenedElsewhere(std::thread::id caller) {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::set<std::string> out;
    for (const auto& [path, id] : opened_by_) {
      if (id != caller) out.insert(path);
    }
    return out;
  }

 private:
  const std::string root_;
  const std::thread::id caller_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::condition_variable changed_;
  bool root_taken_ = false;
  int handled_below_ = 0;
  std::vector<std::pair<std::string, std::thread::id>> opened_by_;
};

TEST(TreeSnapshot, ARootReadByTheCallerKeepsTheWorkersReadingAhead) {
  test::TempTree tree;
  for (int i = 0; i < 20; ++i) tree.Add({{"d" + std::to_string(i) + "/f.txt", "f"}});
  RootTakenFirst seam(tree.root() + "/");
  TreeSnapshot snapshot(tree.root(), 1, EveryFile, nullptr, &seam);
  // The caller reads the root itself (where the worker did not take it
  // first); the worker, which found it taken, stays and reads the subfolders
  // ahead.
  const TreeSnapshot::Folder& root = snapshot.Root();
  ASSERT_EQ(root.entries.size(), 20u);
  EXPECT_TRUE(seam.WaitUntilAWorkerReadBelowTheRoot());
  EXPECT_FALSE(seam.OpenedElsewhere(std::this_thread::get_id()).empty());
  EXPECT_EQ(snapshot.Find("d19/f.txt").presence, TreeSnapshot::Presence::NonFolder);
}

// Counts the polls a wait makes, and asks for a stop from the first on.
struct StopOnPoll {
  std::atomic<int> polls{0};
  bool operator()() {
    ++polls;
    return true;
  }
};

// Holds the opening of one folder until the test lets it go.
class HeldOpen final : public ReadSeam {
 public:
  explicit HeldOpen(std::string path) : path_(std::move(path)) {}
  void BeforeOpen(const std::string& path) override {
    if (path != path_) return;
    std::unique_lock<std::mutex> lock(mutex_);
    holding_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  // Waits until a reader is held at the folder.
  void WaitUntilHolding() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return holding_; });
  }
  void Release() {
    const std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  const std::string path_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  bool holding_ = false;
};

TEST(TreeSnapshot, AStopReachesACallerThatWaitsForAFolderAndAllReadsEnd) {
  test::TempTree tree;
  tree.Add({{"slow/a.txt", "a"}, {"other/b.txt", "b"}});
  HeldOpen seam(tree.Path("slow/"));
  TreeSnapshot snapshot(tree.root(), 2, EveryFile, nullptr, &seam);
  StopOnPoll stop;
  snapshot.SetWaitPoll([&stop] { return stop(); });
  // A worker opens slow/ and is held there; the caller waits for it, polls,
  // and the stop cancels the snapshot. The worker is let go afterwards.
  seam.WaitUntilHolding();
  std::thread release([&] {
    while (!snapshot.cancelled()) std::this_thread::yield();
    seam.Release();
  });
  const TreeSnapshot::Lookup found = snapshot.Find("slow/a.txt");
  release.join();
  EXPECT_GE(stop.polls.load(), 1);
  EXPECT_TRUE(snapshot.cancelled());
  // What the cancelled read did not establish is unknown, never missing.
  EXPECT_NE(found.presence, TreeSnapshot::Presence::Missing);
}

TEST(TreeSnapshot, AStopCutsALongListingOnTheCallersThreadShort) {
  test::TempTree tree;
  std::vector<test::Node> files;
  for (int i = 0; i < 5000; ++i) files.push_back({"big/f" + std::to_string(i), ""});
  tree.Add(files);
  TreeSnapshot snapshot(tree.root(), 0, EveryFile, nullptr);  // no workers: the caller reads
  StopOnPoll stop;
  snapshot.SetWaitPoll([&stop] { return stop(); });
  const TreeSnapshot::Folder& root = snapshot.Root();
  ASSERT_EQ(root.entries.size(), 1u);
  const TreeSnapshot::Lookup big = snapshot.Find("big/f4999");
  EXPECT_EQ(big.presence, TreeSnapshot::Presence::Unknown);  // the listing was cut: nothing is established
  EXPECT_GE(stop.polls.load(), 1);
}

// A folder's names asked for one after another, in their order, backwards,
// interleaved with names it lacks and with other folders, give what the
// lookup of each whole path gives.
TEST(TreeSnapshot, LookingUpNamesInAFolderAgreesWithLookingUpTheirPaths) {
  test::TempTree tree;
  std::vector<test::Node> nodes;
  for (int i = 0; i < 40; ++i) nodes.push_back({"d/f" + std::to_string(100 + i), "x"});
  nodes.push_back({"d/a.txt", "x"});
  nodes.push_back({"d/a/inner", "x"});
  nodes.push_back({"d/sub/", ""});
  nodes.push_back({"e/g", "x"});
  nodes.push_back({"file", "x"});
  tree.Add(nodes);
  TreeSnapshot by_path(tree.root(), 1, EveryFile, nullptr);
  TreeSnapshot by_folder(tree.root(), 1, EveryFile, nullptr);
  std::vector<std::pair<std::string, std::string>> asked;
  for (int i = 0; i < 40; ++i) asked.push_back({"d/", "f" + std::to_string(100 + i)});
  for (int i = 39; i >= 0; i -= 3) asked.push_back({"d/", "f" + std::to_string(100 + i)});
  for (const char* name : {"a", "a.txt", "a0", "f0", "f1000", "sub", "zz", "f139", "f100"}) asked.push_back({"d/", name});
  asked.push_back({"", "d"});
  asked.push_back({"", "file"});
  asked.push_back({"e/", "g"});
  asked.push_back({"d/", "f120"});
  asked.push_back({"d/a/", "inner"});
  asked.push_back({"d/a/", "none"});
  asked.push_back({"d/sub/", "none"});
  asked.push_back({"file/", "below"});  // below a file
  asked.push_back({"none/", "f"});      // below a missing folder
  asked.push_back({"d/none/", "f"});
  asked.push_back({"d/", "f121"});
  for (const auto& [folder, name] : asked) {
    const TreeSnapshot::Lookup whole = by_path.Find(folder + name);
    const TreeSnapshot::Lookup split = by_folder.FindIn(folder, name);
    EXPECT_EQ(split.presence, whole.presence) << folder << name;
    EXPECT_EQ(split.has_time, whole.has_time) << folder << name;
    EXPECT_EQ(split.mtime_ms, whole.mtime_ms) << folder << name;
  }
  EXPECT_EQ(by_folder.FindIn("d/", "f105").presence, TreeSnapshot::Presence::NonFolder);
  EXPECT_EQ(by_folder.FindIn("d/", "a").presence, TreeSnapshot::Presence::Folder);
  EXPECT_EQ(by_folder.FindIn("d/", "f1").presence, TreeSnapshot::Presence::Missing);
  EXPECT_EQ(by_folder.FindIn("file/", "below").presence, TreeSnapshot::Presence::Missing);
}

// What Confirm answers for entries that are there, missing, below a file, or
// reached only through a link on the way (which counts as missing: links are
// never followed), in an order that passes from missing folders to present
// ones and back.
TEST(TreeSnapshot, ConfirmFindsNothingThroughLinksAndBelowFilesOrMissingFolders) {
  test::TempTree tree;
  tree.Add({{"real/x", "x"}, {"real/sub/", ""}, {"real/y", "y"}, {"f", "f"}, {"ln", "real", std::nullopt, true},
            {"dangling", "nowhere", std::nullopt, true}, {"deep/a/b/c", "c"}});
  TreeSnapshot snapshot(tree.root(), 1, EveryFile, nullptr);
  using P = TreeSnapshot::Presence;
  const std::vector<std::pair<std::string, P>> asked = {
      {"real/x", P::NonFolder},    {"real", P::Folder},          {"real/sub/", P::Folder},
      {"real/none", P::Missing},   {"real/none2", P::Missing},   {"real/y", P::NonFolder},
      {"ln/x", P::Missing},        {"ln/sub/", P::Missing},      {"ln", P::NonFolder},
      {"f/below", P::Missing},     {"f/below/more", P::Missing}, {"f", P::NonFolder},
      {"none/a/b", P::Missing},    {"none/a/c", P::Missing},     {"none/a/", P::Missing},
      {"none", P::Missing},        {"real/x", P::NonFolder},     {"dangling/x", P::Missing},
      {"dangling", P::NonFolder},  {"deep/a/b/none", P::Missing}, {"deep/a/b/gone", P::Missing},
      {"deep/a/b/c", P::NonFolder}, {"deep/a/x/y", P::Missing},   {"deep/a/x/z", P::Missing},
      {"deep/a/b", P::Folder},     {"real/sub/none", P::Missing}, {"real/sub/none2", P::Missing},
      {"real/sub", P::Folder},
  };
  for (const auto& [relative, expected] : asked) EXPECT_EQ(snapshot.Confirm(relative), expected) << relative;
}

// A lookup that never reads nor waits answers nothing where a folder it needs
// is not read yet, and what FindIn answers everywhere else.
TEST(TreeSnapshot, LookupsAsReadAnswerLikeFindInOrNotAtAll) {
  test::TempTree tree;
  tree.Add({{"d/f", "x"}, {"d/sub/g", "x"}, {"e/", ""}, {"file", "x"}, {"ln", "d", std::nullopt, true}});
  TreeSnapshot unread(tree.root(), 0, EveryFile, nullptr);  // no workers: read only when asked
  TreeSnapshot::ReadLookups mine;
  EXPECT_FALSE(unread.FindReadIn("", "d", mine).has_value());
  unread.Root();
  EXPECT_FALSE(unread.FindReadIn("", "d", mine).has_value());  // whether d was replaced is not known yet
  ASSERT_TRUE(unread.FindReadIn("", "file", mine).has_value());
  EXPECT_EQ(unread.FindReadIn("", "file", mine)->presence, TreeSnapshot::Presence::NonFolder);
  EXPECT_EQ(unread.FindReadIn("", "none", mine)->presence, TreeSnapshot::Presence::Missing);
  EXPECT_FALSE(unread.FindReadIn("d/", "f", mine).has_value());
  EXPECT_EQ(unread.FindReadIn("file/", "f", mine)->presence, TreeSnapshot::Presence::Missing);
  EXPECT_EQ(unread.FindReadIn("none/", "f", mine)->presence, TreeSnapshot::Presence::Missing);

  TreeSnapshot read(tree.root(), 1, EveryFile, nullptr);
  TreeSnapshot by_path(tree.root(), 1, EveryFile, nullptr);
  for (const char* folder : {"", "d/", "d/sub/", "e/"}) by_path.FindIn(folder, "x");  // every folder read
  for (const char* folder : {"", "d/", "d/sub/", "e/"}) read.FindIn(folder, "x");
  TreeSnapshot::ReadLookups theirs;
  const std::vector<std::pair<std::string, std::string>> asked = {
      {"", "d"},      {"", "e"},         {"", "file"}, {"", "ln"},    {"", "none"},       {"d/", "f"},
      {"d/", "sub"},  {"d/", "none"},    {"d/sub/", "g"}, {"d/sub/", "h"}, {"ln/", "f"}, {"file/", "x"},
      {"none/", "x"}, {"d/none/", "x"}, {"e/", "x"},  {"d/", "f"},
  };
  for (const auto& [folder, name] : asked) {
    const std::optional<TreeSnapshot::Lookup> as_read = read.FindReadIn(folder, name, theirs);
    ASSERT_TRUE(as_read.has_value()) << folder << name;
    const TreeSnapshot::Lookup found = by_path.FindIn(folder, name);
    EXPECT_EQ(as_read->presence, found.presence) << folder << name;
    EXPECT_EQ(as_read->has_time, found.has_time) << folder << name;
    EXPECT_EQ(as_read->mtime_ms, found.mtime_ms) << folder << name;
  }
}

// Folders looked up one after another, down, up and across, among folders
// whose names begin alike, give what a snapshot asked for each of them
// first gives: the way kept from one folder to the next is only the way the
// two share.
TEST(TreeSnapshot, FoldersLookedUpInAnyOrderAnswerAsIfEachWereTheFirst) {
  test::TempTree tree;
  tree.Add({{"a/b/c/f", "x"}, {"a/bc/f", "x"}, {"a/b/cd/f", "x"}, {"ab/b/f", "x"}, {"ab/f", "x"}, {"a/f", "x"},
            {"a/file", "x"}, {"b/", ""}, {"a/b/c/d/e/f", "x"}});
  const std::vector<std::string> folders = {
      "a/b/c/", "a/b/cd/", "a/bc/", "a/b/", "ab/b/", "ab/", "a/", "a/b/c/d/e/", "a/b/c/d/", "a/b/c/",
      "a/b/cd/", "b/", "a/file/", "a/file/x/", "a/b/", "none/", "a/none/", "a/b/c/d/e/", "", "ab/b/", "a/bc/"};
  TreeSnapshot kept(tree.root(), 0, EveryFile, nullptr);
  TreeSnapshot read(tree.root(), 1, EveryFile, nullptr);
  for (const std::string& folder : folders) read.FindIn(folder, "f");  // every folder read
  TreeSnapshot::ReadLookups mine;
  for (const std::string& folder : folders) {
    for (const char* name : {"f", "b", "c", "none"}) {
      TreeSnapshot first(tree.root(), 0, EveryFile, nullptr);
      const TreeSnapshot::Lookup expected = first.FindIn(folder, name);
      const TreeSnapshot::Lookup found = kept.FindIn(folder, name);
      EXPECT_EQ(found.presence, expected.presence) << folder << name;
      EXPECT_EQ(found.has_time, expected.has_time) << folder << name;
      const std::optional<TreeSnapshot::Lookup> as_read = read.FindReadIn(folder, name, mine);
      ASSERT_TRUE(as_read.has_value()) << folder << name;
      EXPECT_EQ(as_read->presence, expected.presence) << folder << name;
      EXPECT_EQ(as_read->has_time, expected.has_time) << folder << name;
    }
  }
}

// A listing too long for one read of the folder, and short ones beside it,
// are each read to their end: every name is in the snapshot, with its time.
TEST(TreeSnapshot, ListingsOfAnyLengthAreReadToTheirEnd) {
  test::TempTree tree;
  std::vector<test::Node> files;
  const std::string padding(60, 'n');
  for (int i = 0; i < 3000; ++i) files.push_back({"long/" + padding + std::to_string(i), ""});
  for (int i = 0; i < 3; ++i) files.push_back({"short/f" + std::to_string(i), ""});
  files.push_back({"empty/", ""});
  tree.Add(files);
  for (const int workers : {0, 2}) {
    TreeSnapshot snapshot(tree.root(), workers, EveryFile, nullptr);
    for (int i = 2999; i >= 0; --i) {
      const TreeSnapshot::Lookup found = snapshot.FindIn("long/", padding + std::to_string(i));
      ASSERT_EQ(found.presence, TreeSnapshot::Presence::NonFolder) << i;
      EXPECT_TRUE(found.has_time) << i;
    }
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(snapshot.FindIn("short/", "f" + std::to_string(i)).presence, TreeSnapshot::Presence::NonFolder);
    }
    EXPECT_EQ(snapshot.FindIn("short/", "f3").presence, TreeSnapshot::Presence::Missing);
    EXPECT_EQ(snapshot.FindIn("empty/", "f0").presence, TreeSnapshot::Presence::Missing);
    const TreeSnapshot::Folder& root = snapshot.Root();
    EXPECT_EQ(root.entries.size(), 3u);
    EXPECT_EQ(root.error, 0);
    const TreeSnapshot::Entry* long_entry = root.Find("long");
    ASSERT_NE(long_entry, nullptr);
    const TreeSnapshot::Folder& long_folder = snapshot.Ready(*long_entry->folder);
    EXPECT_EQ(long_folder.entries.size(), 3000u);
    EXPECT_EQ(long_folder.error, 0);
  }
}

// The descriptors open in this process.
size_t OpenDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// A snapshot whose read stopped part of the way keeps the folders open whose
// subfolders were not opened yet, on the caller's thread and on the workers';
// every one of them is closed with the snapshot, and so is each one a read to
// its end closed on the way.
TEST(TreeSnapshot, EveryFolderKeptOpenIsClosedWithTheSnapshot) {
  test::TempTree tree;
  tree.Add({{"a/b/c/f", "x"}, {"a/b/d/f", "x"}, {"a/e/f", "x"}, {"g/h/f", "x"}, {"g/i/", ""}});
  const size_t before = OpenDescriptors();
  {
    TreeSnapshot snapshot(tree.root(), 0, EveryFile, nullptr);  // no workers: the caller reads
    EXPECT_EQ(snapshot.FindIn("a/b/", "c").presence, TreeSnapshot::Presence::Folder);
    EXPECT_GT(OpenDescriptors(), before + 2);  // the root twice, a/ and a/b/ at least
  }
  EXPECT_EQ(OpenDescriptors(), before);
  {
    HeldOpen seam(tree.Path("g/h/"));
    TreeSnapshot snapshot(tree.root(), 2, EveryFile, nullptr, &seam);
    // A worker is held at g/h/ while the snapshot is cancelled: the folders
    // read by then whose subfolders were not all opened stay open.
    seam.WaitUntilHolding();
    snapshot.Cancel();
    seam.Release();
  }
  EXPECT_EQ(OpenDescriptors(), before);
  {
    TreeSnapshot snapshot(tree.root(), 2, EveryFile, nullptr);
    EXPECT_EQ(snapshot.FindIn("g/", "i").presence, TreeSnapshot::Presence::Folder);
    EXPECT_EQ(snapshot.FindIn("a/b/d/", "f").presence, TreeSnapshot::Presence::NonFolder);
    EXPECT_EQ(snapshot.FindIn("a/e/", "f").presence, TreeSnapshot::Presence::NonFolder);
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace tandra
