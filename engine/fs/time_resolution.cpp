/*
 * Finds out how coarsely a file system keeps modification times and which removable-disk format it
 * has, then uses the first to compare times. Both lookups go from cheap to costly: the type from
 * statfs, then for FUSE the mount table entry of the same device, and last the boot sector of the
 * mounted device. The functions in time_resolution decide from their arguments alone, and those
 * after them do the system calls. In the resolution lookup a 0 from one step means undecided and
 * sends control to the next.
 */
#include "engine/fs/time_resolution.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "engine/fs/file_system.h"

namespace tandra {

namespace time_resolution {

// Plain FUSE and fuseblk mounts both report this one type, so it tells only that the mount table
// has to be asked.
constexpr int64_t kFuseSuperMagic = 0x65735546;

namespace {

// One blank-separated field of a mountinfo line, from `pos` on.
std::string_view NextField(std::string_view line, size_t& pos) {
  while (pos < line.size() && line[pos] == ' ') ++pos;
  // pos is left just behind the field, so repeated calls walk along the line; at its end they
  // return an empty field.
  const size_t start = pos;
  while (pos < line.size() && line[pos] != ' ') ++pos;
  return line.substr(start, pos - start);
}

// An escape is a backslash and three octal digits: \040 gives 0*64 + 4*8 + 0 = 32, a blank. The
// first digit may be 3 at most, which keeps the value within one byte (\377 is 255). Anything
// else, such as a backslash too near the end, is copied as it stands.
std::string Unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

bool ParseDevice(std::string_view text, unsigned& major, unsigned& minor) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= text.size()) return false;
  unsigned values[2] = {0, 0};
  const std::string_view parts[2] = {text.substr(0, colon), text.substr(colon + 1)};
  for (int i = 0; i < 2; ++i) {
    for (const char c : parts[i]) {
      // The bound is tested before multiplying, so the largest result is 100,000,000 * 10 + 9,
      // which still fits 32 bits.
      if (c < '0' || c > '9' || values[i] > 100'000'000) return false;
      values[i] = values[i] * 10 + static_cast<unsigned>(c - '0');
    }
  }
  major = values[0];
  minor = values[1];
  return true;
}

}  // namespace

std::optional<MountEntry> FindMount(std::string_view mountinfo, unsigned major, unsigned minor) {
  size_t line_start = 0;
  while (line_start < mountinfo.size()) {
    size_t line_end = mountinfo.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = mountinfo.size();
    const std::string_view line = mountinfo.substr(line_start, line_end - line_start);
    // Moved on before the line is parsed, so that each continue below goes to the next line
    // instead of repeating this one.
    line_start = line_end + 1;
    // mount-id parent-id major:minor root mount-point options [optional...] - fstype source super-options
    size_t pos = 0;
    NextField(line, pos);
    NextField(line, pos);
    unsigned maj = 0;
    unsigned min = 0;
    if (!ParseDevice(NextField(line, pos), maj, min) || maj != major || min != minor) continue;
    // The number of optional fields varies from line to line, so everything up to the lone "-" is
    // skipped instead of counted.
    while (pos < line.size()) {
      if (NextField(line, pos) == "-") break;
    }
    const std::string_view fstype = NextField(line, pos);
    const std::string_view source = NextField(line, pos);
    // A line that has no "-" runs out of fields and ends up here with an empty type.
    if (fstype.empty()) continue;
    return MountEntry{Unescape(fstype), Unescape(source)};
  }
  return std::nullopt;
}

// The 0 for FUSE is a signal to the caller and not a resolution; it must not reach TimeComparison.
// Types that are not listed count as exact.
int64_t OfKernelType(int64_t f_type) {
  switch (f_type) {
    case 0x4d44:  // vfat, msdos: 2 seconds
      return 2000;
    case 0x2011BAB0:  // exfat: 10 milliseconds
      return 10;
    case 0x4244:      // hfs
    case 0x482b:      // hfsplus
    case 0x9660:      // iso9660
    case 0x52654973:  // reiserfs
    case 0x137F:      // minix
    case 0x138F:
    case 0x2468:
    case 0x2478:
    case 0x4d5a:
      return 1000;
    case kFuseSuperMagic:
      return 0;
    default:
      return kExactResolutionMs;
  }
}

