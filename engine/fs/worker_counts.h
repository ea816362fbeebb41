// How many threads the runs start. Work that waits for answers (every listing
// and stat on a share or a FUSE mount is a round trip to another process or
// machine) gets a fixed number of threads that hides those waits, whatever
// the number of cores. Work that keeps a processor busy (reading a tree that
// the kernel's caches hold) gets no more threads than the process may run on
// at once: its CPU affinity (sched_getaffinity), which taskset and cpusets
// narrow, not the number of cores the machine has.
#pragma once

#include <cstdint>
#include <string>

namespace tandra {

// Read-ahead threads per tree where each read waits for an answer.
inline constexpr int kLatencyReaders = 8;

// The processors this thread may run on (at least 1).
int UsableCores();

// True for the file system types (statfs's f_type) whose calls are answered
// over a network or by a FUSE daemon: NFS, SMB and CIFS, 9p, Ceph, AFS, Coda,
// Lustre, OrangeFS, GFS2, OCFS2, and every FUSE mount (sshfs, exfat-fuse,
// ntfs-3g, ...).
bool AnswersFromAfar(int64_t f_type);

// The workers of a Sync that may work on `jobs` entries at once: all of them
// where the source or the destination answers from afar (their waits hide
// each other); on local disks no more than the processors it may use, since
// a copy there keeps a processor busy and more workers only take turns.
int SyncWorkers(int jobs, bool answers_from_afar, int usable_cores);
// The same for a Sync from `source` to `destination` (each followed; the
// nearest existing folder above one that does not exist yet); one worker
// into a local btrfs, where its copies and clones wait for each other.
int SyncWorkersFor(int jobs, const std::string& source, const std::string& destination);

// The threads that read one tree ahead of a Check's walk: kLatencyReaders
// on a file system that AnswersFromAfar; elsewhere half the usable cores
// (the two trees of a Check are read at once), from 1 to kLatencyReaders.
int ReadAheadWorkers(bool answers_from_afar, int usable_cores);
// The same for the tree at `root` (followed: a root may be a link); a root
// that cannot be opened counts as local.
int ReadAheadWorkersFor(const std::string& root);

}  // namespace tandra
