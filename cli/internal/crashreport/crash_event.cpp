#include "cli/internal/crashreport/crash_event.h"

#include <re2/re2.h>

#include "cli/internal/clibase/build_info.h"
#include "core/base/text.h"

namespace strovia::crashreport {

std::map<std::string, std::string> allowlistedDaemonTags(
    const std::map<std::string, std::string>& tags) {
  std::map<std::string, std::string> kept;
  if (auto it = tags.find("channel"); it != tags.end()) {
    const std::string_view channel = base::TrimSpace(it->second);
    if (channel == "beta" || channel == "stable") kept["channel"] = std::string(channel);
  }
  if (auto it = tags.find("exit_code"); it != tags.end()) {
    const std::string_view code = base::TrimSpace(it->second);
    if (RE2::FullMatch(re2::StringPiece(code.data(), code.size()), clibase::exitCodeTagPattern())) {
      kept["exit_code"] = std::string(code);
    }
  }
  return kept;
}

daemonEvent scrubDaemonEvent(daemonEvent event) {
  event.Request = {};
  event.User = {};
  event.ServerName.clear();
  event.Breadcrumbs = {};
  event.Contexts = {};
  event.Transaction.clear();
  event.Attachments = {};
  event.Threads = {};
  event.DebugMeta = {};
  event.Modules = {};
  event.Tags = allowlistedDaemonTags(event.Tags);
  if (event.Message != kDaemonFailedMessage) event.Message = std::string(kDaemonErrorMessage);
  if (event.Exception) {
    for (daemonEventException& e : event.Exception->Values) {
      e.Type = std::string(kDaemonErrorMessage);
      e.Value = "redacted";
      e.Module = "strovia";
      if (!e.Stacktrace) continue;
      for (daemonEventFrame& f : e.Stacktrace->Frames) {
        f.Module = "strovia";
        f.Filename = "<app>";
        f.AbsPath.clear();
        f.PreContext.clear();
        f.PostContext.clear();
        f.ContextLine.clear();
        f.Vars = {};
      }
    }
  }
  return event;
}

}  // namespace strovia::crashreport
