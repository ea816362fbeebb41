#include "engine/fs/extended_attributes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/fs/file_copy.h"
#include "engine/fs/file_ops.h"
#include "engine/fs/new_folders.h"
#include "engine/fs/temp_name.h"
#include "engine/sync/sync_run.h"
#include "tests/support/feedback_copy.h"
#include "tests/support/recording_feedback.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_tree.h"

namespace tandra {
namespace {

using test::RecordingFeedback;
using test::TempTree;
using ::testing::IsEmpty;

// The binary form of a POSIX ACL as the kernel takes it in the attributes
// system.posix_acl_access and system.posix_acl_default.
struct AclEntry {
  uint16_t tag;
  uint16_t perm;
  uint32_t id;
};
constexpr uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10, kOther = 0x20;
constexpr uint32_t kNoId = 0xFFFFFFFF;

std::string AclBytes(const std::vector<AclEntry>& entries) {
  std::string out(4, '\0');
  const uint32_t version = 2;
  std::memcpy(out.data(), &version, 4);
  for (const AclEntry& e : entries) {
    char raw[8];
    std::memcpy(raw, &e.tag, 2);
    std::memcpy(raw + 2, &e.perm, 2);
    std::memcpy(raw + 4, &e.id, 4);
    out.append(raw, 8);
  }
  return out;
}

// rw- for the owner, r-- for user 12345, r-- for the group and the mask, --- for others: mode 0640.
const std::string kAcl = AclBytes({{kUserObj, 6, kNoId}, {kUser, 4, 12345}, {kGroupObj, 4, kNoId},
                                   {kMask, 4, kNoId}, {kOther, 0, kNoId}});
// A folder's default: user 12345 gets rwx in everything made inside.
const std::string kDefaultAcl = AclBytes({{kUserObj, 7, kNoId}, {kUser, 7, 12345}, {kGroupObj, 5, kNoId},
                                          {kMask, 7, kNoId}, {kOther, 5, kNoId}});

int Set(const std::string& path, const std::string& name, const std::string& value) {
  return lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0);
}

// Every attribute of `path` (links not followed) by name.
std::map<std::string, std::string> AttributesOf(const std::string& path) {
  std::map<std::string, std::string> out;
  char names[65536];
  const ssize_t n = llistxattr(path.c_str(), names, sizeof names);
  for (ssize_t pos = 0; n > 0 && pos < n;) {
    const std::string name(names + pos);
    pos += static_cast<ssize_t>(name.size()) + 1;
    char value[65536];
    const ssize_t size = lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
    if (size >= 0) out[name] = std::string(value, static_cast<size_t>(size));
  }
  return out;
}

// Where the tests' temporary folder cannot hold user.* attributes or ACLs
// (an old tmpfs), the copies have nothing to show.
std::string WhyNoAttributes(const TempTree& tree) {
  const std::string probe = tree.Path("probe");
  const int fd = open(probe.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  close(fd);
  std::string why;
  if (Set(probe, "user.probe", "1") != 0) why = std::string("no user.* attributes here: ") + std::strerror(errno);
  if (why.empty() && Set(probe, "system.posix_acl_access", kAcl) != 0) {
    why = std::string("no ACLs here: ") + std::strerror(errno);
  }
  unlink(probe.c_str());
  return why;
}

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Attributes that only root can see or set, where this machine takes them.
std::map<std::string, std::string> RootOnly() {
  if (!test::RunningAsRoot()) return {};
  return {{"trusted.origin", "the stick"}, {"security.tandra-test", "label"}};
}

struct AttributeFixture : ::testing::Test {
  TempTree tree;
  RecordingFeedback feedback;
  RunMemory memory;
  SyncSetting setting;

  void SetUp() override {
    tree.Add({{"src/"}, {"dst/"}});
    memory.SourceRoot = tree.Path("src/");
    memory.TargetRoot = tree.Path("dst/");
    const std::string why = WhyNoAttributes(tree);
    if (!why.empty()) GTEST_SKIP() << why;
  }
  std::string S(const std::string& rel) const { return tree.Path("src/" + rel); }
  std::string T(const std::string& rel) const { return tree.Path("dst/" + rel); }
};

TEST_F(AttributeFixture, FilesAndNewFoldersCarryUserAttributesAclsAndAsRootTrustedAndSecurity) {
  tree.Add({{"docs/report.txt", "r"}, {"big.bin", std::string(kBlockCopyThreshold + 3, 'b')}, {"plain.txt", "p"}},
           "src");
  tree.Add({{"big.bin", "old"}}, "dst");
  std::map<std::string, std::string> file_attributes = {
      {"user.colour", "blue"},
      {"user.binary", std::string("\0\x01\xff\0", 4)},
      {"user.empty", ""},
      {"user.large", std::string(3000, 'x')},
      {"system.posix_acl_access", kAcl},
  };
  std::map<std::string, std::string> root_only;
  for (const auto& [name, value] : RootOnly()) {
    // A security module may keep its namespace to itself.
    if (Set(S("plain.txt"), name, value) == 0) root_only[name] = value;
    lremovexattr(S("plain.txt").c_str(), name.c_str());
  }
  for (const auto& [name, value] : root_only) file_attributes[name] = value;
  for (const char* file : {"docs/report.txt", "big.bin"}) {
    for (const auto& [name, value] : file_attributes) {
      ASSERT_EQ(Set(S(file), name, value), 0) << file << " " << name << ": " << std::strerror(errno);
    }
  }
  ASSERT_EQ(Set(S("docs"), "user.folder", "f"), 0);
  ASSERT_EQ(Set(S("docs"), "system.posix_acl_default", kDefaultAcl), 0);
  feedback.List(ResultList::New) = {"docs/", "docs/report.txt", "plain.txt"};
  feedback.List(ResultList::Update) = {"big.bin"};  // the block copy, over an existing file
  ASSERT_EQ(RunSync(setting, memory, feedback).failed(), 0);

  for (const char* file : {"docs/report.txt", "big.bin"}) {
    EXPECT_EQ(AttributesOf(T(file)), AttributesOf(S(file))) << file;
    EXPECT_EQ(AttributesOf(T(file)).count("user.binary"), 1u) << file;
    EXPECT_EQ(StatOf(T(file)).st_mode & 07777, StatOf(S(file)).st_mode & 07777) << file;
  }
  if (test::RunningAsRoot()) {
    EXPECT_EQ(root_only.count("trusted.origin"), 1u);
  }
  for (const auto& [name, value] : root_only) EXPECT_EQ(AttributesOf(T("big.bin"))[name], value) << name;
  const std::map<std::string, std::string> folder = AttributesOf(T("docs"));
  EXPECT_EQ(folder.at("user.folder"), "f");
  EXPECT_EQ(folder.at("system.posix_acl_default"), kDefaultAcl);
  EXPECT_THAT(AttributesOf(T("plain.txt")), IsEmpty());
}

TEST_F(AttributeFixture, AnAclTheTargetFolderWouldGiveIsNotKeptWhenTheSourceHasNone) {
  tree.Add({{"shared/private.txt", "p"}, {"shared/acl.txt", "a"}}, "src");
  tree.Add({{"shared/"}}, "dst");
  ASSERT_EQ(chmod(S("shared/private.txt").c_str(), 0600), 0);
  ASSERT_EQ(Set(S("shared/acl.txt"), "system.posix_acl_access", kAcl), 0);
  ASSERT_EQ(Set(T("shared"), "system.posix_acl_default", kDefaultAcl), 0);
  feedback.List(ResultList::New) = {"shared/private.txt", "shared/acl.txt"};
  ASSERT_EQ(RunSync(setting, memory, feedback).failed(), 0);
  // Without the removal user 12345 could read a file that is private in the source.
  EXPECT_EQ(AttributesOf(T("shared/private.txt")).count("system.posix_acl_access"), 0u);
  EXPECT_EQ(StatOf(T("shared/private.txt")).st_mode & 07777, 0600u);
  EXPECT_EQ(AttributesOf(T("shared/acl.txt")).at("system.posix_acl_access"), kAcl);
}

// The default ACL is asked once per folder: wherever it comes from (the
// folder made by this very run, the target's own, the root), files from a
// source without an ACL get none.
TEST_F(AttributeFixture, EveryFolderThatHandsDownAnAclIsSeenWhereverItsDefaultAclComesFrom) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;  // the New list
    const char* acl_on;              // where the default ACL is set before the run
  };
  const Case cases[] = {
      {"made by the run", {"docs/", "docs/a.txt", "docs/b.txt"}, "src/docs"},
      {"the target's folder", {"docs/a.txt", "docs/b.txt"}, "dst/docs"},
      {"the root", {"a.txt", "docs/a.txt", "b.txt"}, "dst"},
  };
  for (const Case& c : cases) {
    TempTree fresh;
    fresh.Add({{"src/a.txt", "a"}, {"src/b.txt", "b"}, {"src/docs/a.txt", "a"}, {"src/docs/b.txt", "b"}, {"dst/"}});
    if (std::string_view(c.acl_on) == "dst/docs") fresh.Add({{"dst/docs/"}});
    ASSERT_EQ(Set(fresh.Path(c.acl_on), "system.posix_acl_default", kDefaultAcl), 0) << c.name;
    RunMemory run;
    run.SourceRoot = fresh.Path("src/");
    run.TargetRoot = fresh.Path("dst/");
    RecordingFeedback told;
    told.List(ResultList::New) = c.lines;
    for (const std::string& line : c.lines) {
      if (!line.ends_with('/')) {
        ASSERT_EQ(chmod(fresh.Path("src/" + line).c_str(), 0600), 0);
      }
    }
    ASSERT_EQ(RunSync(setting, run, told).failed(), 0) << c.name;
    for (const std::string& line : c.lines) {
      if (line.ends_with('/')) continue;
      EXPECT_EQ(AttributesOf(fresh.Path("dst/" + line)).count("system.posix_acl_access"), 0u) << c.name << line;
      EXPECT_EQ(StatOf(fresh.Path("dst/" + line)).st_mode & 07777, 0600u) << c.name << line;
    }
  }
}

