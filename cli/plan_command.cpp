#include "plan_command.h"

#include <sys/stat.h>

#include <cerrno>

#include "check_command.h"
#include "command_run.h"
#include "engine/fs/file_system.h"
#include "engine/fs/text.h"
#include "plan_store.h"

namespace tandra::cli {

namespace {

constexpr const char* kCopyName = "copy.files0";
constexpr const char* kDeleteFilesName = "delete-files.files0";
constexpr const char* kDeleteFoldersName = "delete-folders.files0";

// The lines of `lines` that name an entry, each ended by NUL; a folder
// without its trailing separator (rsync takes "dir/" for the folder's
// contents).
std::string NulList(const std::vector<std::string>& lines) {
  std::string data;
  for (const std::string& line : lines) {
    std::string_view entry(line);
    while (EndsWithSeparator(entry)) entry.remove_suffix(1);
    if (entry.empty()) continue;
    data.append(entry);
    data.push_back('\0');
  }
  return data;
}

}  // namespace

std::string ShellQuoted(const std::string& text) {
  const bool safe = !text.empty() && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                             "0123456789@%+=:,./-_") == std::string::npos;
  if (safe) return text;
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  return quoted + "'";
}

void AddPlanCommand(CLI::App& app, PlanCommand& command, int& exit_status) {
  CLI::App* plan = app.add_subcommand("plan", "Export the lists of a plan for other tools");
  plan->require_subcommand(1);
  CLI::App* out = plan->add_subcommand(
      "export", "Write the lists of PLAN as rsync --files-from lists and print the commands that apply them to a host");
  out->add_option("--plan", command.plan, "Plan folder written by tandra-cli check")->required()->type_name("PLAN");
  out->add_option("--rsync", command.rsync_dir,
                  "Folder for copy.files0, delete-files.files0 and delete-folders.files0 (NUL-separated, relative to "
                  "the source root)")
      ->required()
      ->type_name("DIR");
  AddOutputOptions(*out, command.mode, /*verbose=*/false);
  out->footer(
      "Exit status: 0 written, 1 a list could not be written, 2 refused (no Check in PLAN, a plan in use).\n\n"
      "Example:\n"
      "  tandra-cli plan export --plan ~/site.plan --rsync ~/site.rsync > ~/site.commands\n"
      "  for host in web1 web2; do sed \"s/HOST/$host/g\" ~/site.commands | sh; done");
  out->callback([&command, &exit_status] { exit_status = RunPlanExport(command); });
}

int RunPlanExport(const PlanCommand& command) {
  CommandRun run("plan export", command.mode);
  if (!run.usable()) return kExitRefused;
  ConsoleOutput& output = run.output();
  PlanStore plan(command.plan);
  if (const FsStatus opened = plan.OpenForReading(); !opened) return run.Refuse(opened.error().Message());
  FsResult<PlanHeader> header = plan.ReadHeader();
  if (!header) {
    if (header.error().code == ENOENT) return run.Refuse("请先执行检查!: " + plan.folder() + " holds no Check");
    return run.Refuse("cannot read the plan: " + header.error().Message());
  }
  const RunMemory& memory = header->memory;
  if (memory.SourceRoot.empty() || memory.SourceRoot.front() != '/') {
    return run.Refuse("请先执行检查!: " + plan.folder() + " holds no Check");
  }
  PlanLists lists;
  for (ResultList list : kResultLists) {
    FsResult<std::vector<std::string>> lines = plan.ReadList(list);
    if (!lines) return run.Refuse("cannot read the plan: " + lines.error().Message());
    lists.Of(list) = std::move(lines.value());
  }
  // A move is a rename in the target, which a list of copies and deletions
  // cannot say: exported without it, the moved entries would be neither
  // copied nor deleted on the hosts.
  FsResult<std::vector<PlanMove>> moves = plan.ReadMoves();
  if (!moves) return run.Refuse("cannot read the plan: " + moves.error().Message());
  if (!moves->empty()) {
    return run.Refuse("the plan holds " + std::to_string(moves->size()) + " moves (" + plan.MovesPath() +
                      "), which an export cannot apply: run the Check again without --detect-moves");
  }
  std::vector<std::string> copy = lists.new_lines;
  copy.insert(copy.end(), lists.update_lines.begin(), lists.update_lines.end());
  // The delete list's files, and its folders in its order (each after what
  // was in it).
  std::vector<std::string> delete_files, delete_folders;
  for (const std::string& line : lists.delete_lines) (EndsWithSeparator(line) ? delete_folders : delete_files).push_back(line);
  std::string folder = command.rsync_dir;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
    return run.Refuse("cannot make the folder " + folder + " (" + std::strerror(errno) + ")");
  }
  const std::string copy_path = folder + "/" + kCopyName;
  const std::string files_path = folder + "/" + kDeleteFilesName;
  const std::string folders_path = folder + "/" + kDeleteFoldersName;
  for (const auto& [path, data] : {std::pair{copy_path, NulList(copy)}, std::pair{files_path, NulList(delete_files)},
                                   std::pair{folders_path, NulList(delete_folders)}}) {
    if (const FsStatus written = ReplaceFileContents(path, data); !written) {
      output.Error("cannot write " + path + ": " + written.error().Message());
      run.summary().Text("outcome", "failed");
      return run.Finish(kExitFailed);
    }
  }
  // HOST stands for each host (user@host works too); the target is the
  // folder the Check compared with. The deletions go first, as in a Sync
  // they go last but never touch what the copies make: files removed, then
  // folders only where empty, each after what was in it (rsync's
  // --delete-missing-args would take a folder before its contents).
  const std::string source = ShellQuoted(memory.SourceRoot);
  const std::string in_target = "cd " + ShellQuoted(memory.TargetRoot) + " && xargs -0 -r ";
  std::vector<std::string> commands;
  if (!delete_files.empty()) {
    commands.push_back("ssh HOST " + ShellQuoted(in_target + "rm -f --") + " < " + ShellQuoted(files_path));
  }
  if (!delete_folders.empty()) {
    commands.push_back("ssh HOST " + ShellQuoted(in_target + "rmdir --") + " < " + ShellQuoted(folders_path));
  }
  commands.push_back("rsync -a --from0 --files-from=" + ShellQuoted(copy_path) + " " + source + " HOST:" +
                     ShellQuoted(memory.TargetRoot));
  for (const std::string& command : commands) output.Text(command);
  run.summary()
      .Text("outcome", "completed")
      .Text("copy_list", copy_path)
      .Text("delete_files_list", files_path)
      .Text("delete_folders_list", folders_path)
      .Number("copy_entries", static_cast<int64_t>(copy.size()))
      .Number("delete_entries", static_cast<int64_t>(lists.delete_lines.size()));
  return run.Finish(kExitDone);
}

}  // namespace tandra::cli
