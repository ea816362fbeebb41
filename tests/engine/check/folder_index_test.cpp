#include "engine/check/folder_index.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/folder_scan.h"
#include "tests/support/recording_feedback.h"
#include "tests/support/temp_tree.h"

namespace tandra {
namespace {

using test::BuildFolderIndex;
using test::FolderIndex;
using test::Node;
using test::RecordingFeedback;
using test::TempTree;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;

// The names of a folder in the order the file system lists them.
// The names of `folder` in the order of the lists: by bytes, a folder's name
// taken with its separator.
std::vector<std::string> LineOrder(const std::string& folder) {
  std::vector<std::string> keys;
  DIR* dir = opendir(folder.c_str());
  while (struct dirent* ent = readdir(dir)) {
    const std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    lstat((folder + "/" + name).c_str(), &st);
    keys.push_back(S_ISDIR(st.st_mode) ? name + "/" : name);
  }
  closedir(dir);
  std::sort(keys.begin(), keys.end());
  for (std::string& key : keys) {
    if (key.back() == '/') key.pop_back();
  }
  return keys;
}

FolderIndex Scan(const std::string& root, const std::string& include = "", const std::string& exclude = "",
                 const std::string& dir_include = "", const std::string& dir_exclude = "",
                 bool folders_last = false) {
  RecordingFeedback feedback;
  FolderIndex index{"left over from an earlier scan"};
  BuildFolderIndex(root, include, exclude, dir_include, dir_exclude, index, true, folders_last, true, feedback);
  return index;
}

std::vector<std::string> Relative(const FolderIndex& index, const std::string& root) {
  std::vector<std::string> out;
  for (const std::string& e : index) {
    EXPECT_EQ(e.compare(0, root.size(), root), 0) << e;
    out.push_back(e.substr(root.size()));
  }
  return out;
}

TEST(FolderIndex, DepthFirstInNameOrderWithFolderBeforeOrAfterItsContents) {
  TempTree tree;
  tree.Add({{"sub/b.txt", "b"}, {"a.txt", "a"}, {"sub.txt", "s"}});
  const std::string R = tree.root() + "/";
  const std::vector<std::string> first = {"a.txt", "sub.txt", "sub/", "sub/b.txt"};
  const std::vector<std::string> last = {"a.txt", "sub.txt", "sub/b.txt", "sub/"};
  EXPECT_THAT(Relative(Scan(R), R), ElementsAreArray(first));
  EXPECT_THAT(Relative(Scan(R, "", "", "", "", true), R), ElementsAreArray(last));
  // A root typed without its separator gives the same entries, joined with one.
  EXPECT_THAT(Relative(Scan(tree.root()), R), ElementsAreArray(first));
}

TEST(FolderIndex, IndexesDotFilesAndLinksButNeverFollowsLinksOrListsSpecialFiles) {
  TempTree tree;
  tree.Add({{".hidden", "h"},
            {".dotdir/x", "x"},
            {"real/inner.txt", "i"},
            {"to-real", "real", {}, true},
            {"to-root", "/", {}, true},
            {"dangling", "nowhere", {}, true},
            {"loop", "loop", {}, true},
            {".~tandra.a.k3x9q0zz.tmp", "left by a killed copy"},
            {".~tandra.b.k3x9q0zz.tmp", "a user's file named like one"},
            {".~tandra.a.123456.tmp", "a user's file"},
            {std::string("line\nbreak"), "n"},
            {std::string("carriage\rreturn"), "r"}});
  // The mode a copy gives its temporary file marks the killed copy's as ours.
  ASSERT_EQ(chmod(tree.Path(".~tandra.a.k3x9q0zz.tmp").c_str(), 01600), 0);
  ASSERT_EQ(mkfifo(tree.Path("pipe").c_str(), 0644), 0);
  const std::string R = tree.root() + "/";
  EXPECT_THAT(Relative(Scan(R), R),
              UnorderedElementsAreArray({".hidden", ".dotdir/", ".dotdir/x", "real/", "real/inner.txt", "to-real",
                                         "to-root", "dangling", "loop", ".~tandra.b.k3x9q0zz.tmp",
                                         ".~tandra.a.123456.tmp"}));
}

TEST(FolderIndex, PathFiltersGateEachFolderFilesButNotTheDescent) {
  TempTree tree;
  tree.Add({{"top.txt", ""},
            {"plan/p.txt", ""},
            {"plan/deeper/d.txt", ""},
            {"x/PLAN/q.txt", ""},
            {"web/test/img/y.txt", ""},
            {"web/testing/z.txt", ""},
            {"web/w.txt", ""}});
  const std::string R = tree.root() + "/";
  struct Case {
    const char* dir_include;
    const char* dir_exclude;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // Files directly in the root lack the fragment; everything under /plan passes.
      {"/plan", "",
       {"plan/", "plan/p.txt", "plan/deeper/", "plan/deeper/d.txt", "x/PLAN/", "x/PLAN/q.txt"}},
      // With "/test/" the folder entry .../test/ is judged without its separator.
      {"", "/test/",
       {"top.txt", "plan/", "plan/p.txt", "plan/deeper/", "plan/deeper/d.txt", "x/", "x/PLAN/", "x/PLAN/q.txt",
        "web/", "web/test/", "web/testing/", "web/testing/z.txt", "web/w.txt"}},
      // "/test" also takes /testing, and the folder entries themselves.
      {"", "/test",
       {"top.txt", "plan/", "plan/p.txt", "plan/deeper/", "plan/deeper/d.txt", "x/", "x/PLAN/", "x/PLAN/q.txt",
        "web/", "web/w.txt"}},
      {"web", "img;testing", {"web/", "web/test/", "web/w.txt"}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Relative(Scan(R, "", "", c.dir_include, c.dir_exclude), R), UnorderedElementsAreArray(c.expected))
        << "include «" << c.dir_include << "» exclude «" << c.dir_exclude << "»";
  }
  // A fragment inside the root itself admits the whole tree.
  const std::string plan_root = R + "plan/";
  EXPECT_THAT(Relative(Scan(plan_root, "", "", "/plan"), plan_root),
              UnorderedElementsAreArray({"p.txt", "deeper/", "deeper/d.txt"}));
}

TEST(FolderIndex, TypeFiltersApplyToFilesAndLinksNeverToFolders) {
  TempTree tree;
  tree.Add({{"a.log", ""}, {"b.LOG", ""}, {"c.og", ""}, {"d.blog", ""}, {"README", ""}, {"e.jpg", ""},
            {"logs.log/inner.jpg", ""}, {"pic.jpg", "e.jpg", {}, true}});
  const std::string R = tree.root() + "/";
  EXPECT_THAT(Relative(Scan(R, "", "log"), R),
              UnorderedElementsAreArray({"d.blog", "README", "e.jpg", "logs.log/", "logs.log/inner.jpg", "pic.jpg"}));
  EXPECT_THAT(Relative(Scan(R, "JPG"), R),
              UnorderedElementsAreArray({"e.jpg", "logs.log/", "logs.log/inner.jpg", "pic.jpg"}));
}

TEST(FolderIndex, MissingRootOrFileRootGivesAnEmptyIndex) {
  TempTree tree;
  tree.Add({{"file.txt", "x"}});
  EXPECT_TRUE(Scan(tree.Path("missing")).empty());
  EXPECT_TRUE(Scan(tree.Path("file.txt")).empty());
}

TEST(FolderIndex, RootMayBeALinkToAFolder) {
  TempTree tree;
  tree.Add({{"real/a.txt", "a"}, {"alias", "real", {}, true}});
  const std::string R = tree.Path("alias") + "/";
  EXPECT_THAT(Relative(Scan(R), R), ElementsAreArray({"a.txt"}));
}

TEST(FolderIndex, StopRequestedEndsTheScanAtTheNextFolderVisit) {
  TempTree tree;
  tree.Add({{"one/1.txt", ""}, {"two/2.txt", ""}, {"f.txt", ""}});
  const std::string R = tree.root() + "/";
  {
    RecordingFeedback feedback;
    feedback.stop_at_poll = 1;
    FolderIndex index;
    BuildFolderIndex(R, "", "", "", "", index, true, false, true, feedback);
    EXPECT_TRUE(index.empty());
    EXPECT_EQ(feedback.polls, 1);
    EXPECT_TRUE(feedback.stop_requested);  // stays set for the run to see
  }
  {
    // Stop at the first subfolder: the root's own entries are still appended,
    // but nothing inside any subfolder.
    RecordingFeedback feedback;
    feedback.stop_at_poll = 2;
    FolderIndex index;
    BuildFolderIndex(R, "", "", "", "", index, true, false, true, feedback);
    EXPECT_THAT(Relative(index, R), UnorderedElementsAreArray({"one/", "two/", "f.txt"}));
    EXPECT_EQ(feedback.polls, 3);  // the root and each subfolder, once each
  }
}

TEST(FolderIndex, PollsOncePerFolderVisitAndNotAtAllWithoutRecurse) {
  TempTree tree;
  tree.Add({{"a/b/c/", ""}, {"d/", ""}, {"x.txt", ""}});
  RecordingFeedback feedback;
  FolderIndex index;
  BuildFolderIndex(tree.root(), "", "", "", "", index, true, false, true, feedback);
  EXPECT_EQ(feedback.polls, 5);  // root, a, a/b, a/b/c, d
  RecordingFeedback flat;
  BuildFolderIndex(tree.root(), "", "", "", "", index, true, false, false, flat);
  EXPECT_EQ(flat.polls, 1);
  EXPECT_THAT(Relative(index, tree.root() + "/"), UnorderedElementsAreArray({"a/", "d/", "x.txt"}));
}

// A plain recursive scan, one folder after another, to hold the read-ahead
// scan against on a larger tree.
void ReferenceScan(const std::string& folder, FolderIndex& out, bool folders_last) {
  for (const std::string& name : LineOrder(folder)) {
    const std::string path = folder + name;
    struct stat st {};
    lstat(path.c_str(), &st);
    if (S_ISDIR(st.st_mode)) {
      if (!folders_last) out.push_back(path + "/");
      ReferenceScan(path + "/", out, folders_last);
      if (folders_last) out.push_back(path + "/");
    } else {
      out.push_back(path);
    }
  }
}

TEST(FolderIndex, ReadAheadScanMatchesAPlainScanOnALargerTree) {
  TempTree tree;
  std::vector<Node> nodes;
  for (int a = 0; a < 12; ++a) {
    for (int b = 0; b < 15; ++b) {
      const std::string folder = "t" + std::to_string(a) + "/s" + std::to_string(b) + "/";
      nodes.push_back({folder});
      for (int f = 0; f < (a + b) % 7; ++f) nodes.push_back({folder + "f" + std::to_string(f) + ".dat", "x"});
      if (b % 4 == 0) nodes.push_back({folder + "deep/er/most.txt", "y"});
    }
  }
  tree.Add(nodes);
  const std::string R = tree.root() + "/";
  for (bool folders_last : {false, true}) {
    FolderIndex expected;
    ReferenceScan(R, expected, folders_last);
    for (int round = 0; round < 5; ++round) {
      EXPECT_EQ(Scan(R, "", "", "", "", folders_last), expected) << "folders_last " << folders_last;
    }
  }
}

}  // namespace
}  // namespace tandra

