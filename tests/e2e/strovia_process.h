// Runs the built strovia binary as a child process with a chosen
// environment, feeding its standard input and collecting its output.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/internal/clibase/cli_testing.h"
#include "core/base/files.h"
#include "core/base/files_testing.h"

extern char** environ;

namespace strovia::e2e {

struct Result {
  int status = -1;  // the exit status, or -1 when the process did not exit normally
  std::string out, err;
  int64_t max_rss_kib = 0;  // the process's peak resident memory
};

// A temporary directory (symbolic links resolved), removed afterwards.
using clibase::testing::TempDir;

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

// A started strovia process whose standard input stays open until
// CloseInput (or Wait) is called.
class Process {
 public:
  Process(const std::vector<std::string>& args, const Env& env, const std::string& cwd = "")
      : Process(STROVIA_BINARY, args, env, cwd) {}
  // Another program, such as a script that drives strovia itself.
  Process(const std::string& program, const std::vector<std::string>& args, const Env& env,
          const std::string& cwd = "") {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = env.Entries();
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      ADD_FAILURE() << "posix_spawn " << program;
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)Wait();
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Write(const std::string& text) { (void)!::write(in_, text.data(), text.size()); }
  // Sends a signal to the running process.
  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  void CloseInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // Closes standard input, reads both outputs to their end and reaps.
  Result Wait() {
    CloseInput();
    Result r;
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open = 2;
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<size_t>(n));
        } else {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open;
        }
      }
    }
    int status = 0;
    struct rusage usage {};
    if (pid_ > 0 && ::wait4(pid_, &status, 0, &usage) == pid_) {
      r.max_rss_kib = usage.ru_maxrss;
      if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    }
    pid_ = -1;
    return r;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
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
