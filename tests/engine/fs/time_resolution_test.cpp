#include "engine/fs/time_resolution.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/temp_tree.h"

namespace tandra {
namespace {

using namespace time_resolution;

TEST(TimeComparison, ACoarseTargetTimeIsTheSourceTimeCutDownOrRoundedUp) {
  struct Case {
    int64_t resolution_ms;
    int64_t source_ms;
    int64_t target_ms;
    bool same;
  };
  const Case cases[] = {
      {1, 10'500, 10'500, true},
      {1, 10'500, 10'499, false},
      {1, 10'500, 10'501, false},
      // FAT: 2 seconds, cut down (Linux drivers) or rounded up (others).
      {2000, 11'999, 10'000, true},
      {2000, 11'999, 12'000, true},
      {2000, 10'001, 10'000, true},
      {2000, 11'999, 11'000, true},  // rounded to the nearest second
      {2000, 11'999, 8'000, false},
      {2000, 11'999, 14'000, false},
      {2000, 12'001, 10'000, false},  // a real change just over the step
      {2000, 10'000, 10'000, true},
      {2000, 10'000, 12'000, false},  // a time on the grid stays as it is
      {2000, 10'000, 8'000, false},
      // Whole seconds (exFAT through FUSE, sshfs).
      {1000, 1'700'000'001'987, 1'700'000'001'000, true},
      {1000, 1'700'000'001'987, 1'700'000'000'000, false},
      // Before 1970 the cut still goes to the past.
      {2000, -500, -2000, true},
      {2000, -500, 0, true},
      {2000, -500, 2000, false},
      // Kernel exFAT: 10 ms.
      {10, 12'345, 12'340, true},
      {10, 12'345, 12'330, false},
  };
  for (const Case& c : cases) {
    const TimeComparison times{c.resolution_ms};
    EXPECT_EQ(times.Same(c.source_ms, c.target_ms), c.same)
        << c.resolution_ms << " " << c.source_ms << " " << c.target_ms;
  }
}

TEST(TimeComparison, AUserWindowComparesWholeSecondsInsteadOfTheResolution) {
  struct Case {
    int window;
    int64_t source_ms;
    int64_t target_ms;
    bool same;
  };
  const Case cases[] = {
      {0, 11'500, 11'500, true},   {0, 11'500, 11'000, false},  // to the millisecond
      {1, 11'500, 10'000, true},   {1, 11'999, 10'000, true},   // FAT's cut, as whole seconds apart by one
      {1, 12'000, 10'999, false},  {1, 10'000, 11'999, true},   {2, 12'000, 10'999, true},
      {2, 13'000, 10'999, false},  {3600, 7'200'000, 3'600'500, true},
  };
  for (const Case& c : cases) {
    // The resolution plays no part once the user set a window.
    const TimeComparison times{2000, c.window};
    EXPECT_EQ(times.Same(c.source_ms, c.target_ms), c.same) << c.window << " " << c.source_ms << " " << c.target_ms;
  }
}

TEST(TimeResolution, MountinfoLinesAreFoundByDeviceAndUnescaped) {
  const std::string mountinfo =
      "22 1 252:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
      "46 28 0:41 / /media/stick rw,nosuid,nodev,relatime - fuse.fusefat fusefat rw,user_id=0,group_id=0\n"
      "47 28 7:0 / /mnt/my\\040disk rw,nosuid - fuseblk /dev/loop0 rw,user_id=0,group_id=0,allow_other\n"
      "48 28 0:42 / /mnt/share rw,nosuid,nodev,relatime shared:7 master:2 - fuse.sshfs "
      "me@127.0.0.1:/my\\040files rw,user_id=0,group_id=0\n"
      "49 28 0:43 / /mnt/broken rw\n"
      "50 28 0:44 / /bind1 rw - ext4 /dev/first rw\n"
      "51 28 0:44 / /bind2 rw - ext4 /dev/second rw";  // no line end at the very end
  struct Case {
    unsigned major, minor;
    const char* fstype;  // nullptr: not found
    const char* source;
  };
  const Case cases[] = {
      {252, 1, "ext4", "/dev/vda1"},
      {0, 41, "fuse.fusefat", "fusefat"},
      {7, 0, "fuseblk", "/dev/loop0"},
      {0, 42, "fuse.sshfs", "me@127.0.0.1:/my files"},  // after optional fields
      {0, 43, nullptr, nullptr},                        // no separator: no type
      {0, 44, "ext4", "/dev/first"},                    // the first of several
      {0, 4, nullptr, nullptr},
      {25, 21, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const std::optional<MountEntry> found = FindMount(mountinfo, c.major, c.minor);
    if (c.fstype == nullptr) {
      EXPECT_FALSE(found.has_value()) << c.major << ":" << c.minor;
      continue;
    }
    ASSERT_TRUE(found.has_value()) << c.major << ":" << c.minor;
    EXPECT_EQ(found->fstype, c.fstype);
    EXPECT_EQ(found->source, c.source);
  }
}

TEST(TimeResolution, TypesAndBootSectorsName) {
  EXPECT_EQ(OfKernelType(0x4d44), 2000);      // vfat
  EXPECT_EQ(OfKernelType(0x2011BAB0), 10);    // exfat
  EXPECT_EQ(OfKernelType(0x482b), 1000);      // hfsplus
  EXPECT_EQ(OfKernelType(0xEF53), 1);         // ext4
  EXPECT_EQ(OfKernelType(0x9123683E), 1);     // btrfs
  EXPECT_EQ(OfKernelType(0x01021994), 1);     // tmpfs
  EXPECT_EQ(OfKernelType(0x65735546), 0);     // FUSE: its type says nothing

  struct FuseCase {
    const char* fstype;
    int64_t ms;
  };
  const FuseCase fuse[] = {
      {"fuse.fusefat", 2000}, {"fuse.sshfs", 1000},   {"fuseblk.exfat", 1000}, {"fuse.exfat", 1000},
      {"fuseblk.ntfs-3g", 1}, {"fuse.bindfs", 1},     {"fuse.mergerfs", 1},    {"fuse.rclone", 1000},
      {"fuse", 1000},         {"fuseblk", 0},
  };
  for (const FuseCase& c : fuse) EXPECT_EQ(OfFuseType(c.fstype), c.ms) << c.fstype;

  auto sector = [](size_t at, std::string_view text) {
    std::string s(512, '\0');
    s.replace(at, text.size(), text);
    return s;
  };
  EXPECT_EQ(OfBootSector(sector(3, "EXFAT   ")), 1000);
  EXPECT_EQ(OfBootSector(sector(3, "NTFS    ")), 1);
  EXPECT_EQ(OfBootSector(sector(82, "FAT32   ")), 2000);
  EXPECT_EQ(OfBootSector(sector(54, "FAT16   ")), 2000);
  EXPECT_EQ(OfBootSector(sector(3, "mkfs.fat")), 0);  // the maker's name alone says nothing
  EXPECT_EQ(OfBootSector(std::string(512, '\0')), 0);
  EXPECT_EQ(OfBootSector("EXFAT"), 0);  // too short to be a sector
}

TEST(TimeResolution, TheTestFoldersFileSystemAndAMissingFolder) {
  test::TempTree tree;
  tree.Add({{"sub/"}});
  // The temporary folder lies on a file system that keeps nanoseconds (ext4,
  // tmpfs, btrfs, xfs, ...), never FAT or a FUSE mount on a build machine.
  EXPECT_EQ(TimeResolutionMsOfFolder(tree.Path("sub")), kExactResolutionMs);
  EXPECT_EQ(TimeResolutionMsOfFolder(tree.Path("missing")), kExactResolutionMs);
}

}  // namespace
}  // namespace tandra
