// The extended attributes and POSIX ACLs that a copy carries over, as cp -a
// does: user.*, and as root trusted.* and security.*; ACLs travel as the
// attributes system.posix_acl_access and, for folders, system.posix_acl_default.
// Both ends are descriptors that are already open, so no path is resolved
// again and no link is followed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "engine/fs/fs_result.h"
#include "engine/fs/metadata_calls.h"
#include "engine/fs/metadata_losses.h"

namespace tandra {

inline constexpr std::string_view kAccessAclName = "system.posix_acl_access";
inline constexpr std::string_view kDefaultAclName = "system.posix_acl_default";

// True for a name that a copy carries over: user.*, the access ACL, the
// default ACL of a folder, and as root trusted.* and security.*. Other
// system.* names (file-system internals) never travel.
bool CarriesAttribute(std::string_view name, bool folder, bool as_root);

// Gives `to` (a file or folder just made, open) the extended attributes and
// ACLs of `from` (open for reading) that CarriesAttribute takes. An ACL that
// `to` inherited from its folder's default ACL and that `from` lacks is
// removed, so that the copy's permissions are the source's, as they are there.
//
// What the file system of `to` cannot store (no extended attributes at all,
// FAT; a namespace it refuses; a value too large for it) never fails: it is
// noted in `losses` (ACLs apart from the others). A source whose file system
// has none has nothing to copy. Fails with the errno of a read of `from` that
// fails otherwise (EIO, ...) or of a write to `to` that fails otherwise.
// Keeps no state of its own: several threads may copy at once.
//
// Where `to` could not take the source's access ACL, `group_without_acl`
// (may be null) is set to the group bits that `to`'s mode may show instead
// (GroupBitsOfAcl): the group bits of a mode with an ACL are its mask, which
// may grant the owning group more than its own entry does.
//
// `acl_changed` (may be null) is set when an access ACL was set on `to` or
// removed from it: its mode bits may differ from before then.
//
// `inherited` false says that `to` was made in a folder without a default
// ACL, so it has no ACL the source lacks: none is looked for.
FsStatus CopyExtendedAttributes(int from, int to, bool folder, bool as_root, MetadataCalls& calls,
                                MetadataLosses& losses, const std::string& from_path, const std::string& to_path,
                                std::optional<mode_t>* group_without_acl = nullptr, bool* acl_changed = nullptr,
                                bool inherited = true);

// The group bits (within S_IRWXG) that the access ACL `acl` (the binary form
// of system.posix_acl_access) grants the owning group: its entry narrowed by
// the mask, or its entry alone where there is no mask. Nothing where `acl` is
// not such a form or has no owning-group entry.
std::optional<mode_t> GroupBitsOfAcl(std::string_view acl);

// The mode `mode` of a source for a copy that could not take its access ACL
// (CopyExtendedAttributes set `group_without_acl`): its group bits narrowed
// to those; otherwise `mode` as it is.
inline mode_t ModeWithoutAcl(mode_t mode, const std::optional<mode_t>& group_without_acl) {
  if (!group_without_acl) return mode;
  return (mode & ~static_cast<mode_t>(S_IRWXG)) | (mode & *group_without_acl & S_IRWXG);
}

}  // namespace tandra
