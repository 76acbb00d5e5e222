// A stand-in for launchd as its command-line tools show it, answered in
// process: a job table of the user's GUI domain driven by
//
//   /bin/launchctl print gui/<uid>/<label>        the job in launchctl's text form
//   /bin/launchctl bootstrap gui/<uid> <plist>    loads the job (reading the file
//                                                 as launchd does), starting it when
//                                                 RunAtLoad is true
//   /bin/launchctl bootout gui/<uid>/<label>      stops and unloads it
//   /bin/launchctl kickstart [-k] gui/<uid>/<label>  starts it (-k: kills a running
//                                                 instance first)
//   /usr/bin/plutil -lint <file>                  "<file>: OK", or plutil's
//                                                 complaint and status 1
//   /usr/bin/open <path>                          recorded
//
// with launchctl's messages and statuses for a job it does not know ("Could
// not find service ... in domain for port", 113; "Boot-out failed: 3: No
// such process") and for a second load of a loaded job ("Bootstrap failed:
// 5: Input/output error").
//
// Tests decide how the next started processes behave (keep running, exit
// with a code after some readings, or come back after an earlier crash),
// make any verb fail, make a booted-out job linger, or print a job without
// its state line. Not thread-safe.
#pragma once

#include <sys/types.h>

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace strovia::fakes {

struct LaunchdRun {
  std::string output;  // standard output and standard error together
  int exit_code = 0;
};

// How one started process behaves.
struct FakeJobRun {
  // Readings (launchctl print) that see it running before it exits with
  // `exit_code`; -1: it runs until it is stopped; 0: it exits at once.
  int running_prints = -1;
  int exit_code = 0;
  // It exited with `exit_code` and launchd (KeepAlive) started it again:
  // it runs, and print shows the earlier exit.
  bool relaunched_after_exit = false;
};

// A failure of one verb ("print", "bootstrap", "bootout", "kickstart",
// "lint"): its output and status, for `times` calls (-1: every call).
struct FakeLaunchdFailure {
  std::string output;
  int exit_code = 1;
  int times = -1;
};

struct FakeLaunchdJob {
  std::string label;
  std::string plist_path;
  std::vector<std::string> program_arguments;  // as launchd read them from the file
  std::map<std::string, std::string> environment;
  bool run_at_load = false;
  bool keep_alive = false;
  bool running = false;
  long pid = 0;
  std::optional<int> last_exit_code;
  int runs = 0;
  FakeJobRun behaviour;
  int prints_left = -1;   // of behaviour.running_prints
  int unload_prints = 0;  // a booted-out job still shown for this many prints (-1: forever)
  bool unloading = false;
};

class FakeLaunchd {
 public:
  explicit FakeLaunchd(uid_t uid) : uid_(uid) {}

  LaunchdRun Run(std::string_view program, const std::vector<std::string>& args);

  // ---- what tests set ----
  // Behaviours of the next started processes, in order; later ones run.
  std::deque<FakeJobRun> next_runs;
  std::map<std::string, FakeLaunchdFailure> failures;
  // Prints that still show a job after its bootout (-1: it never goes).
  int bootout_lingers = 0;
  // Prints the job without its "state = ..." line.
  bool omit_state = false;

  // ---- what tests read ----
  const FakeLaunchdJob* Job(std::string_view label) const;
  FakeLaunchdJob* MutableJob(std::string_view label);
  // The verbs of the launchctl calls so far ("print", "bootstrap", ...) and
  // "lint" for plutil.
  std::vector<std::string> Verbs() const;
  // The verbs other than "print": the changes asked of launchd.
  std::vector<std::string> Changes() const;
  void ClearCalls() { calls_.clear(); }
  const std::vector<std::vector<std::string>>& Calls() const { return calls_; }
  const std::vector<std::string>& Opened() const { return opened_; }
  long Starts() const { return starts_; }

 private:
  LaunchdRun launchctl(const std::vector<std::string>& args);
  LaunchdRun print(const std::string& label);
  LaunchdRun bootstrap(const std::string& domain, const std::string& path);
  LaunchdRun bootout(const std::string& label);
  LaunchdRun kickstart(const std::string& label, bool kill);
  LaunchdRun lint(const std::string& path);
  void start(FakeLaunchdJob& job);
  std::optional<LaunchdRun> injectedFailure(const std::string& verb);
  // The label of "gui/<uid>/<label>", or nullopt for another domain.
  std::optional<std::string> labelOf(const std::string& target) const;
  std::string domain() const { return "gui/" + std::to_string(uid_); }

  uid_t uid_;
  std::map<std::string, FakeLaunchdJob> jobs_;
  std::vector<std::vector<std::string>> calls_;
  std::vector<std::string> opened_;
  long starts_ = 0;
};

}  // namespace strovia::fakes
