// Whether a file system commits its changes in the order they were made, so
// that a power cut leaves it holding the changes up to some point and none
// after it: ext3 and ext4 with a journal in its ordered or journal mode, and
// XFS. ext4 without a journal (made with ^has_journal, as on many flash
// cards and virtual disks) and ext2 share ext4's type number but write their
// changes back in any order; they, btrfs (which logs a flushed file apart
// from the rest), FAT, exFAT, tmpfs, FUSE and shares order nothing.
#pragma once

#include <string_view>

namespace tandra {

// For the file system that holds `fd`. False wherever it cannot be told.
bool CommitsChangesInOrder(int fd);

// From the text of ext4's /proc/fs/ext4/DEVICE/options (an option a line,
// every option given, defaults too): whether its journal orders the data of
// the changes before their names (data=ordered or data=journal). A file
// system without a journal lists no data= option.
bool Ext4OptionsCommitInOrder(std::string_view options);

}  // namespace tandra
