// Child processes run from an argument vector, never through a shell.
//
//   base::CombinedOutput r = base::RunCombinedOutput("systemctl", {"--user", "daemon-reload"});
//   if (!r.status) report(r.output, r.status.error());
//
// The child inherits the environment and the working directory; its standard
// input is /dev/null (RunWithInput: the bytes given) and its standard output and standard error
// share one pipe, so the output keeps the order in which the child wrote it. The call waits,
// without a time limit, until the child has exited and the pipe is closed (a grandchild that keeps
// the pipe open keeps the call waiting). Thread-safe; descriptors of the caller are not inherited
// unless they lack close-on-exec.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace strovia::base {

// The payload of a non-zero exit: callers that act on a particular code find
// it with As<ExitStatus>, never by reading the text.
struct ExitStatus {
  int code = 0;
};
// "exit status <code>", carrying ExitStatus{code}.
Error ExitStatusError(int code);

struct CombinedOutput {
  std::string output;  // standard output and standard error together, untouched
  // The run's outcome: "exec: \"<program>\": executable file not found in
  // $PATH" (no such program on PATH), "fork/exec <program>: <reason>" (it
  // could not be started), ExitStatusError (non-zero exit), "signal:
  // <name>" (ended by a signal).
  Status status;
};

// A program name without "/" is looked up on PATH; a name with "/" is used
// as it is.
CombinedOutput RunCombinedOutput(std::string_view program, const std::vector<std::string>& args);

struct SeparateOutput {
  std::string out;  // standard output, untouched
  std::string err;  // standard error, untouched
  Status status;    // as CombinedOutput::status
};

// Like RunCombinedOutput, except that `input` is written to the child's
// standard input, which is then closed (a child that exits without reading
// it all is no error), and the two output streams are kept apart. Meant for
// handing a helper a secret that must not stand in its argument list.
SeparateOutput RunWithInput(std::string_view program, const std::vector<std::string>& args,
                            std::string_view input);

}  // namespace strovia::base
