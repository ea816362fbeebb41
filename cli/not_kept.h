// What a file system dropped of the metadata a run was to keep, told once
// per root: a line on standard error and a "not-kept" JSON event.
#pragma once

#include <string_view>

#include "console_output.h"
#include "engine/failure_sink.h"

namespace tandra::cli {

void TellNotKept(ConsoleOutput& output, std::string_view root, const MetadataLosses& losses);

}  // namespace tandra::cli
