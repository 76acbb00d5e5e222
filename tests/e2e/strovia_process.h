// Runs the built strovia binary as a child process with a chosen
// environment, feeding its standard input and collecting its output.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/files_testing.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace strovia::e2e {

// The exit status (-1 when the process did not exit normally), both outputs
// and the peak resident memory.
using Result = testsupport::ProcessResult;

// A temporary directory (symbolic links resolved), removed afterwards.
using testsupport::TempDir;

// The environment of every run: the test's PATH and sanitizer settings, a
// private HOME, and whatever the test adds. Nothing else leaks in, so the
// developer's own STROVIA_* settings never reach the binary.
class Env {
 public:
  explicit Env(const std::string& home) {
    for (const char* keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = ::getenv(keep)) vars_[keep] = v;
    }
    vars_["HOME"] = home;
  }
  Env& Set(const std::string& name, const std::string& value) {
    vars_[name] = value;
    return *this;
  }
  Env& Unset(const std::string& name) {
    vars_.erase(name);
    return *this;
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : vars_) out.push_back(k + "=" + v);
    return out;
  }

 private:
  std::map<std::string, std::string> vars_;
};

// A started strovia process (or another program) whose standard input
// stays open until CloseInput (or Wait) is called; killed if the test lets
// it go still running.
class Process : public testsupport::ChildProcess {
 public:
  Process(const std::vector<std::string>& args, const Env& env, const std::string& cwd = "")
      : Process(STROVIA_BINARY, args, env, cwd) {}
  // Another program, such as a script that drives strovia itself.
  Process(const std::string& program, const std::vector<std::string>& args, const Env& env,
          const std::string& cwd = "")
      : ChildProcess(program, args, {.env = env.Entries(), .cwd = cwd, .share_stderr = false}) {}
};

inline Result RunStrovia(const std::vector<std::string>& args, const Env& env,
                         const std::string& cwd = "") {
  Process p(args, env, cwd);
  return p.Wait();
}

inline Result RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const Env& env, const std::string& cwd = "") {
  Process p(program, args, env, cwd);
  return p.Wait();
}

using base::testing::SharedFlockHeld;

}  // namespace strovia::e2e
