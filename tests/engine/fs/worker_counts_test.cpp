/*
 * Checks the thread counts chosen for reading ahead and for syncing. Tables pass in the processor
 * count, so their results don't depend on the machine; the calls on real temporary folders run
 * pinned to one processor. Values taken while pinned go into locals and are compared after the
 * pinning object's scope ends.
 */
#include "engine/fs/worker_counts.h"

#include <sched.h>

#include <thread>

#include <gtest/gtest.h>

#include "tests/support/one_processor.h"
#include "tests/support/temp_tree.h"

namespace tandra {
namespace {

TEST(WorkerCounts, ReadersHideWaitsOnSharesAndFollowTheUsableProcessorsElsewhere) {
  struct Case {
    bool afar;
    int cores;
    int readers;
  };
  // Local rows expect half the processors, rounded down (15 gives 7), but at least 1 and at most
  // kLatencyReaders.
  const Case cases[] = {
      {true, 1, kLatencyReaders},  {true, 2, kLatencyReaders}, {true, 64, kLatencyReaders},
      {false, 1, 1},               {false, 2, 1},              {false, 3, 1},
      {false, 8, 4},               {false, 15, 7},             {false, 64, kLatencyReaders},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadAheadWorkers(c.afar, c.cores), c.readers) << c.afar << " " << c.cores;
  }
  EXPECT_TRUE(AnswersFromAfar(0x65735546));   // FUSE: sshfs, exfat-fuse, ...
  EXPECT_TRUE(AnswersFromAfar(0x6969));       // NFS
  EXPECT_TRUE(AnswersFromAfar(0xFF534D42));   // CIFS
  EXPECT_FALSE(AnswersFromAfar(0xEF53));      // ext4
  EXPECT_FALSE(AnswersFromAfar(0x01021994));  // tmpfs
}

TEST(WorkerCounts, ASyncHasAllItsJobsWhereItWaitsAndOneWorkerAProcessorOnLocalDisks) {
  struct Case {
    int jobs;
    bool afar;
    int cores;
    int workers;
  };
  // Far rows expect the job count itself; local rows the smaller of jobs and processors, and 0
  // jobs still give 1.
  const Case cases[] = {
      {8, true, 1, 8},  {64, true, 2, 64}, {8, false, 1, 1}, {8, false, 2, 2},
      {8, false, 15, 8}, {2, false, 15, 2}, {1, false, 15, 1}, {0, false, 4, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SyncWorkers(c.jobs, c.afar, c.cores), c.workers) << c.jobs << " " << c.afar << " " << c.cores;
  }
  test::TempTree tree;
  tree.Add({{"src/"}, {"dst/"}});
  int pinned = 0;
  {
    const test::OnOneProcessor one;
    ASSERT_TRUE(one.pinned());
    // Getting 1 and not 8 shows both folders counted as local, though the second does not exist.
    pinned = SyncWorkersFor(8, tree.Path("src"), tree.Path("dst/not-yet"));
  }
  EXPECT_EQ(pinned, 1);
}

TEST(WorkerCounts, APinnedProcessorSetCountsNotTheMachinesCores) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(UsableCores(), CPU_COUNT(&all));
  test::TempTree tree;
  tree.Add({{"local/"}});
  int usable = 0;
  int readers = 0;
  int in_a_new_thread = 0;
  {
    const test::OnOneProcessor one;
    ASSERT_TRUE(one.pinned());
    usable = UsableCores();
    readers = ReadAheadWorkersFor(tree.Path("local"));
    // A new thread inherits its creator's affinity mask, so it has to start while the pin holds.
    std::thread([&] { in_a_new_thread = UsableCores(); }).join();
  }
  EXPECT_EQ(usable, 1);
  EXPECT_EQ(in_a_new_thread, 1);
  // A local tree read from the kernel's caches keeps its one processor busy.
  EXPECT_EQ(readers, 1);
}

}  // namespace
}  // namespace tandra
