// A stand-in for `systemctl --user` (and for the desktop opener
// `xdg-open`) that keeps the user manager's view of one unit,
// strovia-daemon.service, in a JSON state file and answers the way systemd
// does: show, daemon-reload, enable, disable, start, restart and stop. The
// unit is read from its file with systemd's own rules (unit_reader.h); in
// exec mode start really runs the unit's command line, detached, with the
// unit's environment, and stop ends it with SIGTERM.
//
// Tests make it fail on demand: a failure text per verb (or "*" for every
// verb), for every call or a number of calls, and start behaviours that never reach the running
// state, stay activating, or exit with a status.
//
// Every call takes an exclusive lock on "<state>.lock", so concurrent calls
// (and the exec-mode monitor recording an exit) see each other's changes.
// Self-contained (no project library): its executable is built without the
// sanitizers so that each of its many calls starts fast.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace strovia::fakes {

// The environment variable that names the state file.
inline constexpr char kFakeSystemctlStateVar[] = "FAKE_SYSTEMCTL_STATE";
inline constexpr char kFakeUnitName[] = "strovia-daemon.service";

// What systemd says for the failures tests ask for.
inline constexpr char kBusFailure[] = "Failed to connect to bus: No medium found";
inline constexpr char kUnitNotFound[] = "Unit strovia-daemon.service could not be found.";
inline constexpr char kStartJobFailed[] =
    "Job for strovia-daemon.service failed because the control process exited with error code.\n"
    "See \"systemctl --user status strovia-daemon.service\" and \"journalctl --user -xeu "
    "strovia-daemon.service\" for details.";

// Start behaviours.
inline constexpr char kNeverActive[] = "never-active";
inline constexpr char kActivatingForever[] = "activating";
// "exit:<n>": the process ends at once with status n and the unit is failed.

struct FakeSystemctlState {
  std::string UnitDir;                          // where the unit file lives
  bool Exec = false;                            // start runs ExecStart for real
  std::map<std::string, std::string> Failures;  // verb or "*" -> output of a failed call (exit 1)
  std::map<std::string, int64_t> FailTimes;     // a failure that applies only this many times
  std::string StartBehaviour;
  // The user manager's view.
  bool Loaded = false;
  std::string LoadedUnit;  // the text read at the last daemon-reload (or first load)
  bool Enabled = false;
  std::string ActiveState = "inactive";
  std::string SubState = "dead";
  int64_t MainPID = 0;
  int64_t ExecMainStatus = 0;
  int64_t Starts = 0;
  // What happened.
  std::vector<std::vector<std::string>> Calls;  // every systemctl call's arguments
  std::vector<std::string> LastExecStart;       // the argument vector of the last start
  std::map<std::string, std::string> LastEnvironment;
  std::vector<std::string> LastProblems;
  std::vector<std::vector<std::string>> Opened;  // xdg-open calls
};

// The state file is text, one record per line; nullopt / false when it
// cannot be read or written.
std::optional<FakeSystemctlState> LoadFakeSystemctlState(const std::string& path);
bool SaveFakeSystemctlState(const std::string& path, const FakeSystemctlState& state);

struct FakeRun {
  std::string output;
  int exit_code = 0;
};

// One `systemctl` call with `args` (the words after the program name)
// against the state at `state_path`.
FakeRun RunFakeSystemctl(const std::string& state_path, const std::vector<std::string>& args);

// One `xdg-open` call: recorded, succeeds.
FakeRun RunFakeOpener(const std::string& state_path, const std::vector<std::string>& args);

}  // namespace strovia::fakes