int64_t OfFuseType(std::string_view fstype) {
  // "fuse.NAME" and "fuseblk.NAME" name the program in NAME.
  const size_t dot = fstype.find('.');
  // Without a dot there is no driver name to look up: "fuseblk" leaves the question to the boot
  // sector, and anything else, such as plain "fuse", gets one second.
  if (dot == std::string_view::npos) return fstype == "fuseblk" ? 0 : 1000;
  const std::string_view name = fstype.substr(dot + 1);
  struct Known {
    std::string_view name;
    int64_t ms;
  };
  // The size has to match the entries: a larger one would add entries with an empty name and 0 ms.
  static constexpr std::array<Known, 22> kKnown = {{
      {"fusefat", 2000},   {"vfat", 2000},       {"fuse-zip", 2000},    {"exfat", 1000},
      {"sshfs", 1000},     {"ntfs-3g", 1},       {"ntfs", 1},           {"lowntfs-3g", 1},
      {"ntfs3", 1},        {"bindfs", 1},        {"mergerfs", 1},       {"unionfs", 1},
      {"fuse-overlayfs", 1}, {"gocryptfs", 1},   {"encfs", 1},          {"securefs", 1},
      {"cryfs", 1},        {"ceph-fuse", 1},     {"glusterfs", 1},      {"portal", 1},
      {"squashfuse", 1},   {"lxcfs", 1},
  }};
  for (const Known& k : kKnown) {
    if (k.name == name) return k.ms;
  }
  // Network and device file systems behind FUSE (rclone, s3fs, MTP, ...) keep
  // whole seconds or worse; a second also covers the rest without listing
  // every copy again.
  return 1000;
}

int64_t OfBootSector(std::string_view sector) {
  // The fields read here and in FormatOfBootSector end at byte 87, so this also keeps substr from
  // throwing on the empty or short sector of a failed read.
  if (sector.size() < 90) return 0;
  if (sector.substr(3, 8) == "NTFS    ") return kExactResolutionMs;
  switch (FormatOfBootSector(sector)) {
    case DiskFormat::Fat: return 2000;
    case DiskFormat::Exfat: return 1000;
    case DiskFormat::Other: break;
  }
  return 0;
}

bool KeptInodesOfKernelType(int64_t f_type) {
  return f_type != 0x4d44 && f_type != 0x2011BAB0 && f_type != kFuseSuperMagic;
}

DiskFormat FormatOfKernelType(int64_t f_type) {
  if (f_type == 0x4d44) return DiskFormat::Fat;  // vfat, msdos
  if (f_type == 0x2011BAB0) return DiskFormat::Exfat;
  return DiskFormat::Other;
}

DiskFormat FormatOfFuseType(std::string_view fstype) {
  const size_t dot = fstype.find('.');
  if (dot == std::string_view::npos) return DiskFormat::Other;
  const std::string_view name = fstype.substr(dot + 1);
  if (name == "fusefat" || name == "vfat") return DiskFormat::Fat;
  if (name == "exfat") return DiskFormat::Exfat;
  return DiskFormat::Other;
}

DiskFormat FormatOfBootSector(std::string_view sector) {
  if (sector.size() < 90) return DiskFormat::Other;
  if (sector.substr(3, 8) == "EXFAT   ") return DiskFormat::Exfat;
  // The FAT label stands at offset 82 for FAT32 but at 54 for FAT12 and FAT16, so both places are
  // looked at.
  if (sector.substr(82, 5) == "FAT32" || sector.substr(54, 5) == "FAT12" || sector.substr(54, 5) == "FAT16") {
    return DiskFormat::Fat;
  }
  return DiskFormat::Other;
}

}  // namespace time_resolution

