// The extended attributes and POSIX ACLs that a copy carries over, as cp -a
// does: user.*, and as root trusted.* and security.*; ACLs travel as the
// attributes system.posix_acl_access and, for folders, system.posix_acl_default.
// Both ends are descriptors that are already open, so no path is resolved
// again and no link is followed.
#pragma once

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
FsStatus CopyExtendedAttributes(int from, int to, bool folder, bool as_root, MetadataCalls& calls,
                                MetadataLosses& losses, const std::string& from_path, const std::string& to_path);

}  // namespace tandra