// A folder the run makes takes its source folder's default ACL, maybe from
// another worker while this one already copies into it: a worker that found
// the folder without one still looks at the files it copies there after.
TEST_F(AttributeFixture, AFolderGivenItsDefaultAclWhileAWorkerCopiesIntoItIsSeenByThatWorker) {
  tree.Add({{"d/x.txt", "x"}, {"d/y.txt", "y"}}, "src");
  tree.Add({{"d/"}}, "dst");
  ASSERT_EQ(chmod(S("d/y.txt").c_str(), 0600), 0);
  ASSERT_EQ(Set(S("d"), "system.posix_acl_default", kDefaultAcl), 0);
  RootedFolders src(tree.Path("src/"));
  RootedFolders dst(tree.Path("dst/"));
  ASSERT_TRUE(CopyOneFile(src, dst, "d/x.txt", true, feedback).ok());
  // Another worker gives the folder its source's default ACL now.
  ASSERT_EQ(Set(T("d"), "system.posix_acl_default", kDefaultAcl), 0);
  ASSERT_TRUE(CopyOneFile(src, dst, "d/y.txt", true, feedback).ok());
  EXPECT_EQ(AttributesOf(T("d/y.txt")).count("system.posix_acl_access"), 0u);
  EXPECT_EQ(StatOf(T("d/y.txt")).st_mode & 07777, 0600u);
}