namespace tandra {
namespace {

size_t OpenDescriptors() {
  size_t n = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (readdir(dir) != nullptr) ++n;
  closedir(dir);
  return n;
}

TEST(FolderIndex, EveryFolderDescriptorIsClosedAfterAScanFinishedOrStopped) {
  // Each folder is opened relative to its parent, whose descriptor stays open
  // only until its last subfolder has been opened.
  TempTree tree;
  std::vector<Node> nodes;
  for (int a = 0; a < 6; ++a) {
    for (int b = 0; b < 6; ++b) nodes.push_back({"d" + std::to_string(a) + "/e" + std::to_string(b) + "/f.txt", "x"});
  }
  tree.Add(nodes);
  const size_t before = OpenDescriptors();
  for (int stop_at : {0, 1, 3, 20}) {
    RecordingFeedback feedback;
    feedback.stop_at_poll = stop_at;
    FolderIndex index;
    BuildFolderIndex(tree.root(), "", "", "", "", index, true, false, true, feedback);
    if (stop_at == 0) {
      EXPECT_EQ(index.size(), 6u + 36u + 36u);
    }
    EXPECT_EQ(OpenDescriptors(), before) << "stop at " << stop_at;
  }
}

}  // namespace
}  // namespace tandra

namespace tandra {
namespace {

// The walk's index gives back each entry as it was appended: its folder
// (also where a folder's entries come again after another folder's), its
// place, up to the largest one it holds, and whether it was listed as a
// folder.
TEST(WalkIndexEntries, GiveBackEveryEntryInTheOrderAppended) {
  const TreeSnapshot::Folder a, b, c;
  const uint32_t largest = (uint32_t{1} << 31) - 2;
  const std::vector<std::vector<WalkEntry>> cases = {
      {},
      {{&a, 0, false}},
      {{&a, 0, true}, {&a, 1, false}, {&a, 2, false}},
      {{&a, 3, true}, {&b, 0, false}, {&b, 1, true}, {&c, 7, false}, {&b, 2, false}, {&a, 4, false}},
      {{&a, largest, true}, {&b, largest, false}, {&a, 0, false}},
  };
  for (size_t n = 0; n < cases.size(); ++n) {
    SCOPED_TRACE("case " + std::to_string(n));
    WalkIndex index;
    for (const WalkEntry& entry : cases[n]) index.push_back(entry);
    ASSERT_EQ(index.size(), cases[n].size());
    EXPECT_EQ(index.empty(), cases[n].empty());
    std::vector<WalkEntry> back;
    for (const WalkEntry& entry : index) back.push_back(entry);
    ASSERT_EQ(back.size(), cases[n].size());
    for (size_t i = 0; i < back.size(); ++i) {
      EXPECT_EQ(back[i].folder, cases[n][i].folder) << i;
      EXPECT_EQ(back[i].index, cases[n][i].index) << i;
      EXPECT_EQ(back[i].as_folder, cases[n][i].as_folder) << i;
    }
    WalkIndex().swap(index);
    EXPECT_TRUE(index.empty());
    EXPECT_TRUE(index.begin() == index.end());
  }
}

// A walk from the start of each stride gives the entries from there on,
// however the folders change at, before or after a stride's start.
TEST(WalkIndexEntries, AWalkFromEachStrideGivesTheEntriesFromItsStartOn) {
  const TreeSnapshot::Folder folders[4];
  std::vector<WalkEntry> entries;
  for (uint32_t i = 0; i < 3 * WalkIndex::kStride + 100; ++i) {
    // Runs of one folder of odd lengths: one ending right at a stride's
    // end, the next beginning at the stride's start, one going on across a
    // stride's start, then a new folder at every entry.
    const size_t run = i < WalkIndex::kStride ? i / 1000 : (i < 2 * WalkIndex::kStride + 50 ? 1 : i % 7);
    entries.push_back({&folders[run % 4], i, i % 3 == 0});
  }
  WalkIndex index;
  for (const WalkEntry& entry : entries) index.push_back(entry);
  ASSERT_EQ(index.strides(), 4u);
  for (size_t k = 0; k < index.strides(); ++k) {
    SCOPED_TRACE("stride " + std::to_string(k));
    size_t n = k * WalkIndex::kStride;
    for (auto it = index.StrideBegin(k); it != index.end(); ++it, ++n) {
      ASSERT_LT(n, entries.size());
      const WalkEntry got = *it;
      EXPECT_EQ(got.folder, entries[n].folder) << n;
      EXPECT_EQ(got.index, entries[n].index) << n;
      EXPECT_EQ(got.as_folder, entries[n].as_folder) << n;
    }
    EXPECT_EQ(n, entries.size());
  }
  WalkIndex small;
  EXPECT_EQ(small.strides(), 0u);
  small.push_back(entries[0]);
  EXPECT_EQ(small.strides(), 1u);
}

TEST(UnlistableNames, AreThoseWithACarriageReturnOrALineFeedAnywhere) {
  for (const char* name : {"\r", "\n", "\rstart", "end\n", "mid\rdle", "two\r\nbreaks", "a long name with a line\nfeed"}) {
    EXPECT_TRUE(IsUnlistableName(name)) << name;
  }
  for (const char* name : {"", "plain", "tab\there", "\x0b\x0c", "\xe6\x97\xa5\xe6\x9c\xac", "%0A", "\\r"}) {
    EXPECT_FALSE(IsUnlistableName(name)) << name;
  }
  // A line break at every place of names of every length up to a few words,
  // among bytes next to CR and LF in value and bytes with the high bit set.
  for (size_t length = 0; length <= 40; ++length) {
    std::string name;
    for (size_t i = 0; i < length; ++i) name.push_back("\x09\x0b\x0c\x0e\x8a\x8d\xff"[i % 7]);
    EXPECT_FALSE(IsUnlistableName(name)) << length;
    for (size_t at = 0; at < length; ++at) {
      for (const char c : {'\r', '\n'}) {
        std::string with = name;
        with[at] = c;
        EXPECT_TRUE(IsUnlistableName(with)) << length << " " << at;
      }
    }
  }
}

}  // namespace
}  // namespace tandra
