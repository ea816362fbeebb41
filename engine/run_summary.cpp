/*
 * Turns a kind of refusal or an outcome into its fixed text through two plain switches that keep
 * no state and return views of string literals, which stay valid for as long as the program runs.
 */
#include "engine/run_summary.h"

namespace tandra {

std::string_view RefusalText(RefusalKind kind) {
  // There is no default, so a compiler that checks switches over enums can point out a kind added
  // without a text.
  switch (kind) {
    case RefusalKind::NoSource: return "请选择源文件夹!";
    case RefusalKind::NoTarget: return "请选择目标文件夹!";
    case RefusalKind::SourceUnreadable: return "源文件夹不存在或无法读取!";
    case RefusalKind::TargetInvalid: return "目标文件夹路径无效!";
    case RefusalKind::RootsNested: return "源文件夹与目标文件夹不能相同或互相包含!";
    case RefusalKind::NoCheck: return "请先执行检查!";
    case RefusalKind::NoDeploy: return "请选择发布目录!";
    case RefusalKind::DeployNested: return "发布目录与源文件夹不能相同或互相包含!";
    case RefusalKind::NoVersionsFolder: return "请选择版本目录!";
    case RefusalKind::VersionsNested: return "版本目录与源文件夹不能相同或互相包含!";
    case RefusalKind::VersionsInTarget: return "版本目录不能是目标文件夹或在其中!";
    case RefusalKind::NotDatedFolder: return "not the name of a dated folder";
    case RefusalKind::NoSuchDatedFolder: return "no such dated folder";
    case RefusalKind::PathOutsideTarget: return "not a path inside the target";
    // The text holds no numbers: a host that wants to show them takes them from the refusal's
    // deletions.
    case RefusalKind::TooManyDeletions: return "要删除的文件超过删除上限，未进行同步!";
  }
  return {};
}

std::string_view OutcomeName(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::Completed: return "completed";
    case RunOutcome::Stopped: return "stopped";
    case RunOutcome::Refused: return "refused";
    case RunOutcome::Failed: return "failed";
  }
  return {};
}

}  // namespace tandra
