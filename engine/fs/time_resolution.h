// How finely a file system keeps modification times, and the comparison of a
// source file's time with the time its copy got on a target that cuts times.
//
// A FAT32 stick keeps 2 seconds, exFAT through its FUSE driver and sshfs keep
// whole seconds: a copy made there can never carry the source's exact time,
// so comparing to the millisecond would list every copied file again after
// every Sync. The resolution is found from the file system's type alone,
// without writing anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tandra {

// Milliseconds: the finest step the comparison knows (times are cut to it).
inline constexpr int64_t kExactResolutionMs = 1;

// The resolution, in milliseconds, of the file system that holds the open
// folder `folder_fd`: from statfs's f_type; for a FUSE mount from its type and
// subtype in /proc/self/mountinfo and, for a FUSE block device that names no
// subtype, from the first sector of that device when it can be read.
// kExactResolutionMs for every file system that keeps milliseconds or finer.
int64_t TimeResolutionMsOf(int folder_fd);

// The same for a folder given by its path (followed: a root may be a link).
// kExactResolutionMs when it cannot be opened: then there is nothing in it to
// compare with.
int64_t TimeResolutionMsOfFolder(const std::string& folder);

// The disk formats of removable media, which a Sync flushes to the disk by
// default (a stick is often pulled as soon as a copy looks finished).
enum class DiskFormat { Other, Fat, Exfat };

// The disk format of the file system that holds the open folder `folder_fd`,
// found as the resolution is: from statfs's f_type; for a FUSE mount from its
// type and subtype in /proc/self/mountinfo and, for a FUSE block device that
// names no subtype, from the first sector of that device when it can be read.
DiskFormat DiskFormatOf(int folder_fd);

// The same for a folder given by its path (followed); for a folder that does
// not exist yet, the nearest existing folder above it. Other when none can be
// opened.
DiskFormat DiskFormatOfFolder(const std::string& folder);

// Whether the file system that holds `folder` (followed) gives each file an
// inode number that it keeps: not FAT and exFAT, which number files as they
// come into memory, nor FUSE file systems, which may number them anew after
// the kernel forgot them. True where it cannot be told.
bool KeepsInodeNumbers(const std::string& folder);

// Whether a folder of the file system that holds `folder` (followed) may be
// renamed with its contents: not on FAT through FUSE, whose driver loses
// them. True where it cannot be told.
bool RenamesFoldersWhole(const std::string& folder);

// The pieces of the detection, each decided by its input alone.
namespace time_resolution {

struct MountEntry {
  std::string fstype;  // "ext4", "fuse.sshfs", "fuseblk", ...
  std::string source;  // what was mounted: a device, "user@host:/dir", ...
};
// The first line of a /proc/self/mountinfo text for device major:minor, with
// its octal escapes (\040 for a blank) undone.
std::optional<MountEntry> FindMount(std::string_view mountinfo, unsigned major, unsigned minor);

// By statfs's f_type; 0 for FUSE, whose type says nothing about the times.
int64_t OfKernelType(int64_t f_type);
// By statfs's f_type: false for FAT, exFAT and FUSE.
bool KeptInodesOfKernelType(int64_t f_type);
// By a FUSE mount's type ("fuse.sshfs", "fuseblk.exfat"); 0 for "fuseblk"
// without a subtype, which may be any disk format.
int64_t OfFuseType(std::string_view fstype);
// By the first 512 bytes of a block device: FAT 2000, exFAT 1000 (as the FUSE
// driver writes it), NTFS 1; 0 when the sector names none of them.
int64_t OfBootSector(std::string_view sector);

// The disk format by statfs's f_type, by a FUSE mount's type, by a boot
// sector; Other when the input names none of FAT and exFAT.
DiskFormat FormatOfKernelType(int64_t f_type);
DiskFormat FormatOfFuseType(std::string_view fstype);
DiskFormat FormatOfBootSector(std::string_view sector);

}  // namespace time_resolution

// When two modification times count as the same for the rules of the Check.
struct TimeComparison {
  // The target file system's resolution: a target time equal to the source
  // time cut down (or rounded up) to a multiple of it is the same time.
  int64_t resolution_ms = kExactResolutionMs;
  // When 0 or more, set by the user in whole seconds and used instead of the
  // resolution: 0 compares to the millisecond; N > 0 takes two times as the
  // same when their whole seconds differ by N or less.
  int window_seconds = -1;

  // `source_ms` and `target_ms` are milliseconds in one scale.
  bool Same(int64_t source_ms, int64_t target_ms) const;
};

}  // namespace tandra
