#include "cli/internal/clibase/command.h"

#include <utility>

namespace strovia::clibase {

namespace {

// The payload that sets a failure's exit status; `printed` when the text was
// written before the failure was returned.
struct CommandExit {
  int status = kStatusFailure;
  bool printed = false;
};

}  // namespace

base::Error UsageError(const base::Error& cause) {
  return base::WithPayload(cause.message(), CommandExit{.status = kStatusUsage}, cause);
}

base::Error Reported(int status) {
  return base::WithPayload(std::string(), CommandExit{.status = status, .printed = true});
}

int ExitStatus(const base::Status& status, std::ostream& err) {
  if (status) return kStatusOK;
  const CommandExit* exit = base::As<CommandExit>(status.error());
  if (exit != nullptr && exit->printed) return exit->status;
  err << status.error().message() << "\n";
  return exit != nullptr ? exit->status : kStatusFailure;
}

base::Status FromExitStatus(int status) {
  if (status == kStatusOK) return base::Ok();
  return base::Fail(Reported(status));
}

}  // namespace strovia::clibase
