// For tests: a program run as a child process (the strovia binary, the cloud
// stand-in, a script), with its standard input a pipe that stays open until
// CloseInput, Wait or Stop, and its output collected. The one place tests
// start helper processes; CloudStandinChild (cloud_standin_child.h) and the
// end-to-end tests' launchers are built on it.
//
//   ChildProcess p("/bin/cat", {}, {.env = std::vector<std::string>{"HOME=/tmp/h"}});
//   p.Write("hi");
//   ProcessResult r = p.Wait();  // r.status 0, r.out "hi"
//
// Not thread-safe; one thread drives one child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace strovia::testsupport {

struct ProcessResult {
  int status = -1;  // the exit status, or -1 when the process did not exit normally
  std::string out, err;
  int64_t max_rss_kib = 0;  // the process's peak resident memory
};

struct ChildOptions {
  // The whole environment, as "NAME=value" entries; unset: this process's.
  std::optional<std::vector<std::string>> env;
  // The working directory; "" keeps this process's.
  std::string cwd;
  // Standard error goes to this process's own, so that what a long-lived
  // helper reports shows in the test's log as it comes, and a chatty one
  // never fills a pipe nobody reads until the end; default: collected.
  bool share_stderr = false;
};

class ChildProcess {
 public:
  // A failure to start fails the test; pid() is then -1 and Wait returns a
  // status of -1.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const ChildOptions& options = {});
  // Kills (SIGKILL) and reaps a child that is still there.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Write(std::string_view text);
  void Signal(int sig);
  void CloseInput();
  // The next line of standard output, without its newline, waiting at most
  // `limit` for it; what came so far when it did not end in time. What this
  // reads is not part of the `out` of Wait or Stop.
  std::string ReadLine(std::chrono::milliseconds limit);
  // Closes standard input, reads both outputs to their end and reaps.
  ProcessResult Wait();
  // Closes standard input and waits up to `grace` for the child to end, then
  // kills it (SIGKILL): its status is then -1.
  ProcessResult Stop(std::chrono::milliseconds grace);

 private:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  // Reads the outputs until both end or the deadline passes.
  void Drain(ProcessResult& r, Deadline deadline);
  // Reaps the child by the deadline; false when it is still running.
  bool Reap(ProcessResult& r, Deadline deadline);

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
};

}  // namespace strovia::testsupport
