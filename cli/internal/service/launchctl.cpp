/*
 * Runs launchctl and plutil for one LaunchAgent and turns their exit status and text into results.
 * Text readers pick values out of the output; daemonServiceLoaded() and daemonServiceRunning() use
 * them to take a single reading, and the two wait functions repeat such readings until they
 * settle. A failure that merely says the job is unknown counts as an answer, not an error, for the
 * readings and for unloading. Loading and starting report that launchctl accepted the request;
 * whether the job stays up is for waitForDaemonServiceRunning() to tell.
 */
#include "cli/internal/service/launchctl.h"

#include <re2/re2.h>

#include "cli/internal/clibase/build_info.h"
#include "cli/internal/lifecycle/service_ops.h"
#include "cli/internal/service/service_config.h"
#include "cli/internal/service/service_support.h"
#include "core/base/text.h"

namespace strovia::service {

namespace {

// The number that `pattern` (a whole line of launchctl's output) captures
// first.
std::optional<int64_t> numberLine(std::string_view output, const RE2& pattern) {
  std::string digits;
  // The pattern itself must pin the match to a whole line, since PartialMatch accepts a match
  // anywhere. Capturing into a string leaves the number's conversion to ParseInt.
  if (!RE2::PartialMatch(re2::StringPiece(output.data(), output.size()), pattern, &digits))
    return std::nullopt;
  return base::ParseInt(digits);
}

ServiceCommandResult launchctl(std::vector<std::string> args) {
  return runDaemonServiceCommand(kLaunchctl, args);
}

// Call this for a failed run only: it reads r.Status.error().
base::Error stepFailure(std::string_view what, const ServiceCommandResult& r) {
  return base::Errorf("{}: {}", what, commandError(r.Output, r.Status.error()));
}

}  // namespace

std::string daemonServiceDomain() {
  return "gui/" + std::to_string(lifecycle::serviceOps().UserID());
}

std::string daemonServiceTarget() {
  return daemonServiceDomain() + "/" + std::string(kDaemonServiceLabel);
}

// Keys must match in full, so "stat" does not find "state". Cutting at the first " = " keeps later
// ones in the value: "program = /a = b" gives "/a = b". Nesting is ignored, and the earliest
// matching line wins. A line with nothing after the equals sign loses its last blank to the trim,
// no longer contains " = ", and is passed over.
std::string extractLaunchctlValue(std::string_view output, std::string_view key) {
  for (std::string_view line : base::Split(output, "\n")) {
    line = base::TrimSpace(line);
    const size_t sep = line.find(" = ");
    if (sep == std::string_view::npos || line.substr(0, sep) != key) continue;
    return std::string(base::TrimSpace(line.substr(sep + 3)));
  }
  return "";
}

std::optional<int64_t> launchctlPID(std::string_view output) {
  return numberLine(output, clibase::launchdPIDPattern());
}

std::optional<int64_t> launchctlLastExitCode(std::string_view output) {
  return numberLine(output, clibase::launchdExitCodePattern());
}

bool launchctlServiceMissing(std::string_view output, const base::Status& status) {
  // A successful run never means a missing job, whatever it printed. The check also guards the
  // call to error() below.
  if (status) return false;
  const std::string text = base::ToLower(std::string(output) + " " + status.error().message());
  for (std::string_view needle : {"could not find specified service", "could not find service",
                                  "service not found", "no such process"}) {
    if (base::Contains(text, needle)) return true;
  }
  return false;
}

std::string extractPlistString(std::string_view plist, std::string_view key) {
  // The tags are part of the search text, so a key that is merely a piece of a longer key does not
  // match.
  const std::string marker = "<key>" + std::string(key) + "</key>";
  const size_t at = plist.find(marker);
  if (at == std::string_view::npos) return "";
  const std::string_view rest = plist.substr(at + marker.size());
  const size_t open = rest.find("<string>");
  const size_t close = rest.find("</string>");
  // Both positions are checked before use. With `close` after `open`, `from` cannot lie beyond
  // `close`, because the closing tag cannot start inside the opening one; the subtraction below
  // therefore does not wrap.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return "";
  const size_t from = open + std::string_view("<string>").size();
  return std::string(base::TrimSpace(rest.substr(from, close - from)));
}

// An absent key and "<false/>" both give false, so callers cannot tell them apart.
bool plistBool(std::string_view plist, std::string_view key) {
  const std::string marker = "<key>" + std::string(key) + "</key>";
  const size_t at = plist.find(marker);
  if (at == std::string_view::npos) return false;
  return base::TrimSpace(plist.substr(at + marker.size())).starts_with("<true/>");
}

base::Result<bool> daemonServiceLoaded() {
  ServiceCommandResult r = launchctl({"print", daemonServiceTarget()});
  if (r.Status) return true;
  if (launchctlServiceMissing(r.Output, r.Status)) return false;
  return base::Fail(stepFailure("inspect launchd job", r));
}

base::Result<launchdJobReading> daemonServiceRunning() {
  ServiceCommandResult r = launchctl({"print", daemonServiceTarget()});
  // The output is kept from the start, so even the reading for a missing job carries launchctl's
  // message for the waits to quote.
  launchdJobReading reading{.Running = false, .Output = r.Output};
  if (!r.Status) {
    if (launchctlServiceMissing(r.Output, r.Status)) return reading;
    return base::Fail(stepFailure("inspect launchd job", r));
  }
  // A shown state decides alone: "not running" beside a process id is still not running. The
  // process id counts only when no state is found.
  const std::string state = extractLaunchctlValue(r.Output, "state");
  if (state.empty()) {
    reading.Running = launchctlPID(r.Output).value_or(0) > 0;
  } else {
    reading.Running = state == "running";
  }
  return reading;
}

base::Status waitForDaemonServiceRunning() {
  // Lives outside the lambdas because each poll stores its output here and the deadline message,
  // made after the last poll, reads it.
  std::string last_output;
  auto describe = [&] { return commandError(last_output, base::NewError("not running")); };
  return waitForServiceState(
      [&]() -> base::Result<ServiceWaitReading> {
        // A launchctl failure other than a missing job leaves through TRY and ends the wait.
        launchdJobReading job = TRY(daemonServiceRunning());
        // Must come before describe(), which would otherwise quote the previous reading.
        last_output = std::move(job.Output);
        ServiceWaitReading reading{.Confirming = job.Running};
        // A job running again after an earlier exit is up; only a job that
        // is down and says why has failed.
        if (!job.Running) {
          // Exit code 0 and "(never exited)" are not terminal: the job may still be starting, so
          // polling goes on.
          if (auto code = launchctlLastExitCode(last_output); code && *code != 0) {
            reading.Terminal =
                base::Errorf("LaunchAgent exited with code {}: {}", *code, describe());
          }
        }
        return reading;
      },
      [&] { return base::Errorf("LaunchAgent did not reach running state: {}", describe()); });
}

base::Status waitForDaemonServiceUnloaded() {
  return waitForServiceState(
      []() -> base::Result<ServiceWaitReading> {
        const bool loaded = TRY(daemonServiceLoaded());
        return ServiceWaitReading{.Confirming = !loaded};
      },
      [] { return base::NewError("LaunchAgent did not finish unloading"); });
}

base::Status bootstrapDaemonService(std::string_view plist_path) {
  ServiceCommandResult r = launchctl({"bootstrap", daemonServiceDomain(), std::string(plist_path)});
  if (!r.Status) return base::Fail(stepFailure("load LaunchAgent", r));
  return base::Ok();
}

base::Status bootoutDaemonService() {
  ServiceCommandResult r = launchctl({"bootout", daemonServiceTarget()});
  // A job that is already gone still goes through the wait below, which asks for a steady run of
  // not-loaded readings.
  if (!r.Status && !launchctlServiceMissing(r.Output, r.Status)) {
    return base::Fail(stepFailure("unload LaunchAgent", r));
  }
  return waitForDaemonServiceUnloaded();
}

base::Status kickstartDaemonService(bool restart) {
  std::vector<std::string> args = {"kickstart"};
  if (restart) args.push_back("-k");
  // The target has to follow the optional "-k". Unlike unloading, starting a job that launchd does
  // not know is an error.
  args.push_back(daemonServiceTarget());
  ServiceCommandResult r = launchctl(std::move(args));
  if (!r.Status) return base::Fail(stepFailure("start LaunchAgent", r));
  return base::Ok();
}

base::Status validateLaunchAgent(std::string_view plist_path) {
  ServiceCommandResult r = runDaemonServiceCommand(kPlutil, {"-lint", std::string(plist_path)});
  if (!r.Status) return base::Fail(stepFailure("validate LaunchAgent", r));
  return base::Ok();
}

}  // namespace strovia::service
