/*
 * Spawns a program with pipes on its standard streams and gathers its output, exit status and peak
 * memory. The constructor keeps the parent's pipe ends in in_, out_ and err_, where -1 means
 * closed. Wait and Stop share one sequence: close the input, Drain the outputs, then Reap.
 * Draining comes first because a child blocked on a full pipe would not exit. Reaping sets pid_ to
 * -1, so a later Signal cannot hit a reused process id.
 */
#include "tests/support/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace strovia::testsupport {
namespace {

// The result points into `strings`, which must stay alive and unchanged while it is used; the
// closing null ends the list for exec.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const ChildOptions& options) {
  // err stays at -1 when standard error is shared, so err_ counts as closed and Drain skips it.
  int in[2], out[2], err[2] = {-1, -1};
  // Close-on-exec keeps the parent's ends out of the child, which would otherwise hold its own
  // input open and never see it end. The dup2 copies made below do not carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
      (!options.share_stderr && ::pipe2(err, O_CLOEXEC) != 0)) {
    ADD_FAILURE() << "pipe: " << ::strerror(errno);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (!options.share_stderr) posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv = Pointers(argv_s);
  std::vector<std::string> env_s = options.env.value_or(std::vector<std::string>{});
  std::vector<char*> envp = Pointers(env_s);
  // An unset env passes on this process's environment, while a set but empty one gives the child
  // no variables.
  char** child_env = options.env ? envp.data() : environ;

  const int spawned =
      posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), child_env);
  if (spawned != 0) {
    ADD_FAILURE() << "posix_spawn " << program << ": " << ::strerror(spawned);
    pid_ = -1;
  }
  // The child's ends are closed here too, because an output only reaches end of file once no
  // writer holds it.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (err[1] >= 0) ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
}

ChildProcess::~ChildProcess() {
  // Killing comes first, since Wait has no time limit.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    (void)Wait();
  }
  CloseFd(in_);
  CloseFd(out_);
  CloseFd(err_);
}

void ChildProcess::Write(std::string_view text) {
  if (in_ >= 0) (void)!::write(in_, text.data(), text.size());
}

void ChildProcess::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

void ChildProcess::CloseInput() { CloseFd(in_); }

std::string ChildProcess::ReadLine(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  while (out_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{.fd = out_, .events = POLLIN, .revents = 0};
    // Clamped to 0 because poll takes a negative timeout as no limit.
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    char c;
    // Reading one byte at a time leaves all that follows the newline in the pipe for the next
    // ReadLine or Drain.
    if (ready <= 0 || ::read(out_, &c, 1) != 1) break;
    if (c == '\n') break;
    line += c;
  }
  return line;
}

void ChildProcess::Drain(ProcessResult& r, Deadline deadline) {
  int* fds[2] = {&out_, &err_};
  std::string* sinks[2] = {&r.out, &r.err};
  while (out_ >= 0 || err_ >= 0) {
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      timeout = static_cast<int>(left.count());
    }
    pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};  // a closed one (-1) is skipped
    const int ready = ::poll(p, 2, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || p[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // End of file or a real error closes this output; an interrupted read is tried again on
        // the next round.
        CloseFd(*fds[i]);
      }
    }
  }
}

bool ChildProcess::Reap(ProcessResult& r, Deadline deadline) {
  while (pid_ > 0) {
    int status = 0;
    struct rusage usage {};
    // With a deadline the call returns 0 at once while the child runs, and the loop asks again
    // every 5 ms; without one it blocks.
    const pid_t got = ::wait4(pid_, &status, deadline ? WNOHANG : 0, &usage);
    if (got == pid_) {
      r.max_rss_kib = usage.ru_maxrss;
      if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
      pid_ = -1;
      return true;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {  // not a child of ours any more: nothing to wait for
      pid_ = -1;
      return true;
    }
    // Reached only when wait4 returned 0, which takes WNOHANG, so the deadline is set.
    if (std::chrono::steady_clock::now() >= *deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

ProcessResult ChildProcess::Wait() {
  CloseInput();
  ProcessResult r;
  Drain(r, std::nullopt);
  (void)Reap(r, std::nullopt);
  return r;
}

ProcessResult ChildProcess::Stop(std::chrono::milliseconds grace) {
  CloseInput();
  ProcessResult r;
  // One deadline covers both draining and reaping, so the grace is not spent twice.
  const auto deadline = std::chrono::steady_clock::now() + grace;
  Drain(r, deadline);
  if (!Reap(r, deadline)) {
    ::kill(pid_, SIGKILL);
    // Appends to the same result, so output read before the kill is kept.
    Drain(r, std::nullopt);
    (void)Reap(r, std::nullopt);
    r.status = -1;
  }
  return r;
}

}  // namespace strovia::testsupport
