// Where the folders of a job really are: a path as the user typed it turned
// into an absolute one that names the same folder from any working folder,
// and a test of whether two folders are the same or lie one inside the other.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/fs/fs_result.h"

namespace tandra {

// The absolute, normalised form of a folder path, ending in the separator.
// A relative path is taken from the working folder; "." and empty components
// go. The part of the path that exists is resolved as the kernel resolves it
// (links followed, ".." taken physically), the rest is joined to it as text,
// so a folder that does not exist yet keeps its place. "a/b" and "a/b/" give
// the same. Fails only when a relative path is given and the working folder
// cannot be told.
FsResult<std::string> ResolveFolder(std::string_view typed);

// The same for a file or folder of the program's own (the plan folder, the
// INI and log files): the folder it lies in is resolved, its own name is kept
// as it is (a link there is not followed). No trailing separator.
FsResult<std::string> ResolveOwnPath(std::string_view typed);
// The resolved forms of `own_paths` (ResolveOwnPath); those that are empty or
// cannot be resolved are left out.
std::vector<std::string> ResolveOwnPaths(const std::vector<std::string>& own_paths);

enum class Placement {
  Apart,
  Same,
  FirstInsideSecond,
  SecondInsideFirst,
};

// How two resolved folders lie to each other. Besides the texts, each is
// compared by identity (device and inode) with every folder above the other,
// so a second name for the same folder (a bind mount, a case-insensitive file
// system) is found too. Of a folder that does not exist yet, the nearest
// existing folder above it counts. Nothing is listed or read.
Placement PlaceFolders(const std::string& first, const std::string& second);

// True only when the folders `first` and `second` (absolute) are known to
// lie on one file system: each is taken where it is, or, where it does not
// exist yet, where the nearest existing folder above it is. False where
// either cannot be told.
bool KnownOnOneFileSystem(const std::string& first, const std::string& second);

// True when `path` (resolved, without a trailing separator) is `own` or lies
// below it.
bool IsAtOrBelow(std::string_view path, std::string_view own);

}  // namespace tandra
