// The plan files of tandra-cli on arbitrary bytes: reading never fails other
// than by its error result, and what is written reads back the same.
#include <unistd.h>

#include <cstdint>

#include "fuzz/fuzz_check.h"
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/plan_store.h"

namespace {

using tandra::fuzz::Require;

// One folder per process, so that fuzzers running side by side do not write over each other's
// plan.
std::string PlanFolder() {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/tandra-plan-fuzz-" + std::to_string(getpid());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tandra;
  using namespace tandra::cli;
  // All inputs of the process share the folder, which is why both files are written anew with "wb"
  // before anything is read.
  static const std::string folder = PlanFolder();
  PlanStore plan(folder);
  Require(plan.Open(/*create=*/true).ok(), "the plan folder can be made");
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  // The same bytes serve as header and as list, so one input exercises both readers.
  for (const std::string& path : {plan.MemoryPath(), plan.ListPath(ResultList::New)}) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  const FsResult<PlanHeader> header = plan.ReadHeader();
  // A header that does not read is a valid outcome. One that does is written over the fuzzed bytes
  // and read again, and the two readings are compared, not the bytes.
  if (header) {
    Require(plan.WriteHeader(header.value()).ok(), "a plan that reads can be written");
    const FsResult<PlanHeader> again = plan.ReadHeader();
    const RunMemory& memory = header->memory;
    Require(again.ok() && again->memory.SourceRoot == memory.SourceRoot &&
                again->memory.TargetRoot == memory.TargetRoot && again->memory.RunStarted == memory.RunStarted &&
                again->check_stopped == header->check_stopped,
            "roots read back as written");
  }
  const FsResult<std::vector<std::string>> lines = plan.ReadList(ResultList::New);
  // Unlike the header, a list has no malformed form: any bytes must read as lines.
  Require(lines.ok(), "a list file always reads");
  for (const std::string& line : lines.value()) Require(line.find('\n') == std::string::npos, "one line each");
  std::string raw;
  // Works on the raw input rather than a file, so NULs and line breaks must survive escaping too.
  Require(UnescapeValue(EscapeValue(bytes), raw) && raw == bytes, "escaping round-trips");
  return 0;
}
