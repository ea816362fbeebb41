// CopyOneFile as a copy on the run's own thread makes it: polling a
// RunFeedback (ShowCopiedBytes, then PumpAndCheckStop) before every block.
// Found by argument-dependent lookup for the test feedbacks.
#pragma once

#include <string_view>

#include "engine/feedback_stop_poll.h"
#include "engine/fs/file_copy.h"

namespace tandra::test {

inline FsStatus CopyOneFile(RootedFolders& source, RootedFolders& destination, std::string_view relative,
                            bool NewOnly, RunFeedback& feedback, RenameFacts* facts = nullptr) {
  FeedbackStopPoll stop(feedback);
  return tandra::CopyOneFile(source, destination, relative, NewOnly, stop, facts);
}

}  // namespace tandra::test
