#include "tests/fakes/systemctl/fake_systemctl.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "core/base/files.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "tests/fakes/systemctl/unit_reader.h"

extern char** environ;

namespace strovia::fakes {

namespace fp = base::filepath;

base::Result<FakeSystemctlState> LoadFakeSystemctlState(const std::string& path) {
  const std::string text = TRY(base::ReadFile(path));
  FakeSystemctlState state;
  TRY(json::Unmarshal(text, state));
  return state;
}

base::Status SaveFakeSystemctlState(const std::string& path, const FakeSystemctlState& state) {
  const std::string text = TRY(json::MarshalIndent(state));
  return base::WriteFileAtomic(path, text + "\n", {.sync = false});
}

namespace {

const std::string kUnit = kFakeUnitName;

class StateLock {
 public:
  explicit StateLock(const std::string& state_path)
      : fd_(::open((state_path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_.valid()) {
      while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  int fd() const { return fd_.get(); }

 private:
  base::UniqueFd fd_;
};

FakeRun fail(std::string output, int code = 1) { return {std::move(output) + "\n", code}; }

bool alive(int64_t pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

void setState(FakeSystemctlState& s, const char* active, const char* sub, int64_t pid) {
  s.ActiveState = active;
  s.SubState = sub;
  s.MainPID = pid;
}

// Ends a process started in exec mode: SIGTERM, then SIGKILL when it
// lingers. Its monitor reaps it.
void endProcess(int64_t pid) {
  if (!alive(pid)) return;
  ::kill(static_cast<pid_t>(pid), SIGTERM);
  for (int i = 0; i < 200 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (alive(pid)) {
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    for (int i = 0; i < 100 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Starts the command detached, as the user manager would: a monitor process
// in its own session runs it with standard streams on /dev/null and the
// unit's environment, waits for it, and records how it ended unless the unit
// moved on meanwhile. Returns the command's process id, or -1.
int64_t spawnDetached(const std::string& state_path, const UnitReading& unit, int lock_fd) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -1;
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string name(entry.substr(0, entry.find('=')));
    if (!unit.Environment.contains(name)) env_text.emplace_back(entry);
  }
  for (const auto& [k, v] : unit.Environment) env_text.push_back(k + "=" + v);
  std::vector<std::string> argv_text = unit.ExecStart;

  const pid_t monitor = ::fork();
  if (monitor < 0) return -1;
  if (monitor == 0) {
    ::close(lock_fd);  // the caller's lock must not outlive its call
    ::setsid();
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    ::dup2(report[1], 3);
    ::close_range(4, ~0U, 0);
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(3);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    (void)!::write(3, &child, sizeof child);
    ::close(3);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    StateLock lock(state_path);
    if (auto state = LoadFakeSystemctlState(state_path); state && state->MainPID == child) {
      setState(*state, code == 0 ? "inactive" : "failed", code == 0 ? "dead" : "failed", 0);
      state->ExecMainStatus = code;
      (void)SaveFakeSystemctlState(state_path, *state);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t child = -1;
  if (::read(report[0], &child, sizeof child) != sizeof child) child = -1;
  ::close(report[0]);
  return child;
}

bool unitFileExists(const FakeSystemctlState& s) {
  auto exists = base::Exists(fp::Join(s.UnitDir, kUnit));
  return exists && *exists;
}

// Loads the unit from disk when the manager has not seen it yet (as systemd
// loads units on demand); false when there is no unit file.
bool ensureLoaded(FakeSystemctlState& s) {
  if (s.Loaded) return true;
  auto text = base::ReadFile(fp::Join(s.UnitDir, kUnit));
  if (!text) return false;
  s.Loaded = true;
  s.LoadedUnit = std::move(*text);
  return true;
}

void stopUnit(FakeSystemctlState& s) {
  if (s.Exec) endProcess(s.MainPID);
  setState(s, "inactive", "dead", 0);
}

FakeRun startUnit(FakeSystemctlState& s, const std::string& state_path, int lock_fd, std::string_view verb) {
  if (!ensureLoaded(s)) {
    return fail("Failed to " + std::string(verb) + " " + kUnit + ": Unit " + kUnit + " not found.", 5);
  }
  if (verb == "restart") stopUnit(s);
  if (s.ActiveState == "active") return {};
  const UnitReading unit = ReadUnit(s.LoadedUnit);
  s.LastExecStart = unit.ExecStart;
  s.LastEnvironment = unit.Environment;
  s.LastProblems = unit.Problems;
  ++s.Starts;
  if (!unit.Problems.empty()) {
    return fail("Failed to " + std::string(verb) + " " + kUnit + ": Unit " + kUnit + " has a bad unit file setting.");
  }
  s.ExecMainStatus = 0;
  if (s.StartBehaviour == kNeverActive) {
    setState(s, "inactive", "dead", 0);
  } else if (s.StartBehaviour == kActivatingForever) {
    setState(s, "activating", "start", 0);
  } else if (s.StartBehaviour.starts_with("exit:")) {
    setState(s, "failed", "failed", 0);
    s.ExecMainStatus = base::ParseInt(std::string_view(s.StartBehaviour).substr(5)).value_or(1);
  } else if (s.Exec) {
    const int64_t pid = spawnDetached(state_path, unit, lock_fd);
    if (pid <= 0) return fail("Failed to " + std::string(verb) + " " + kUnit + ": could not spawn");
    setState(s, "active", "running", pid);
  } else {
    setState(s, "active", "running", 40000 + s.Starts);
  }
  return {};
}

std::string show(const FakeSystemctlState& s, const std::vector<std::string>& args) {
  const bool file = unitFileExists(s);
  const std::map<std::string, std::string> values = {
      {"LoadState", s.Loaded || file ? "loaded" : "not-found"},
      {"ActiveState", s.ActiveState},
      {"SubState", s.SubState},
      {"UnitFileState", file ? (s.Enabled ? "enabled" : "disabled") : ""},
      {"MainPID", std::to_string(s.MainPID)},
      {"ExecMainStatus", std::to_string(s.ExecMainStatus)},
  };
  std::string out;
  for (const std::string& a : args) {
    if (!a.starts_with("--property=")) continue;
    const std::string key = a.substr(11);
    auto it = values.find(key);
    out += key + "=" + (it == values.end() ? "" : it->second) + "\n";
  }
  return out;
}

FakeRun dispatch(FakeSystemctlState& s, const std::string& state_path, int lock_fd,
                 const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "--user") return fail("fake systemctl: only the user manager is supported");
  if (args.size() < 2) return fail("fake systemctl: a verb is required");
  const std::string& verb = args[1];
  for (const std::string& key : {verb, std::string("*")}) {
    if (auto it = s.Failures.find(key); it != s.Failures.end()) return fail(it->second);
  }
  const bool names_unit = args.size() > 2 && args[2] == kUnit;
  if (verb == "daemon-reload") {
    auto text = base::ReadFile(fp::Join(s.UnitDir, kUnit));
    s.Loaded = text.has_value();
    s.LoadedUnit = text ? *text : "";
    return {};
  }
  if (!names_unit) return fail("fake systemctl: unexpected arguments");
  if (verb == "show") return {show(s, args), 0};
  if (verb == "enable" || verb == "disable") {
    if (!unitFileExists(s)) return fail("Failed to " + verb + " unit: Unit file " + kUnit + " does not exist.");
    s.Enabled = verb == "enable";
    return {};
  }
  if (verb == "start" || verb == "restart") return startUnit(s, state_path, lock_fd, verb);
  if (verb == "stop") {
    if (!s.Loaded && !unitFileExists(s)) {
      return fail("Failed to stop " + kUnit + ": Unit " + kUnit + " not loaded.", 5);
    }
    stopUnit(s);
    return {};
  }
  return fail("Unknown command verb '" + verb + "'.");
}

}  // namespace

FakeRun RunFakeSystemctl(const std::string& state_path, const std::vector<std::string>& args) {
  StateLock lock(state_path);
  auto state = LoadFakeSystemctlState(state_path);
  if (!state) return fail("fake systemctl: " + state.error().message(), 99);
  state->Calls.push_back(args);
  FakeRun run = dispatch(*state, state_path, lock.fd(), args);
  if (auto st = SaveFakeSystemctlState(state_path, *state); !st) {
    return fail("fake systemctl: " + st.error().message(), 99);
  }
  return run;
}

FakeRun RunFakeOpener(const std::string& state_path, const std::vector<std::string>& args) {
  StateLock lock(state_path);
  auto state = LoadFakeSystemctlState(state_path);
  if (!state) return fail("fake xdg-open: " + state.error().message(), 99);
  state->Opened.push_back(args);
  if (auto st = SaveFakeSystemctlState(state_path, *state); !st) {
    return fail("fake xdg-open: " + st.error().message(), 99);
  }
  return {};
}

}  // namespace strovia::fakes
