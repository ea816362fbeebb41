// What a destination's file system did not keep of the copies' metadata
// (the copies themselves are done).
#pragma once

namespace tandra {

struct MetadataLosses {
  bool mode = false;    // chmod refused or without effect (FAT, some shares)
  bool owner = false;   // the owner or group could not be given (running as root)
  bool times = false;   // times refused, or stored coarser than the source's
  bool xattrs = false;  // extended attributes (user.*; as root trusted.*, security.*) refused
  bool acls = false;    // POSIX ACLs refused

  bool any() const { return mode || owner || times || xattrs || acls; }
  void Add(const MetadataLosses& other) {
    mode |= other.mode;
    owner |= other.owner;
    times |= other.times;
    xattrs |= other.xattrs;
    acls |= other.acls;
  }
};

}  // namespace tandra
