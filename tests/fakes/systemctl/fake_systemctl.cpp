/*
 * Imitates "systemctl --user" for a single unit, and a desktop opener, with a text file as the
 * memory that lasts from one run to the next. A run takes the lock, loads the state, notes its
 * arguments, changes the state and saves it before the lock goes. Starting the unit either just
 * sets the state to report or, in exec mode, launches the unit's real command under a forked
 * monitor. The monitor outlives the run and later takes the same lock to write down how the
 * command ended, so the state can change between two runs.
 */
#include "tests/fakes/systemctl/fake_systemctl.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/fakes/systemctl/unit_reader.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace strovia::fakes {

namespace {

// ---- the state file: one record per line, tab-separated escaped fields ----

std::string escape(const std::string& s) {
  // Once escaped, a raw tab can only separate fields and a raw newline can only end a record. The
  // backslash is escaped too, so that text holding a literal backslash and "t" does not come back
  // as a tab.
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::vector<std::string> splitRecord(const std::string& line) {
  // Starts with one empty field, so even an empty line yields a field and the loader may read f[0]
  // unchecked. A line ending in a tab yields a last empty field, which keeps a call with one empty
  // argument distinct from a call with none.
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\t') {
      fields.emplace_back();
    } else if (c == '\\' && i + 1 < line.size()) {
      const char e = line[++i];
      fields.back() += e == 't' ? '\t' : e == 'n' ? '\n' : e;
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

void record(std::ostream& out, std::initializer_list<std::string> head,
            const std::vector<std::string>& rest = {}) {
  bool first = true;
  for (const std::string& f : head) {
    out << (first ? "" : "\t") << escape(f);
    first = false;
  }
  for (const std::string& f : rest) out << "\t" << escape(f);
  out << "\n";
}

// Text that does not start with a number gives 0.
int64_t number(const std::string& s) { return std::strtoll(s.c_str(), nullptr, 10); }

}  // namespace

std::optional<FakeSystemctlState> LoadFakeSystemctlState(const std::string& path) {
  std::ifstream in(path);
  // A file that cannot be opened is the one failure reported. Unknown keys and records short of a
  // needed field are skipped, and absent keys leave the struct's defaults.
  if (!in) return std::nullopt;
  FakeSystemctlState s;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f = splitRecord(line);
    const std::string key = f[0];
    const std::string v = f.size() > 1 ? f[1] : "";
    // Everything after the key, for records that hold a whole argument list; begin() + 1 is valid
    // because there is at least one field.
    const std::vector<std::string> rest(f.begin() + 1, f.end());
    if (key == "unitDir")
      s.UnitDir = v;
    else if (key == "exec")
      s.Exec = v == "1";
    else if (key == "failure" && f.size() > 2)
      s.Failures[v] = f[2];
    else if (key == "failTimes" && f.size() > 2)
      s.FailTimes[v] = number(f[2]);
    else if (key == "startBehaviour")
      s.StartBehaviour = v;
    else if (key == "loaded")
      s.Loaded = v == "1";
    else if (key == "loadedUnit")
      s.LoadedUnit = v;
    else if (key == "enabled")
      s.Enabled = v == "1";
    else if (key == "activeState")
      s.ActiveState = v;
    else if (key == "subState")
      s.SubState = v;
    else if (key == "mainPID")
      s.MainPID = number(v);
    else if (key == "execMainStatus")
      s.ExecMainStatus = number(v);
    else if (key == "starts")
      s.Starts = number(v);
    else if (key == "call")
      s.Calls.push_back(rest);
    else if (key == "lastExecStart")
      s.LastExecStart = rest;
    else if (key == "lastEnv" && f.size() > 2)
      s.LastEnvironment[v] = f[2];
    else if (key == "lastProblem")
      s.LastProblems.push_back(v);
    else if (key == "opened")
      s.Opened.push_back(rest);
  }
  return s;
}

// Takes no lock itself: callers in this file hold a StateLock from load to save, otherwise two
// writers would share the one temporary name and could lose each other's changes.
bool SaveFakeSystemctlState(const std::string& path, const FakeSystemctlState& s) {
  std::ostringstream out;
  auto flag = [](bool b) { return std::string(b ? "1" : "0"); };
  record(out, {"unitDir", s.UnitDir});
  record(out, {"exec", flag(s.Exec)});
  for (const auto& [verb, text] : s.Failures) record(out, {"failure", verb, text});
  for (const auto& [verb, n] : s.FailTimes) record(out, {"failTimes", verb, std::to_string(n)});
  record(out, {"startBehaviour", s.StartBehaviour});
  record(out, {"loaded", flag(s.Loaded)});
  record(out, {"loadedUnit", s.LoadedUnit});
  record(out, {"enabled", flag(s.Enabled)});
  record(out, {"activeState", s.ActiveState});
  record(out, {"subState", s.SubState});
  record(out, {"mainPID", std::to_string(s.MainPID)});
  record(out, {"execMainStatus", std::to_string(s.ExecMainStatus)});
  record(out, {"starts", std::to_string(s.Starts)});
  for (const auto& call : s.Calls) record(out, {"call"}, call);
  if (!s.LastExecStart.empty()) record(out, {"lastExecStart"}, s.LastExecStart);
  for (const auto& [k, v] : s.LastEnvironment) record(out, {"lastEnv", k, v});
  for (const auto& p : s.LastProblems) record(out, {"lastProblem", p});
  for (const auto& o : s.Opened) record(out, {"opened"}, o);
  // Written beside the target and renamed over it, so a reader finds either the old state or the
  // complete new one, and a failed write leaves the old one in place.
  const std::string tmp = path + ".tmp";
  {
    std::ofstream file(tmp, std::ios::trunc);
    file << out.str();
    // The stream keeps an earlier open or write error, so this one test covers those as well as
    // the flush.
    if (!file.flush()) return false;
  }
  return ::rename(tmp.c_str(), path.c_str()) == 0;
}

namespace {

const std::string kUnit = kFakeUnitName;

// Exclusive lock around a load, change and save of the state. It sits on a separate ".lock" file
// because each save replaces the state file by rename, and a lock on the replaced file would not
// hold off a process opening the new one.
class StateLock {
 public:
  explicit StateLock(const std::string& state_path)
      : fd_(::open((state_path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) {
      // A signal can interrupt the wait for the lock, so it is taken up again.
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~StateLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::string unitPath(const FakeSystemctlState& s) { return s.UnitDir + "/" + kUnit; }

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

FakeRun fail(std::string output, int code = 1) { return {std::move(output) + "\n", code}; }

bool alive(int64_t pid) {
  // Signal 0 only probes, and EPERM means the process exists but belongs to someone else. An ended
  // process still counts as alive until it is reaped. The pid > 0 test matters because kill()
  // treats 0 and negative numbers as process groups.
  return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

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
  // Waits up to 200 × 50 ms, about 10 seconds. The caller holds the state lock meanwhile, which
  // works because the monitor reaps the command before it asks for that lock.
  for (int i = 0; i < 200 && alive(pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (alive(pid)) {
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    for (int i = 0; i < 100 && alive(pid); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Starts the command detached, as the user manager would: a monitor process
// in its own session runs it with standard streams on /dev/null and the
// unit's environment, waits for it, and records how it ended unless the unit
// moved on meanwhile. Returns the command's process id, or -1.
int64_t spawnDetached(const std::string& state_path, const UnitReading& unit, int lock_fd) {
  int report[2];
  // The pipe brings the command's process id back: the command is the monitor's child, not the
  // caller's, so fork() here does not reveal it.
  if (::pipe2(report, O_CLOEXEC) != 0) return -1;
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string name(entry.substr(0, entry.find('=')));
    // Inherited variables that the unit also sets are left out, so the unit's value wins and no
    // name appears twice.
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
    // execve() needs arrays of pointers ending in null; they point into argv_text and env_text,
    // which must stay unchanged until then.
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
    // Shell convention for a death by signal: SIGTERM (15) gives 143 and SIGKILL (9) gives 137. An
    // execve() that fails shows up as 127.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Blocks until the run that started the command has saved its state, so even a command that
    // ends at once finds its process id recorded.
    StateLock lock(state_path);
    // After a stop MainPID is 0, and after a restart it is another process; in both cases this
    // ending is old news and must not overwrite the newer state.
    if (auto state = LoadFakeSystemctlState(state_path); state && state->MainPID == child) {
      setState(*state, code == 0 ? "inactive" : "failed", code == 0 ? "dead" : "failed", 0);
      state->ExecMainStatus = code;
      (void)SaveFakeSystemctlState(state_path, *state);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t child = -1;
  // If the monitor dies before it writes, the read meets end of file, because the caller has
  // closed its own write end, and the result is -1.
  if (::read(report[0], &child, sizeof child) != sizeof child) child = -1;
  ::close(report[0]);
  return child;
}

bool unitFileExists(const FakeSystemctlState& s) {
  return ::access(unitPath(s).c_str(), F_OK) == 0;
}

// Loads the unit from disk when the manager has not seen it yet (as systemd
// loads units on demand); false when there is no unit file.
bool ensureLoaded(FakeSystemctlState& s) {
  // A loaded unit keeps the text it was loaded with: later edits to the file go unseen until
  // daemon-reload.
  if (s.Loaded) return true;
  auto text = readFile(unitPath(s));
  if (!text) return false;
  s.Loaded = true;
  s.LoadedUnit = std::move(*text);
  return true;
}

void stopUnit(FakeSystemctlState& s) {
  // Outside exec mode MainPID is a made-up number that could belong to an unrelated process, so
  // nothing is signalled.
  if (s.Exec) endProcess(s.MainPID);
  setState(s, "inactive", "dead", 0);
}

FakeRun startUnit(FakeSystemctlState& s, const std::string& state_path, int lock_fd,
                  std::string_view verb) {
  if (!ensureLoaded(s)) {
    return fail("Failed to " + std::string(verb) + " " + kUnit + ": Unit " + kUnit + " not found.",
                5);
  }
  // Stopping first makes the state inactive, so a restart gets past the next check, where a plain
  // start of an active unit succeeds without counting as a start.
  if (verb == "restart") stopUnit(s);
  if (s.ActiveState == "active") return {};
  const UnitReading unit = ReadUnit(s.LoadedUnit);
  // What the unit asked for is recorded before its problems are judged, so tests can inspect a
  // refused start too, and it counts in Starts.
  s.LastExecStart = unit.ExecStart;
  s.LastEnvironment = unit.Environment;
  s.LastProblems = unit.Problems;
  ++s.Starts;
  if (!unit.Problems.empty()) {
    return fail("Failed to " + std::string(verb) + " " + kUnit + ": Unit " + kUnit +
                " has a bad unit file setting.");
  }
  s.ExecMainStatus = 0;
  if (s.StartBehaviour == kNeverActive) {
    setState(s, "inactive", "dead", 0);
  } else if (s.StartBehaviour == kActivatingForever) {
    setState(s, "activating", "start", 0);
  } else if (s.StartBehaviour.starts_with("exit:")) {
    // "exit:3" leaves the unit failed with ExecMainStatus 3, yet the start itself reports no
    // error; the failure shows only through "show".
    setState(s, "failed", "failed", 0);
    s.ExecMainStatus = number(s.StartBehaviour.substr(5));
  } else if (s.Exec) {
    const int64_t pid = spawnDetached(state_path, unit, lock_fd);
    if (pid <= 0) return fail("Failed to " + std::string(verb) + " " + kUnit + ": could not spawn");
    setState(s, "active", "running", pid);
  } else {
    // Starts has already been raised, so the first start reports 40001 and the next 40002, which
    // lets a restart be told from an unchanged process.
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
    // Output follows the order of the arguments, and other arguments are ignored. The prefix is 11
    // characters long; a property not in the table prints as "Name=" with an empty value.
    if (!a.starts_with("--property=")) continue;
    const std::string key = a.substr(11);
    auto it = values.find(key);
    out += key + "=" + (it == values.end() ? "" : it->second) + "\n";
  }
  return out;
}

FakeRun dispatch(FakeSystemctlState& s, const std::string& state_path, int lock_fd,
                 const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "--user")
    return fail("fake systemctl: only the user manager is supported");
  if (args.size() < 2) return fail("fake systemctl: a verb is required");
  const std::string& verb = args[1];
  // Planned failures come before the other checks on the verb, with an entry for the verb itself
  // ahead of the catch-all "*".
  for (const std::string& key : {verb, std::string("*")}) {
    auto it = s.Failures.find(key);
    if (it == s.Failures.end()) continue;
    FakeRun failed = fail(it->second);
    // With a count of 2, the first call lowers it to 1 and the second to 0, which removes the
    // failure, so the third goes through. Without a count the failure stays. The reply was built
    // beforehand because the erase destroys its text.
    if (auto times = s.FailTimes.find(key); times != s.FailTimes.end() && --times->second <= 0) {
      s.FailTimes.erase(times);
      s.Failures.erase(it);
    }
    return failed;
  }
  const bool names_unit = args.size() > 2 && args[2] == kUnit;
  // Handled before the unit name is required, since it takes none. It refreshes the loaded text,
  // or forgets it when the file is gone, and leaves a running unit's state alone.
  if (verb == "daemon-reload") {
    auto text = readFile(unitPath(s));
    s.Loaded = text.has_value();
    s.LoadedUnit = text ? *text : "";
    return {};
  }
  if (!names_unit) return fail("fake systemctl: unexpected arguments");
  if (verb == "show") return {show(s, args), 0};
  if (verb == "enable" || verb == "disable") {
    if (!unitFileExists(s))
      return fail("Failed to " + verb + " unit: Unit file " + kUnit + " does not exist.");
    s.Enabled = verb == "enable";
    return {};
  }
  if (verb == "start" || verb == "restart") return startUnit(s, state_path, lock_fd, verb);
  if (verb == "stop") {
    // A unit that was never loaded but has a file can be stopped: that succeeds and leaves it
    // inactive.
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
  if (!state) return fail("fake systemctl: cannot read " + state_path, 99);
  // Noted before dispatch, so refused calls are in the record as well; the save below likewise
  // happens whatever the outcome, which keeps failure countdowns moving.
  state->Calls.push_back(args);
  FakeRun run = dispatch(*state, state_path, lock.fd(), args);
  if (!SaveFakeSystemctlState(state_path, *state))
    return fail("fake systemctl: cannot save " + state_path, 99);
  return run;
}

FakeRun RunFakeOpener(const std::string& state_path, const std::vector<std::string>& args) {
  StateLock lock(state_path);
  auto state = LoadFakeSystemctlState(state_path);
  if (!state) return fail("fake xdg-open: cannot read " + state_path, 99);
  // Nothing is opened: the arguments are only kept for a test to look at.
  state->Opened.push_back(args);
  if (!SaveFakeSystemctlState(state_path, *state))
    return fail("fake xdg-open: cannot save " + state_path, 99);
  return {};
}

}  // namespace strovia::fakes
