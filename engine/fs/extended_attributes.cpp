#include "engine/fs/extended_attributes.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace tandra {

namespace {

bool NoAttributesHere(int err) { return err == ENOTSUP || err == ENOSYS; }

// The answers of a file system that cannot store one attribute: none at all,
// a namespace it refuses (EPERM, EACCES), a value it finds too large or
// malformed for itself (an ACL naming an id it cannot hold).
bool CannotStoreAttribute(int err) {
  return NoAttributesHere(err) || err == EPERM || err == EACCES || err == E2BIG || err == ERANGE ||
         err == ENOSPC || err == EDQUOT || err == EINVAL;
}

bool IsAcl(std::string_view name) { return name == kAccessAclName || name == kDefaultAclName; }

// The names of `fd`, NUL-separated; empty when its file system has none.
FsResult<std::vector<char>> NamesOf(int fd, const std::string& path) {
  std::vector<char> names;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const ssize_t size = flistxattr(fd, nullptr, 0);
    if (size < 0) {
      if (NoAttributesHere(errno)) return std::vector<char>{};
      return FsError{errno, path};
    }
    if (size == 0) return std::vector<char>{};
    names.resize(static_cast<size_t>(size));
    const ssize_t got = flistxattr(fd, names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<size_t>(got));
      return names;
    }
    if (errno != ERANGE) return FsError{errno, path};  // ERANGE: more names meanwhile
  }
  return FsError{ERANGE, path};
}

// The value of `name` of `fd`; false (and no error) when it is gone meanwhile.
FsResult<bool> ValueOf(int fd, const char* name, std::vector<char>& value, const std::string& path) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const ssize_t size = fgetxattr(fd, name, nullptr, 0);
    if (size < 0) {
      if (errno == ENODATA || NoAttributesHere(errno)) return false;
      return FsError{errno, path};
    }
    value.resize(static_cast<size_t>(size));
    const ssize_t got = fgetxattr(fd, name, value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<size_t>(got));
      return true;
    }
    if (errno == ENODATA) return false;
    if (errno != ERANGE) return FsError{errno, path};
  }
  return FsError{ERANGE, path};
}

void NoteLoss(std::string_view name, MetadataLosses& losses) {
  if (IsAcl(name)) {
    losses.acls = true;
  } else {
    losses.xattrs = true;
  }
}

uint32_t LittleEndian(std::string_view bytes, size_t pos, size_t size) {
  uint32_t value = 0;
  for (size_t i = 0; i < size; ++i) value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[pos + i])) << (8 * i);
  return value;
}

}  // namespace

std::optional<mode_t> GroupBitsOfAcl(std::string_view acl) {
  // A version (2) and entries of a tag, permission bits and an id, all
  // little-endian whatever the machine.
  constexpr uint32_t kVersion = 2;
  constexpr uint32_t kGroupObj = 0x04;
  constexpr uint32_t kMask = 0x10;
  constexpr size_t kEntrySize = 8;
  if (acl.size() < 4 || (acl.size() - 4) % kEntrySize != 0 || LittleEndian(acl, 0, 4) != kVersion) return std::nullopt;
  std::optional<uint32_t> group;
  std::optional<uint32_t> mask;
  for (size_t pos = 4; pos < acl.size(); pos += kEntrySize) {
    const uint32_t tag = LittleEndian(acl, pos, 2);
    const uint32_t perm = LittleEndian(acl, pos + 2, 2) & 07;
    if (tag == kGroupObj) group = perm;
    if (tag == kMask) mask = perm;
  }
  if (!group) return std::nullopt;
  const uint32_t bits = mask ? (*group & *mask) : *group;
  return static_cast<mode_t>(bits << 3);
}

bool CarriesAttribute(std::string_view name, bool folder, bool as_root) {
  if (name.starts_with("user.")) return true;
  if (name == kAccessAclName) return true;
  if (name == kDefaultAclName) return folder;
  if (as_root) return name.starts_with("trusted.") || name.starts_with("security.");
  return false;
}

FsStatus CopyExtendedAttributes(int from, int to, bool folder, bool as_root, MetadataCalls& calls,
                                MetadataLosses& losses, const std::string& from_path, const std::string& to_path,
                                std::optional<mode_t>* group_without_acl, bool* acl_changed, bool inherited) {
  bool changed = false;
  if (acl_changed == nullptr) acl_changed = &changed;
  *acl_changed = false;
  FsResult<std::vector<char>> names = NamesOf(from, from_path);
  if (!names) return names.error();
  bool access_acl = false;
  bool default_acl = false;
  std::vector<char> value;
  const std::vector<char>& list = names.value();
  for (size_t pos = 0; pos < list.size();) {
    size_t end = pos;
    while (end < list.size() && list[end] != '\0') ++end;
    const std::string owned(list.data() + pos, end - pos);
    pos = end + 1;
    const std::string_view n = owned;
    if (n.empty() || !CarriesAttribute(n, folder, as_root)) continue;
    FsResult<bool> read = ValueOf(from, owned.c_str(), value, from_path);
    if (!read) return read.error();
    if (!read.value()) continue;
    access_acl = access_acl || n == kAccessAclName;
    default_acl = default_acl || n == kDefaultAclName;
    const int set = calls.SetAttribute(to, owned.c_str(), value.data(), value.size());
    // Tried at all, its mode is looked at again, whatever the answer.
    if (n == kAccessAclName) *acl_changed = true;
    if (set != 0) {
      if (!CannotStoreAttribute(errno)) return FsError{errno, to_path};
      NoteLoss(n, losses);
      if (n == kAccessAclName && group_without_acl != nullptr) {
        // Without its ACL the copy has only its mode, whose group bits are
        // the source's mask; the owning group gets no more than its entry.
        *group_without_acl = GroupBitsOfAcl(std::string_view(value.data(), value.size()));
        if (!*group_without_acl) *group_without_acl = mode_t{0};
      }
    }
  }
  // An ACL the new entry took from its folder's default ACL, which the
  // source does not have. Only one that is there is removed: a removal is
  // a change of the inode (journaled, its ctime set) even where there is
  // nothing to remove.
  const auto drop_inherited = [&](std::string_view acl) -> FsStatus {
    const std::string owned(acl);
    if (fgetxattr(to, owned.c_str(), nullptr, 0) < 0) {
      if (errno == ENODATA || NoAttributesHere(errno)) return Ok();
      return FsError{errno, to_path};
    }
    if (acl == kAccessAclName) *acl_changed = true;
    if (calls.RemoveAttribute(to, owned.c_str()) == 0) return Ok();
    if (errno == ENODATA || CannotStoreAttribute(errno)) return Ok();
    return FsError{errno, to_path};
  };
  if (!inherited) return Ok();
  if (!access_acl) {
    if (FsStatus dropped = drop_inherited(kAccessAclName); !dropped) return dropped;
  }
  if (folder && !default_acl) {
    if (FsStatus dropped = drop_inherited(kDefaultAclName); !dropped) return dropped;
  }
  return Ok();
}

}  // namespace tandra