// A file system that takes no extended attributes at all (FAT), or refuses
// one namespace, or fails for real.
class RefusingCalls : public MetadataCalls {
 public:
  explicit RefusingCalls(int error, std::string prefix = "") : error_(error), prefix_(std::move(prefix)) {}
  int SetAttribute(int fd, const char* name, const void* value, size_t size) override {
    ++attempts;
    if (std::string_view(name).starts_with(prefix_)) {
      errno = error_;
      return -1;
    }
    return MetadataCalls::SetAttribute(fd, name, value, size);
  }
  int RemoveAttribute(int fd, const char* name) override {
    if (prefix_.empty()) {
      errno = error_;
      return -1;
    }
    return MetadataCalls::RemoveAttribute(fd, name);
  }
  int attempts = 0;

 private:
  int error_;
  std::string prefix_;
};

// Counts the removals a copy asks for.
class CountingCalls : public MetadataCalls {
 public:
  int RemoveAttribute(int fd, const char* name) override {
    ++removals;
    return MetadataCalls::RemoveAttribute(fd, name);
  }
  int removals = 0;
};

TEST_F(AttributeFixture, AnAclIsRemovedOnlyWhereTheNewFileInheritedOne) {
  // A removal changes the inode (a journaled write and a new ctime) even when
  // there is nothing to remove: a plain copy must not make one per file.
  struct Case {
    bool default_acl;
    int removals;
  };
  for (const Case c : {Case{false, 0}, Case{true, 1}}) {
    TempTree fresh;
    fresh.Add({{"src/f.txt", "new"}, {"dst/"}});
    if (c.default_acl) {
      ASSERT_EQ(Set(fresh.Path("dst"), "system.posix_acl_default", kDefaultAcl), 0);
    }
    RootedFolders src(fresh.Path("src/"));
    RootedFolders dst(fresh.Path("dst/"));
    CountingCalls calls;
    dst.SetMetadataCalls(&calls);
    ASSERT_TRUE(CopyOneFile(src, dst, "f.txt", true, feedback).ok());
    EXPECT_EQ(calls.removals, c.removals) << c.default_acl;
    EXPECT_EQ(AttributesOf(fresh.Path("dst/f.txt")).count("system.posix_acl_access"), 0u) << c.default_acl;
  }
}

