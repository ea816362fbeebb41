/*
 * Joins the kinds of metadata marked as lost into one error line, then sends the same facts as a
 * JSON event.
 */
#include "not_kept.h"

#include <string>

#include "json_event.h"

namespace tandra::cli {

void TellNotKept(ConsoleOutput& output, std::string_view root, const MetadataLosses& losses) {
  std::string what;
  const auto add = [&what](bool lost, const char* text) {
    if (!lost) return;
    // The comma goes in front of later entries only: mode and times lost give "mode bits, exact
    // modification times".
    if (!what.empty()) what += ", ";
    what += text;
  };
  add(losses.mode, "mode bits");
  add(losses.owner, "owner and group");
  add(losses.times, "exact modification times");
  add(losses.xattrs, "extended attributes");
  add(losses.acls, "ACLs");
  output.Error("the file system under " + std::string(root) + " did not keep: " + what);
  // The event carries all five flags, including the false ones.
  output.Event(JsonEvent("not-kept")
                   .Text("root", root)
                   .Flag("mode", losses.mode)
                   .Flag("owner", losses.owner)
                   .Flag("times", losses.times)
                   .Flag("xattrs", losses.xattrs)
                   .Flag("acls", losses.acls));
}

}  // namespace tandra::cli