namespace {

// The first sector of the device that `source` names, when it is the block
// device `device` and this process may read it.
std::string FirstSectorOf(const std::string& source, dev_t device) {
  // The source comes from the mount table and may be any text, not just a device path. O_NONBLOCK
  // keeps the open from waiting on a FIFO, and O_NOCTTY keeps a terminal from becoming the
  // controlling one.
  const int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return {};
  std::string sector;
  struct stat st {};
  // Checked on the open descriptor, so the bytes come from the very device that the folder's file
  // system reports, even if the path now names something else.
  if (fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == device) {
    sector.resize(512);
    const ssize_t n = pread(fd, sector.data(), sector.size(), 0);
    sector.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  close(fd);
  return sector;
}

// The mount entry of the FUSE file system that holds `folder_fd` (its type
// says nothing itself), and its device.
std::optional<time_resolution::MountEntry> FuseMountOf(int folder_fd, dev_t& device) {
  struct stat st {};
  if (fstat(folder_fd, &st) != 0) return std::nullopt;
  device = st.st_dev;
  const FsResult<std::string> mountinfo = ReadWholeFile("/proc/self/mountinfo");
  if (!mountinfo) return std::nullopt;
  return time_resolution::FindMount(mountinfo.value(), major(st.st_dev), minor(st.st_dev));
}

// Division in C++ cuts toward zero, which would round times before the epoch up: -1500 / 1000 is
// -1, while this gives -2.
int64_t FloorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

int64_t TimeResolutionMsOf(int folder_fd) {
  struct statfs fs {};
  if (fstatfs(folder_fd, &fs) != 0) return kExactResolutionMs;
  const int64_t by_type = time_resolution::OfKernelType(static_cast<int64_t>(fs.f_type));
  if (by_type != 0) return by_type;
  dev_t device = 0;
  const std::optional<time_resolution::MountEntry> mount = FuseMountOf(folder_fd, device);
  // A FUSE mount that cannot be identified is taken to keep whole seconds, the same fallback as
  // for an unlisted driver.
  if (!mount) return 1000;
  const int64_t by_fuse_type = time_resolution::OfFuseType(mount->fstype);
  if (by_fuse_type != 0) return by_fuse_type;
  const int64_t by_sector = time_resolution::OfBootSector(FirstSectorOf(mount->source, device));
  return by_sector != 0 ? by_sector : 1000;
}

DiskFormat DiskFormatOf(int folder_fd) {
  struct statfs fs {};
  if (fstatfs(folder_fd, &fs) != 0) return DiskFormat::Other;
  if (static_cast<int64_t>(fs.f_type) != time_resolution::kFuseSuperMagic) {
    return time_resolution::FormatOfKernelType(static_cast<int64_t>(fs.f_type));
  }
  dev_t device = 0;
  const std::optional<time_resolution::MountEntry> mount = FuseMountOf(folder_fd, device);
  if (!mount) return DiskFormat::Other;
  // A type with a subtype is settled by its name alone, even when that gives Other; the device is
  // read only for a bare "fuseblk".
  if (mount->fstype.find('.') != std::string::npos) return time_resolution::FormatOfFuseType(mount->fstype);
  if (mount->fstype != "fuseblk") return DiskFormat::Other;
  return time_resolution::FormatOfBootSector(FirstSectorOf(mount->source, device));
}

// Climbs one level per failed open: if "/mnt/new/sub" is missing, "/mnt/new/" is tried, then
// "/mnt/". A relative path without a separator left, such as "new", ends as Other.
DiskFormat DiskFormatOfFolder(const std::string& folder) {
  std::string path = folder;
  while (true) {
    const int fd = open(path.empty() ? "/" : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      const DiskFormat format = DiskFormatOf(fd);
      close(fd);
      return format;
    }
    // Only a missing folder leads upward. With another error, such as a denied permission, the
    // folder may exist on a file system of its own, and its parent's format would prove nothing.
    if (errno != ENOENT || path.empty() || path == "/") return DiskFormat::Other;
    while (!path.empty() && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return DiskFormat::Other;
    // The separator is kept so that climbing from "/new" arrives at "/" and not at an empty path.
    path.resize(slash + 1);
  }
}

int64_t TimeResolutionMsOfFolder(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return kExactResolutionMs;
  const int64_t ms = TimeResolutionMsOf(fd);
  close(fd);
  return ms;
}

bool TimeComparison::Same(int64_t source_ms, int64_t target_ms) const {
  if (window_seconds >= 0) {
    if (window_seconds == 0) return source_ms == target_ms;
    // Whole seconds are compared, not the distance itself: with a window of 1, 1000 and 2999 are
    // the same (1 and 2), but 1999 and 3000 are not (1 and 3).
    const int64_t a = FloorDiv(source_ms, 1000);
    const int64_t b = FloorDiv(target_ms, 1000);
    return (a > b ? a - b : b - a) <= window_seconds;
  }
  if (source_ms == target_ms) return true;
  if (resolution_ms <= kExactResolutionMs) return false;
  // Cut down or rounded up: a time already on the grid stays as it is.
  const int64_t low = FloorDiv(source_ms, resolution_ms) * resolution_ms;
  // With a resolution of 2000, a source time of 5300 gives 4000 and 6000, and a target anywhere
  // from one to the other passes. A source time of 4000 lies on the grid and accepts 4000 alone.
  const int64_t high = low == source_ms ? low : low + resolution_ms;
  return target_ms >= low && target_ms <= high;
}

bool KeepsInodeNumbers(const std::string& folder) {
  struct statfs fs {};
  if (statfs(folder.c_str(), &fs) != 0) return true;
  return time_resolution::KeptInodesOfKernelType(static_cast<int64_t>(fs.f_type));
}

bool RenamesFoldersWhole(const std::string& folder) {
  struct statfs fs {};
  if (statfs(folder.c_str(), &fs) != 0) return true;
  // The format is looked up only for FUSE, so FAT mounted by the kernel's own driver gives true. A
  // FUSE mount whose format stays unknown gives true as well.
  return static_cast<int64_t>(fs.f_type) != time_resolution::kFuseSuperMagic || DiskFormatOfFolder(folder) != DiskFormat::Fat;
}

}  // namespace tandra