TEST_F(AttributeFixture, WhatAFileSystemCannotStoreNeverFailsTheCopyAndARealFailureDoes) {
  struct Case {
    int error;
    std::string prefix;
    bool copied;
    bool xattrs_lost;
    bool acls_lost;
  };
  const Case cases[] = {
      {EOPNOTSUPP, "", true, true, true},             // FAT: none at all
      {EPERM, "user.", true, true, false},            // a namespace refused
      {E2BIG, "user.", true, true, false},            // too large for it
      {EINVAL, "system.posix_acl", true, false, true},  // an ACL it cannot hold
      {EIO, "user.", false, false, false},
  };
  for (const Case& c : cases) {
    TempTree fresh;
    fresh.Add({{"src/f.txt", "new"}, {"dst/f.txt", "old"}});
    ASSERT_EQ(Set(fresh.Path("src/f.txt"), "user.a", "1"), 0);
    ASSERT_EQ(Set(fresh.Path("src/f.txt"), "system.posix_acl_access", kAcl), 0);
    RootedFolders src(fresh.Path("src/"));
    RootedFolders dst(fresh.Path("dst/"));
    RefusingCalls calls(c.error, c.prefix);
    dst.SetMetadataCalls(&calls);
    const FsStatus copied = CopyOneFile(src, dst, "f.txt", false, feedback);
    const std::string what = std::strerror(c.error) + std::string(" ") + c.prefix;
    EXPECT_EQ(copied.ok(), c.copied) << what;
    EXPECT_GT(calls.attempts, 0) << what;
    EXPECT_EQ(fresh.Read("dst/f.txt"), c.copied ? "new" : "old") << what;
    EXPECT_EQ(dst.losses().xattrs, c.xattrs_lost) << what;
    EXPECT_EQ(dst.losses().acls, c.acls_lost) << what;
    if (!c.copied) {
      EXPECT_EQ(copied.error().code, c.error);
      EXPECT_EQ(fresh.List("dst"), std::vector<std::string>{"f.txt"}) << "no temporary file is left";
    }
  }
}

