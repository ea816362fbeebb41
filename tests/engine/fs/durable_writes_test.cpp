#include "engine/fs/durable_writes.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/fs/temp_name.h"
#include "engine/sync/sync_run.h"
#include "tests/support/recording_feedback.h"
#include "tests/support/temp_tree.h"

namespace tandra {
namespace {

using test::At;
using test::RecordingFeedback;
using test::ScriptedClock;
using test::TempTree;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string PathOfFd(int fd) {
  char buf[PATH_MAX];
  const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Records every flush with what it saw at that moment, and fails the ones it
// is told to.
class RecordedFlushes : public FlushCalls {
 public:
  struct Flush {
    std::string what;  // file, folder, syncfs
    std::string path;
    std::string content;  // of a file, as it stood when flushed
    ino_t inode = 0;
  };
  int FlushFile(int fd) override { return Record("file", fd); }
  int FlushFolder(int fd) override { return Record("folder", fd); }
  int SyncFileSystem(int fd) override { return Record("syncfs", fd); }
  // Several files at once: each recorded as flushed then; fails as one of
  // them would (the run then flushes each on its own).
  int FlushFilesTogether(const int* fds, size_t count) override {
    bool failed = false;
    for (size_t i = 0; i < count; ++i) failed = Record("file", fds[i]) != 0 || failed;
    if (!failed) return 0;
    errno = EIO;
    return -1;
  }

  std::vector<Flush> Of(const std::string& what) const {
    std::vector<Flush> out;
    for (const Flush& f : flushes) {
      if (f.what == what) out.push_back(f);
    }
    return out;
  }
  // Index of the last flush of `what` at `path`, or -1.
  int LastIndexOf(const std::string& what, const std::string& path) const {
    for (int i = static_cast<int>(flushes.size()) - 1; i >= 0; --i) {
      if (flushes[static_cast<size_t>(i)].what == what && flushes[static_cast<size_t>(i)].path == path) return i;
    }
    return -1;
  }

  std::vector<Flush> flushes;
  std::string fail_file_named;  // a file flush whose final name ends so fails with EIO
  std::string fail_folder_named;  // a folder flush of a folder of this name fails with EIO
  bool fail_syncfs = false;

 private:
  int Record(const char* what, int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    Flush f{what, PathOfFd(fd), "", 0};
    struct stat st {};
    if (fstat(fd, &st) == 0) f.inode = st.st_ino;
    if (f.what == "file") {
      // The copy writes through a descriptor that cannot read: read the same file anew.
      const int reader = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
      char buf[4096];
      const ssize_t n = reader >= 0 ? pread(reader, buf, sizeof buf, 0) : -1;
      if (n > 0) f.content.assign(buf, static_cast<size_t>(n));
      if (reader >= 0) close(reader);
    }
    flushes.push_back(f);
    if (f.what == "file" && !fail_file_named.empty() && f.path.find(fail_file_named) != std::string::npos) {
      errno = EIO;
      return -1;
    }
    if (f.what == "folder" && !fail_folder_named.empty() && BaseName(f.path) == fail_folder_named) {
      errno = EIO;
      return -1;
    }
    if (f.what == "syncfs" && fail_syncfs) {
      errno = EIO;
      return -1;
    }
    return 0;
  }
  std::mutex mutex_;
};

// A file flushed before it had any name: a new file written as an unnamed
// file in its folder and linked to its name once complete.
bool Unnamed(const std::string& path) {
  const std::string base = BaseName(path);
  return base.starts_with("#") && base.ends_with(" (deleted)");
}

struct DurableFixture : ::testing::Test {
  TempTree tree;
  RecordingFeedback feedback;
  RunMemory memory;
  SyncSetting setting;
  RecordedFlushes flushes;
  RunOptions options;
  RunSeams seams;

  void SetUp() override {
    tree.Add({{"src/"}, {"dst/"}});
    memory.SourceRoot = tree.Path("src/");
    memory.TargetRoot = tree.Path("dst/");
    seams.flushes = &flushes;
  }
  std::string T(const std::string& rel) const { return tree.Path("dst/" + rel); }
  RunSummary Run() { return RunSync(setting, memory, feedback, options, ScriptedClock({At(10, 0, 0)}), seams); }
};

TEST_F(DurableFixture, EachFileIsFlushedBeforeItsRenameItsFolderAfterAndEveryFileSystemAtTheEnd) {
  tree.Add({{"a.txt", "alpha"}, {"sub/b.txt", "bravo"}, {"c.txt", "charlie v2"}}, "src");
  tree.Add({{"c.txt", "charlie v1"}, {"del/d.txt", "d"}, {"gone/"}}, "dst");
  feedback.List(ResultList::New) = {"a.txt", "sub/", "sub/b.txt"};
  feedback.List(ResultList::Update) = {"c.txt"};
  feedback.List(ResultList::Delete) = {"del/d.txt", "gone/"};
  setting.FileDelete = true;
  setting.Durable = DurableMode::On;
  ASSERT_EQ(Run().failed(), 0);

  // Every copy was flushed once, complete, under its temporary name (or,
  // where new files are written unnamed, before it had a name): the file
  // that is now in place is the very file that was flushed.
  const std::vector<RecordedFlushes::Flush> files = flushes.Of("file");
  ASSERT_EQ(files.size(), 3u);
  for (const auto& [rel, content] : {std::pair{"a.txt", "alpha"}, std::pair{"sub/b.txt", "bravo"},
                                     std::pair{"c.txt", "charlie v2"}}) {
    const struct stat now = [&] {
      struct stat st {};
      EXPECT_EQ(lstat(T(rel).c_str(), &st), 0);
      return st;
    }();
    const auto flushed = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.inode == now.st_ino; });
    ASSERT_NE(flushed, files.end()) << rel;
    EXPECT_EQ(flushed->content, content) << rel;
    EXPECT_TRUE(IsOwnTemporaryName(BaseName(flushed->path)) || Unnamed(flushed->path)) << flushed->path;
    EXPECT_EQ(flushed->path.substr(0, flushed->path.rfind('/') + 1), T(rel).substr(0, T(rel).rfind('/') + 1));
  }
  // Every folder changed (renamed into, removed from, made in) was flushed
  // after its files, once; then the file system, last.
  const std::vector<RecordedFlushes::Flush> folders = flushes.Of("folder");
  std::vector<std::string> folder_paths;
  for (const auto& f : folders) folder_paths.push_back(f.path);
  std::sort(folder_paths.begin(), folder_paths.end());
  EXPECT_EQ(folder_paths, (std::vector<std::string>{tree.Path("dst"), tree.Path("dst/del"), tree.Path("dst/sub")}));
  const int last_file = std::max({flushes.LastIndexOf("file", files[0].path), flushes.LastIndexOf("file", files[1].path),
                                  flushes.LastIndexOf("file", files[2].path)});
  for (const char* folder : {"dst", "dst/sub"}) EXPECT_GT(flushes.LastIndexOf("folder", tree.Path(folder)), 0);
  EXPECT_GT(flushes.LastIndexOf("folder", tree.Path("dst/sub")), flushes.LastIndexOf("file", files[1].path));
  EXPECT_GT(flushes.LastIndexOf("folder", tree.Path("dst")), last_file);
  ASSERT_EQ(flushes.Of("syncfs").size(), 1u);
  EXPECT_EQ(flushes.flushes.back().what, "syncfs");
}

TEST_F(DurableFixture, AHostThatThrowsStillGetsTheEndOfTheRun) {
  // The folders' final metadata, the versions' log line and the final flush
  // come also when a host call fails in the middle of the run.
  tree.Add({{"d/f.txt", "f"}, {"u.txt", "new"}}, "src");
  ASSERT_EQ(chmod(tree.Path("src/d").c_str(), 0555), 0);
  tree.Add({{"u.txt", "old"}, {"x.txt", "x"}}, "dst");
  feedback.List(ResultList::New) = {"d/", "d/f.txt"};
  feedback.List(ResultList::Update) = {"u.txt"};
  feedback.List(ResultList::Delete) = {"x.txt"};
  setting.FileDelete = true;
  setting.Backup = true;
  setting.Durable = DurableMode::On;
  setting.Jobs = 1;
  struct Throwing : RecordingFeedback {
    int phases = 0;
    void BeginProgress(int maximum) override {
      if (++phases == 3) throw std::runtime_error("host failed");  // at the delete phase
      RecordingFeedback::BeginProgress(maximum);
    }
  } throwing;
  throwing.lists[0] = feedback.lists[0];
  throwing.lists[1] = feedback.lists[1];
  throwing.lists[2] = feedback.lists[2];
  EXPECT_THROW(RunSync(setting, memory, throwing, options, ScriptedClock({At(10, 0, 0)}), seams), std::runtime_error);
  struct stat d {};
  ASSERT_EQ(stat(T("d").c_str(), &d), 0);
  EXPECT_EQ(d.st_mode & 07777, 0555u);  // given once its contents were written
  EXPECT_EQ(tree.Read("dst/u.txt"), "new");
  EXPECT_EQ(tree.Read("dst/.tandra-versions/2024-05-01 100000/u.txt"), "old");
  EXPECT_THAT(throwing.log, ::testing::Contains("【旧版本】" + T(".tandra-versions/2024-05-01 100000/")));
  ASSERT_FALSE(flushes.flushes.empty());
  EXPECT_EQ(flushes.flushes.back().what, "syncfs");
  EXPECT_THAT(throwing.List(ResultList::Delete), ElementsAre("x.txt"));  // not reached: kept
  EXPECT_TRUE(tree.Exists("dst/x.txt"));
  EXPECT_EQ(throwing.log.back(), "");  // the timing lines too
}

TEST_F(DurableFixture, OffAndAutomaticOnAnOrdinaryDiskFlushNothing) {
  for (const DurableMode mode : {DurableMode::Off, DurableMode::Auto}) {
    tree.Add({{"a.txt", "a"}}, "src");
    feedback.List(ResultList::New) = {"a.txt"};
    setting.Durable = mode;
    ASSERT_EQ(Run().failed(), 0);
    std::remove(T("a.txt").c_str());
  }
  EXPECT_THAT(flushes.flushes, IsEmpty());
}

TEST_F(DurableFixture, VersionsAreFlushedToo) {
  tree.Add({{"sub/u.txt", "new"}}, "src");
  tree.Add({{"sub/u.txt", "old"}, {"sub/gone.txt", "g"}}, "dst");
  feedback.List(ResultList::Update) = {"sub/u.txt"};
  feedback.List(ResultList::Delete) = {"sub/gone.txt"};
  setting.FileDelete = true;
  setting.Backup = true;
  setting.Durable = DurableMode::On;
  ASSERT_EQ(Run().failed(), 0);
  for (const char* folder : {"dst", "dst/sub", "dst/.tandra-versions", "dst/.tandra-versions/2024-05-01 100000",
                             "dst/.tandra-versions/2024-05-01 100000/sub"}) {
    EXPECT_GE(flushes.LastIndexOf("folder", tree.Path(folder)), 0) << folder;
  }
  EXPECT_EQ(flushes.flushes.back().what, "syncfs");
}

TEST_F(DurableFixture, AFileFlushThatFailsKeepsTheOldFileAndAFailedEndIsAFailure) {
  tree.Add({{"a.txt", "a2"}, {"b.txt", "b2"}}, "src");
  tree.Add({{"a.txt", "a1"}, {"b.txt", "b1"}}, "dst");
  feedback.List(ResultList::Update) = {"a.txt", "b.txt"};
  setting.Durable = DurableMode::On;
  flushes.fail_file_named = "a.txt";
  flushes.fail_syncfs = true;
  const RunSummary summary = Run();
  EXPECT_EQ(summary.failed(), 2);
  EXPECT_EQ(tree.Read("dst/a.txt"), "a1");
  EXPECT_EQ(tree.Read("dst/b.txt"), "b2");
  EXPECT_EQ(tree.List("dst"), (std::vector<std::string>{"a.txt", "b.txt"}));  // no temporary file left
  EXPECT_THAT(feedback.List(ResultList::Update), ElementsAre("a.txt"));
  const std::vector<std::string> entry_log(feedback.log.begin(), feedback.log.end() - 4);
  EXPECT_THAT(entry_log, ElementsAre("■ 同步...", "失败  更新 " + T("a.txt"), "----   更新 " + T("b.txt"),
                                     "失败  写入磁盘 " + tree.Path("dst/")));
}

// Files count as flushed together only where one syncfs makes them all
// durable: never on a file system whose syncfs may stop short of the disk
// (tmpfs stands in for FAT, FUSE and shares here), nor across two file
// systems.
TEST(DurableWrites, FilesAreFlushedTogetherOnlyOnOneFileSystemWhoseSyncfsReachesTheDisk) {
  struct statfs shm {};
  if (statfs("/dev/shm", &shm) != 0 || shm.f_type != TMPFS_MAGIC) GTEST_SKIP() << "needs a tmpfs at /dev/shm";
  TempTree tree;
  const auto written = [](const std::string& folder) {
    const int fd = open(folder.c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << folder;
    EXPECT_EQ(write(fd, "data", 4), 4);
    return fd;
  };
  const std::string shm_dir = "/dev/shm/tandra-flush-" + std::to_string(getpid());
  ASSERT_EQ(mkdir(shm_dir.c_str(), 0700), 0);
  const int on_shm[2] = {written(shm_dir), written(shm_dir)};
  const int mixed[2] = {written(tree.root()), written(shm_dir)};
  FlushCalls calls;
  errno = 0;
  EXPECT_EQ(calls.FlushFilesTogether(on_shm, 2), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(calls.FlushFilesTogether(mixed, 2), -1);
  // Each is still flushed on its own.
  for (const int fd : {on_shm[0], on_shm[1], mixed[0], mixed[1]}) {
    EXPECT_EQ(calls.FlushFile(fd), 0);
    close(fd);
  }
  rmdir(shm_dir.c_str());
}

TEST(DurableWrites, ManyFoldersAreEachFlushedAfterTheirLastChangeWithAFewDescriptorsHeld) {
  TempTree tree;
  std::vector<int> fds;
  for (int i = 0; i < 150; ++i) {
    tree.Add({{"f" + std::to_string(i) + "/"}});
    fds.push_back(open(tree.Path("f" + std::to_string(i)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(fds.back(), 0);
  }
  RecordedFlushes flushes;
  DurableWrites durable(&flushes);
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < fds.size(); ++i) durable.FolderChanged(fds[i], tree.Path("f" + std::to_string(i)));
  }
  durable.FolderChanged(fds[0], tree.Path("f0"));  // once more at the very end
  const size_t flushed_before = flushes.Of("folder").size();
  ASSERT_TRUE(durable.Finish());
  EXPECT_LT(flushed_before, fds.size() * 2);  // most waited for the end
  for (size_t i = 0; i < fds.size(); ++i) {
    EXPECT_GE(flushes.LastIndexOf("folder", tree.Path("f" + std::to_string(i))), 0) << i;
  }
  EXPECT_GT(flushes.LastIndexOf("folder", tree.Path("f0")), static_cast<int>(flushed_before) - 1);
  EXPECT_EQ(flushes.Of("syncfs").size(), 1u);
  EXPECT_EQ(flushes.flushes.back().what, "syncfs");
  for (const int fd : fds) close(fd);
  // Nothing waits after the end.
  const size_t total = flushes.flushes.size();
  ASSERT_TRUE(durable.Finish());
  EXPECT_EQ(flushes.flushes.size(), total);
}

// The run needs to know which folders did not reach the disk, whether a
// folder was flushed early (many waited) or at the end: what was renamed into
// them is not done.
TEST(DurableWrites, FinishTellsEveryFolderWhoseFlushFailedEarlyOrAtTheEnd) {
  TempTree tree;
  std::vector<int> fds;
  for (int i = 0; i < 100; ++i) {
    tree.Add({{"f" + std::to_string(i) + "/"}});
    fds.push_back(open(tree.Path("f" + std::to_string(i)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(fds.back(), 0);
  }
  for (const char* failing : {"f3", "f97"}) {
    RecordedFlushes flushes;
    flushes.fail_folder_named = failing;
    DurableWrites durable(&flushes);
    for (size_t i = 0; i < fds.size(); ++i) durable.FolderChanged(fds[i], tree.Path("f" + std::to_string(i)));
    std::vector<std::string> failed;
    const FsStatus finished = durable.Finish(&failed);
    ASSERT_FALSE(finished) << failing;
    EXPECT_EQ(finished.error().code, EIO);
    EXPECT_THAT(failed, ElementsAre(tree.Path(std::string(failing) + "/")));
    // Told once: the next Finish starts afresh.
    failed.clear();
    EXPECT_TRUE(durable.Finish(&failed));
    EXPECT_THAT(failed, IsEmpty());
  }
  for (const int fd : fds) close(fd);
}

TEST(DurableWrites, WhatDependsOnAFailedFolderFlushIsTheFolderAndEverythingBelowIt) {
  const std::vector<std::string> failed = {"/t/d/", "/t/e/f/"};
  const std::pair<const char*, bool> cases[] = {
      {"/t/d/a.txt", true},  {"/t/d/sub/b.txt", true}, {"/t/d/", true},   {"/t/d", true},
      {"/t/e/f/g/", true},   {"/t/dd/a.txt", false},   {"/t/e/x", false}, {"/t/e/", false},
      {"/t/a.txt", false},   {"/t/", false},
  };
  for (const auto& [path, depends] : cases) EXPECT_EQ(DependsOnFailedFlush(path, failed), depends) << path;
  EXPECT_FALSE(DependsOnFailedFlush("/t/d/a.txt", {}));
}

TEST(DurableWrites, ThreadsThatChangeTheSameFoldersAtOnceHaveEachFlushedAndLeaveNoDescriptor) {
  TempTree tree;
  std::vector<int> fds;
  for (int i = 0; i < 100; ++i) {
    tree.Add({{"f" + std::to_string(i) + "/"}});
    fds.push_back(open(tree.Path("f" + std::to_string(i)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(fds.back(), 0);
  }
  const auto open_fds = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
  };
  const auto held_before = open_fds();
  RecordedFlushes flushes;
  {
    DurableWrites durable(&flushes);
    // Each thread goes through every folder from its own starting point, so
    // that the same folders are remembered, found waiting and pushed out
    // early by several threads at once.
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (size_t k = 0; k < fds.size(); ++k) {
          const size_t i = (k + t * 13) % fds.size();
          durable.FolderChanged(fds[i], tree.Path("f" + std::to_string(i)));
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_TRUE(durable.Finish());
  }
  EXPECT_EQ(open_fds(), held_before);
  for (size_t i = 0; i < fds.size(); ++i) {
    EXPECT_GE(flushes.LastIndexOf("folder", tree.Path("f" + std::to_string(i))), 0) << i;
  }
  EXPECT_EQ(flushes.Of("syncfs").size(), 1u);
  EXPECT_EQ(flushes.flushes.back().what, "syncfs");
  for (const int fd : fds) close(fd);
}

}  // namespace
}  // namespace tandra
