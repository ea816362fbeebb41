// What a host adds to a run besides the job's options, and, apart from it,
// the seams through which tests reach inside a run.
#pragma once

#include <string>
#include <vector>

namespace tandra {

class FailureSink;  // failure_sink.h
class RunObserver;  // run_observer.h
class ReadSeam;     // check/tree_snapshot.h
class EntrySeam;    // sync/sync_entry.h
class FlushCalls;   // fs/durable_writes.h
class PlanFacts;    // plan_facts.h
struct PlanMove;    // plan_facts.h

struct RunOptions {
  // The program's own files and folders (the plan folder, the INI and log
  // files), as the host names them: the scans pass over them where they lie
  // inside a tree, and the Sync never writes or removes anything at or below
  // them.
  std::vector<std::string> own_paths;
  // Told why each entry was listed (the Check) and how each entry ended (the
  // Sync); nothing without it.
  RunObserver* observer = nullptr;
  // Told every failed entry and every folder that could not be read, with the
  // system's reason (the command line names them; the window has their log
  // lines).
  FailureSink* failures = nullptr;
  // A Sync that changes nothing: each entry is only looked at (a line outside
  // its root and the program's own files fail as they would), told to the
  // observer and counted.
  bool dry_run = false;
  // A Check fills it (emptied first) with what it saw of each entry it
  // listed; a Sync given it works with the records of a Check of the same
  // roots: bytes to show, and target entries changed since the Check left
  // as they are. None: nothing is recorded, and the Sync applies every line.
  PlanFacts* facts = nullptr;
  // A Check with DetectMoves fills it (emptied first) with the moves it
  // found, and leaves their lines out of the new and delete lists; a Sync
  // applies them first and leaves in it the moves that stay to be done.
  std::vector<PlanMove>* moves = nullptr;
};

// Test seams; all null in the programs' own runs.
struct RunSeams {
  ReadSeam* read = nullptr;         // before each folder the Check's read-ahead opens
  EntrySeam* entry = nullptr;       // around the work on each Sync entry
  FlushCalls* flushes = nullptr;    // the flushes of a durable Sync or restore (null: the system's)
  int workers = 0;                  // a Sync's workers, as given (0: as many as help there)
};

}  // namespace tandra