// Calls `at` before the second block of a large copy.
class AtSecondBlock final : public StopPoll {
 public:
  explicit AtSecondBlock(std::function<void()> at) : at_(std::move(at)) {}
  bool StopRequested(uint64_t, uint64_t) override {
    if (++blocks_ == 2) at_();
    return false;
  }

 private:
  std::function<void()> at_;
  int blocks_ = 0;
};

TEST_F(AttributeFixture, ADefaultAclOfTheTargetFolderGrantsNothingThroughTheTemporaryFile) {
  if (!test::RunningAsRoot()) GTEST_SKIP() << "needs root to read as another user";
  // User 65534 may read and write everything made in dst, as far as the
  // mode made with lets the mask grant.
  const std::string open_default = AclBytes({{kUserObj, 7, kNoId}, {kUser, 7, 65534}, {kGroupObj, 5, kNoId},
                                             {kMask, 7, kNoId}, {kOther, 5, kNoId}});
  for (const char* folder : {"", "src", "dst"}) ASSERT_EQ(chmod(tree.Path(folder).c_str(), 0755), 0) << folder;
  ASSERT_EQ(chmod(tree.root().c_str(), 0755), 0);
  ASSERT_EQ(Set(T(""), "system.posix_acl_default", open_default), 0);
  const std::string secret(kBlockCopyThreshold + 2 * kBlockSize, 'S');
  tree.Add({{"secret.bin", secret}}, "src");
  tree.Add({{"secret.bin", "old"}, {"probe.txt", "p"}}, "dst");
  ASSERT_EQ(chmod(S("secret.bin").c_str(), 0640), 0);
  ASSERT_EQ(chown(S("secret.bin").c_str(), 0, 0), 0);
  // The default ACL is at work: a file made there with group bits lets 65534 in.
  ASSERT_EQ(unlink(T("probe.txt").c_str()), 0);
  const int probe = open(T("probe.txt").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0640);
  ASSERT_GE(probe, 0);
  close(probe);
  ASSERT_EQ(test::RunProcess({"cat", T("probe.txt")}, "", {}, true).exit_code, 0) << "the fixture's ACL lets nothing in";

  std::optional<test::ProcessResult> read;
  std::string temporary;
  AtSecondBlock poll([&] {
    for (const std::string& e : tree.List("dst")) {
      if (IsLeftoverTemporaryName(e)) temporary = e;
    }
    if (!temporary.empty()) read = test::RunProcess({"cat", T(temporary)}, "", {}, true);
  });
  RootedFolders src(tree.Path("src/"));
  RootedFolders dst(tree.Path("dst/"));
  ASSERT_TRUE(CopyOneFile(src, dst, "secret.bin", /*NewOnly=*/false, poll).ok());
  ASSERT_FALSE(temporary.empty());
  ASSERT_TRUE(read.has_value());
  EXPECT_NE(read->exit_code, 0) << "user 65534 read " << read->out.size() << " bytes of the temporary file";
  EXPECT_TRUE(read->out.empty());
  // Nor the copy, which denies that user as its source does.
  EXPECT_EQ(tree.Read("dst/secret.bin"), secret);
  EXPECT_EQ(StatOf(T("secret.bin")).st_mode & 07777, 0640u);
  EXPECT_NE(test::RunProcess({"cat", T("secret.bin")}, "", {}, true).exit_code, 0);
}

