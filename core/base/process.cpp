/*
 * Starts a child with posix_spawn, carries its streams over pipes and turns its wait status into a
 * Status. Both runners keep one order: make close-on-exec pipes, spawn, close the child's ends in
 * the parent, drain the output, then reap the child with waitFor. RunCombinedOutput can use
 * blocking reads on its single pipe. RunWithInput has three pipes and moves data as poll reports
 * them ready, so that parent and child never block on each other's full pipe. When a pipe or the
 * spawn fails, the status carries the error and there is no child to wait for.
 */
#include "core/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <tuple>

#include <fmt/format.h>

#include "core/base/files.h"
#include "core/base/text.h"

extern char** environ;

namespace strovia::base {

namespace {

Error startError(std::string_view program, int code) {
  // ENOENT for a name without a slash means that the PATH search found nothing; other failures
  // give the system's reason.
  if (code == ENOENT && program.find('/') == std::string_view::npos) {
    return Errorf("exec: {}: executable file not found in $PATH", Quote(program));
  }
  return Errorf("fork/exec {}: {}", program, std::strerror(code));
}

}  // namespace

Error ExitStatusError(int code) {
  return WithPayload(fmt::format("exit status {}", code), ExitStatus{code});
}

namespace {

Status exitStatus(int wait_status) {
  if (WIFEXITED(wait_status)) {
    const int code = WEXITSTATUS(wait_status);
    if (code == 0) return Ok();
    return Fail(ExitStatusError(code));
  }
  if (WIFSIGNALED(wait_status)) {
    // The system's signal text is lowered, so SIGKILL's "Killed" reads "signal: killed".
    return Fail(Errorf("signal: {}", AsciiLower(::strsignal(WTERMSIG(wait_status)))));
  }
  return Fail(NewError("unexpected wait status"));
}

// The child's standard streams: its input (-1: /dev/null), and where its
// output and error go.
struct ChildStreams {
  int in = -1;
  int out = -1;
  int err = -1;
};

Result<pid_t> spawn(std::string_view program, const std::vector<std::string>& args,
                    const ChildStreams& streams) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (streams.in < 0) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  } else {
    // The pipe ends are close-on-exec, but dup2 makes its copies without that flag: the child
    // keeps 0, 1 and 2 and loses the originals.
    posix_spawn_file_actions_adddup2(&actions, streams.in, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, streams.out, 1);
  posix_spawn_file_actions_adddup2(&actions, streams.err, 2);

  std::string name(program);
  std::vector<std::string> argv_text{name};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // These pointers lead into argv_text, which must stay unchanged and alive until the spawn call
  // returns. The null pointer marks the end of the list.
  std::vector<char*> argv;
  argv.reserve(argv_text.size() + 1);
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int spawned =
      name.find('/') == std::string::npos
          ? ::posix_spawnp(&pid, name.c_str(), &actions, nullptr, argv.data(), environ)
          : ::posix_spawn(&pid, name.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The posix_spawn functions return the error number instead of setting errno.
  if (spawned != 0) return Fail(startError(program, spawned));
  return pid;
}

Status waitFor(pid_t pid) {
  int wait_status = 0;
  pid_t waited;
  // A signal handler can interrupt the wait; giving up then would leave the child unreaped and its
  // exit status unread.
  do {
    waited = ::waitpid(pid, &wait_status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) return Fail(SyscallError("wait", errno));
  return exitStatus(wait_status);
}

// While alive, a write to a pipe whose reader has gone fails with EPIPE in
// this thread instead of raising SIGPIPE; a SIGPIPE raised meanwhile is
// consumed unless one was already pending.
class ScopedSigpipeBlock {
 public:
  ScopedSigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // Looked up before blocking, since a SIGPIPE that was already pending is not ours to consume.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~ScopedSigpipeBlock() {
    if (!was_pending_) {
      // With a zero timeout sigtimedwait takes a pending SIGPIPE or returns at once. This has to
      // happen before the old mask comes back, or the signal would be delivered then.
      const struct timespec zero {};
      while (::sigtimedwait(&pipe_, nullptr, &zero) > 0) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  ScopedSigpipeBlock(const ScopedSigpipeBlock&) = delete;
  ScopedSigpipeBlock& operator=(const ScopedSigpipeBlock&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t previous_{};
  bool was_pending_ = false;
};

}  // namespace

CombinedOutput RunCombinedOutput(std::string_view program, const std::vector<std::string>& args) {
  CombinedOutput result;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    result.status = Fail(SyscallError("pipe", errno));
    return result;
  }
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);
  auto pid = spawn(program, args, {.out = write_end.get(), .err = write_end.get()});
  // While the parent holds a write end, read never reports end of file and the loop below would
  // not finish.
  write_end.Reset();
  if (!pid) {
    result.status = Fail(pid.error());
    return result;
  }

  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  // Waited for only after draining, because a child blocked on a full pipe cannot exit.
  result.status = waitFor(*pid);
  return result;
}

SeparateOutput RunWithInput(std::string_view program, const std::vector<std::string>& args,
                            std::string_view input) {
  SeparateOutput result;
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    result.status = Fail(SyscallError("pipe", errno));
    return result;
  }
  UniqueFd in_read(in[0]), in_write(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) {
    result.status = Fail(SyscallError("pipe", errno));
    return result;
  }
  UniqueFd out_read(out[0]), out_write(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) {
    result.status = Fail(SyscallError("pipe", errno));
    return result;
  }
  UniqueFd err_read(err[0]), err_write(err[1]);

  auto pid =
      spawn(program, args, {.in = in_read.get(), .out = out_write.get(), .err = err_write.get()});
  // Keeping out_write or err_write open would hold back end of file, and keeping in_read open
  // would hide that the child has stopped reading.
  in_read.Reset();
  out_write.Reset();
  err_write.Reset();
  if (!pid) {
    result.status = Fail(pid.error());
    return result;
  }
  // A full pipe must not stop us from draining the child's output, which
  // the child may be blocked on.
  (void)::fcntl(in_write.get(), F_SETFL, ::fcntl(in_write.get(), F_GETFL) | O_NONBLOCK);
  // With nothing to send, closing now gives the child its end of input; otherwise the loop closes
  // the pipe after the last byte.
  if (input.empty()) in_write.Reset();

  ScopedSigpipeBlock no_sigpipe;
  char buf[4096];
  while (in_write.valid() || out_read.valid() || err_read.valid()) {
    // poll ignores entries with a negative descriptor and sets their revents to 0, so finished
    // streams can stay in the array.
    struct pollfd fds[3] = {
        {in_write.get(), POLLOUT, 0}, {out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;  // the child is still waited for below
    }
    if (fds[0].revents != 0) {
      // Also reached on POLLERR, when the child has closed its input: the write fails with EPIPE
      // and the pipe is dropped without an error in the result. A short write only moves input
      // forward, so 65536 bytes taken from 1048576 leave 983040 for later rounds.
      const ssize_t n = ::write(in_write.get(), input.data(), input.size());
      if (n > 0) input.remove_prefix(static_cast<size_t>(n));
      if (input.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) in_write.Reset();
    }
    for (auto [index, fd, text] :
         {std::tuple{1, &out_read, &result.out}, std::tuple{2, &err_read, &result.err}}) {
      // Compared with 0, not POLLIN, because a closed pipe may report POLLHUP alone. The read then
      // returns 0 and the stream is closed; skipping it would make poll return at once forever.
      if (fds[index].revents == 0) continue;
      const ssize_t n = ::read(fd->get(), buf, sizeof buf);
      if (n > 0) {
        text->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fd->Reset();
      }
    }
  }
  result.status = waitFor(*pid);
  return result;
}

}  // namespace strovia::base
