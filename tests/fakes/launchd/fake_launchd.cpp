/*
 * Run records a call and then picks the handler by program path: launchctl, lint, or the list of
 * opened paths. launchctl gives an injected failure precedence over the verb's handler, which
 * reads or changes the job table. Jobs have no clock: print itself counts a running job down to
 * its exit and a booted-out job down to its removal. bootstrap and kickstart share start, which
 * takes the next behaviour from next_runs.
 */
#include "tests/fakes/launchd/fake_launchd.h"

#include <fstream>
#include <sstream>

#include "tests/fakes/launchd/plist_reader.h"

namespace strovia::fakes {

namespace {

LaunchdRun failed(std::string output, int code) { return {std::move(output) + "\n", code}; }

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

LaunchdRun notFound(const std::string& label) {
  return failed("Could not find service \"" + label + "\" in domain for port", 113);
}

}  // namespace

LaunchdRun FakeLaunchd::Run(std::string_view program, const std::vector<std::string>& args) {
  std::vector<std::string> call{std::string(program)};
  call.insert(call.end(), args.begin(), args.end());
  // Recorded before any check, so failing calls and unknown programs also appear in Calls().
  calls_.push_back(call);
  if (program == "/bin/launchctl") return launchctl(args);
  if (program == "/usr/bin/plutil") {
    if (args.size() != 2 || args[0] != "-lint") return failed("usage: plutil -lint file", 1);
    // Comes after the argument check, so a malformed plutil call does not use up an injected
    // failure; launchctl tests its injected failures before most argument checks.
    if (auto f = injectedFailure("lint")) return *f;
    return lint(args[1]);
  }
  if (program == "/usr/bin/open") {
    if (args.size() != 1)
      return failed("Usage: open [-e] [-t] [-f] [-W] [-R] [-n] [-g] [-h] [-s <partial SDK name>]",
                    1);
    opened_.push_back(args[0]);
    return {};
  }
  return failed("fake launchd: unexpected program " + std::string(program), 127);
}

std::optional<LaunchdRun> FakeLaunchd::injectedFailure(const std::string& verb) {
  auto it = failures.find(verb);
  if (it == failures.end()) return std::nullopt;
  // Built before the countdown, because erase destroys the entry it reads. With times 2 the first
  // call leaves 1, the second reaches 0 and erases the entry, and the third behaves normally.
  // Values of 0 or below are not counted down, so that failure stays.
  LaunchdRun run = failed(it->second.output, it->second.exit_code);
  if (it->second.times > 0 && --it->second.times == 0) failures.erase(it);
  return run;
}

std::optional<std::string> FakeLaunchd::labelOf(const std::string& target) const {
  const std::string prefix = domain() + "/";
  // For uid 501, "gui/501/a.b" yields "a.b", while "gui/501/" and "gui/502/a.b" yield nullopt.
  if (!target.starts_with(prefix) || target.size() == prefix.size()) return std::nullopt;
  return target.substr(prefix.size());
}

LaunchdRun FakeLaunchd::launchctl(const std::vector<std::string>& args) {
  if (args.empty()) return failed("Usage: launchctl <subcommand> ... | help [subcommand]", 64);
  const std::string& verb = args[0];
  if (auto f = injectedFailure(verb)) return *f;
  if (verb == "bootstrap") {
    if (args.size() != 3)
      return failed("Usage: launchctl bootstrap <domain-target> [service-path...]", 64);
    return bootstrap(args[1], args[2]);
  }
  const bool kill = verb == "kickstart" && args.size() == 3 && args[1] == "-k";
  // The count includes the verb: three for kickstart with -k, two otherwise. A three-argument
  // kickstart without -k in the middle is therefore rejected.
  const size_t want = verb == "kickstart" && kill ? 3 : 2;
  if ((verb != "print" && verb != "bootout" && verb != "kickstart") || args.size() != want) {
    return failed("Unrecognized subcommand or arguments: " + verb, 64);
  }
  auto label = labelOf(args.back());
  if (!label) return failed("Could not find domain for " + args.back(), 113);
  if (verb == "print") return print(*label);
  if (verb == "bootout") return bootout(*label);
  return kickstart(*label, kill);
}

LaunchdRun FakeLaunchd::print(const std::string& label) {
  auto it = jobs_.find(label);
  if (it == jobs_.end()) return notFound(label);
  FakeLaunchdJob& job = it->second;
  if (job.unloading) {
    // With unload_prints at 2, two prints still show the job and the third erases it and reports
    // it missing. A value of -1 passes both tests unchanged, so the job stays listed.
    if (job.unload_prints == 0) {
      jobs_.erase(it);
      return notFound(label);
    }
    if (job.unload_prints > 0) --job.unload_prints;
  } else if (job.running && job.prints_left >= 0) {
    // The exit shows on the print after the last running one: with prints_left at 1, this print
    // still says running and leaves 0, and the next says not running and carries the exit code.
    if (job.prints_left == 0) {
      job.running = false;
      job.pid = 0;
      job.last_exit_code = job.behaviour.exit_code;
    } else {
      --job.prints_left;
    }
  }

  std::ostringstream out;
  out << domain() << "/" << label << " = {\n"
      << "\tactive count = " << (job.running ? 1 : 0) << "\n"
      << "\tpath = " << job.plist_path << "\n"
      << "\ttype = LaunchAgent\n";
  // Only the state line goes; the active count and pid lines still tell whether the job runs.
  if (!omit_state) out << "\tstate = " << (job.running ? "running" : "not running") << "\n";
  out << "\n\tprogram = " << (job.program_arguments.empty() ? "" : job.program_arguments[0]) << "\n"
      << "\targuments = {\n";
  for (const std::string& a : job.program_arguments) out << "\t\t" << a << "\n";
  out << "\t}\n\n\tenvironment = {\n";
  for (const auto& [k, v] : job.environment) out << "\t\t" << k << " => " << v << "\n";
  out << "\t\tXPC_SERVICE_NAME => " << label << "\n\t}\n\n"
      << "\tdomain = " << domain() << " [100005]\n"
      << "\tminimum runtime = 5\n"
      << "\texit timeout = 5\n"
      << "\truns = " << job.runs << "\n";
  if (job.running) out << "\tpid = " << job.pid << "\n";
  out << "\timmediate reason = speculative\n"
      << "\tforks = 0\n"
      << "\texecs = " << job.runs << "\n"
      << "\tlast exit code = "
      << (job.last_exit_code ? std::to_string(*job.last_exit_code) : std::string("(never exited)"))
      << "\n\n"
      << "\tspawn type = daemon (3)\n"
      << "\tproperties = " << (job.keep_alive ? "keepalive | " : "")
      << (job.run_at_load ? "runatload | " : "") << "inferred program\n"
      << "}\n";
  return {out.str(), 0};
}

LaunchdRun FakeLaunchd::bootstrap(const std::string& target_domain, const std::string& path) {
  if (target_domain != domain())
    return failed("Bootstrap failed: 125: Domain does not support specified action", 125);
  auto text = readFile(path);
  if (!text) return failed("Bootstrap failed: 2: No such file or directory", 2);
  const PlistReading plist = ReadPlist(*text);
  const PlistDict* dict = plist.ok ? plist.root.Dict() : nullptr;
  // A parse fault, a root that is not a dictionary and a missing or non-string Label all end in
  // the same error. dict points into plist, which must stay alive while entries are copied below.
  if (dict == nullptr || !dict->contains("Label") || dict->at("Label").String() == nullptr) {
    return failed("Bootstrap failed: 5: Input/output error", 5);
  }
  const std::string label = *dict->at("Label").String();
  if (auto it = jobs_.find(label); it != jobs_.end()) {
    // Only a job that is not unloading blocks its label. A lingering one is dropped, and its
    // replacement begins with no runs and no exit code.
    if (!it->second.unloading) return failed("Bootstrap failed: 5: Input/output error", 5);
    jobs_.erase(it);  // launchd finished unloading it meanwhile
  }
  FakeLaunchdJob job;
  job.label = label;
  job.plist_path = path;
  // A missing key or a value of another type counts as false, so a KeepAlive dictionary leaves
  // keep_alive false.
  auto flag = [&](const char* key) {
    auto it = dict->find(key);
    return it != dict->end() && it->second.Bool() != nullptr && *it->second.Bool();
  };
  job.run_at_load = flag("RunAtLoad");
  job.keep_alive = flag("KeepAlive");
  if (auto it = dict->find("ProgramArguments");
      it != dict->end() && it->second.Array() != nullptr) {
    for (const PlistValue& v : *it->second.Array()) {
      if (v.String() != nullptr) job.program_arguments.push_back(*v.String());
    }
  }
  if (auto it = dict->find("EnvironmentVariables");
      it != dict->end() && it->second.Dict() != nullptr) {
    for (const auto& [k, v] : *it->second.Dict()) {
      if (v.String() != nullptr) job.environment[k] = *v.String();
    }
  }
  // The job is stored first so that start changes the table's entry and not the moved-from local.
  FakeLaunchdJob& loaded = jobs_[label] = std::move(job);
  if (loaded.run_at_load) start(loaded);
  return {};
}

LaunchdRun FakeLaunchd::bootout(const std::string& label) {
  auto it = jobs_.find(label);
  if (it == jobs_.end() || it->second.unloading)
    return failed("Boot-out failed: 3: No such process", 3);
  // Without lingering the entry goes at once. Otherwise the job is stopped but kept for print,
  // while Job, kickstart and a second bootout already treat it as gone.
  if (bootout_lingers == 0) {
    jobs_.erase(it);
    return {};
  }
  FakeLaunchdJob& job = it->second;
  job.running = false;
  job.pid = 0;
  job.unloading = true;
  job.unload_prints = bootout_lingers;
  return {};
}

LaunchdRun FakeLaunchd::kickstart(const std::string& label, bool kill) {
  auto it = jobs_.find(label);
  if (it == jobs_.end() || it->second.unloading) return notFound(label);
  FakeLaunchdJob& job = it->second;
  // Leaves the process alone: no start is counted and next_runs keeps its front entry.
  if (job.running && !kill) return {};
  if (job.running) job.last_exit_code = 0;  // SIGKILL'd by -k; launchd shows no failure for it
  start(job);
  return {};
}

void FakeLaunchd::start(FakeLaunchdJob& job) {
  // Resets what the previous run used, so an empty queue means a process that runs until stopped.
  job.behaviour = FakeJobRun{};
  if (!next_runs.empty()) {
    job.behaviour = next_runs.front();
    next_runs.pop_front();
  }
  ++starts_;
  ++job.runs;
  job.prints_left = job.behaviour.running_prints;
  // Stands for two runs in one call: runs goes from 0 to 2 while starts_ rises by one. The
  // countdown is switched off, so running_prints has no effect here.
  if (job.behaviour.relaunched_after_exit) {
    ++job.runs;
    job.last_exit_code = job.behaviour.exit_code;
    job.prints_left = -1;
  }
  // An immediate exit gets no pid, though it has already been counted in runs and starts_.
  if (job.prints_left == 0) {
    job.running = false;
    job.pid = 0;
    job.last_exit_code = job.behaviour.exit_code;
    return;
  }
  job.running = true;
  // Derived from the start counter, so the first start gets 50001 and a restarted job shows a
  // different pid.
  job.pid = 50000 + starts_;
}

LaunchdRun FakeLaunchd::lint(const std::string& path) {
  auto text = readFile(path);
  if (!text)
    return failed(path + ": file does not exist or is not readable or is not a regular file", 1);
  const PlistReading plist = ReadPlist(*text);
  if (!plist.ok) return failed(path + ": " + plist.error, 1);
  return {path + ": OK\n", 0};
}

const FakeLaunchdJob* FakeLaunchd::Job(std::string_view label) const {
  auto it = jobs_.find(std::string(label));
  if (it == jobs_.end() || it->second.unloading) return nullptr;
  return &it->second;
}

// Unlike Job, this also returns a job that is still unloading. The pointer is valid until that
// entry is erased, which a print or bootout can do.
FakeLaunchdJob* FakeLaunchd::MutableJob(std::string_view label) {
  auto it = jobs_.find(std::string(label));
  return it == jobs_.end() ? nullptr : &it->second;
}

std::vector<std::string> FakeLaunchd::Verbs() const {
  std::vector<std::string> out;
  for (const auto& call : calls_) {
    // call[0] exists because Run puts the program first. A launchctl call without arguments gives
    // an empty verb, and unknown programs give none.
    if (call[0] == "/bin/launchctl") out.push_back(call.size() > 1 ? call[1] : "");
    if (call[0] == "/usr/bin/plutil") out.push_back("lint");
    if (call[0] == "/usr/bin/open") out.push_back("open");
  }
  return out;
}

std::vector<std::string> FakeLaunchd::Changes() const {
  std::vector<std::string> out;
  for (const std::string& v : Verbs()) {
    // Drops print alone, so "lint" and "open" remain among the changes.
    if (v != "print") out.push_back(v);
  }
  return out;
}

}  // namespace strovia::fakes