TEST_F(AttributeFixture, WhereTheAclIsRefusedTheOwningGroupGetsNoMoreThanItsEntry) {
  struct Case {
    uint16_t group;  // the owning group's entry
    uint16_t mask;
    mode_t mode;  // of the copy without its ACL
  };
  const Case cases[] = {
      {0, 6, 0600},  // the mask alone would give the group rw-
      {4, 6, 0640},
      {6, 4, 0640},  // the mask narrows the entry
      {6, 6, 0660},
  };
  for (const Case& c : cases) {
    TempTree fresh;
    fresh.Add({{"src/f.txt", "new"}, {"src/d/"}, {"dst/f.txt", "old"}});
    const std::string acl = AclBytes({{kUserObj, 6, kNoId}, {kUser, 6, 12345}, {kGroupObj, c.group, kNoId},
                                      {kMask, c.mask, kNoId}, {kOther, 0, kNoId}});
    const std::string folder_acl = AclBytes({{kUserObj, 7, kNoId}, {kUser, 7, 12345}, {kGroupObj, c.group, kNoId},
                                             {kMask, c.mask, kNoId}, {kOther, 0, kNoId}});
    ASSERT_EQ(Set(fresh.Path("src/f.txt"), "system.posix_acl_access", acl), 0);
    ASSERT_EQ(Set(fresh.Path("src/d"), "system.posix_acl_access", folder_acl), 0);
    const std::string what = "group " + std::to_string(c.group) + " mask " + std::to_string(c.mask);
    ASSERT_EQ(StatOf(fresh.Path("src/f.txt")).st_mode & 070, static_cast<mode_t>(c.mask) << 3) << what;
    RootedFolders src(fresh.Path("src/"));
    RootedFolders dst(fresh.Path("dst/"));
    RefusingCalls calls(EOPNOTSUPP, "system.posix_acl");
    dst.SetMetadataCalls(&calls);
    ASSERT_TRUE(CopyOneFile(src, dst, "f.txt", false, feedback).ok()) << what;
    EXPECT_EQ(StatOf(fresh.Path("dst/f.txt")).st_mode & 07777, c.mode) << what;
    EXPECT_TRUE(dst.losses().acls) << what;
    // A folder made for the Sync alike.
    NewFolders made(src);
    ASSERT_TRUE(ForceDirectories(dst, "d/", &made).ok()) << what;
    made.Finish(dst);
    EXPECT_EQ(StatOf(fresh.Path("dst/d")).st_mode & 07777, c.mode | 0100) << what;
  }
}

TEST(AclGroupBits, TheOwningGroupsEntryNarrowedByTheMask) {
  struct Case {
    std::string acl;
    std::optional<mode_t> bits;
  };
  const Case cases[] = {
      {AclBytes({{kUserObj, 6, kNoId}, {kGroupObj, 5, kNoId}, {kOther, 4, kNoId}}), 050},
      {AclBytes({{kUserObj, 6, kNoId}, {kUser, 7, 1}, {kGroupObj, 5, kNoId}, {kMask, 3, kNoId}, {kOther, 0, kNoId}}),
       010},
      {AclBytes({{kUserObj, 6, kNoId}, {kOther, 0, kNoId}}), std::nullopt},  // no owning group
      {std::string("\x01\0\0\0", 4) + AclBytes({{kGroupObj, 7, kNoId}}).substr(4), std::nullopt},  // version 1
      {AclBytes({{kGroupObj, 7, kNoId}}).substr(0, 9), std::nullopt},  // cut short
      {"", std::nullopt},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(GroupBitsOfAcl(cases[i].acl), cases[i].bits) << i;
}

TEST(CarriedAttributes, UserAndAclsAlwaysTrustedAndSecurityAsRootDefaultAclForFolders) {
  struct Case {
    const char* name;
    bool folder;
    bool as_root;
    bool carried;
  };
  const Case cases[] = {
      {"user.x", false, false, true},
      {"system.posix_acl_access", false, false, true},
      {"system.posix_acl_default", false, true, false},
      {"system.posix_acl_default", true, false, true},
      {"trusted.x", false, false, false},
      {"trusted.x", false, true, true},
      {"security.selinux", false, false, false},
      {"security.capability", false, true, true},
      {"system.nfs4_acl", false, true, false},
      {"system.sockprotoname", true, true, false},
      {"userx", false, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CarriesAttribute(c.name, c.folder, c.as_root), c.carried) << c.name << c.folder << c.as_root;
  }
}

}  // namespace
}  // namespace tandra
