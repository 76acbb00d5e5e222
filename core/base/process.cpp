#include "core/base/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/base/files.h"
#include "core/base/text.h"

extern char** environ;

namespace strovia::base {

namespace {

Error startError(std::string_view program, int code) {
  if (code == ENOENT && program.find('/') == std::string_view::npos) {
    return Errorf("exec: {}: executable file not found in $PATH", Quote(program));
  }
  return Errorf("fork/exec {}: {}", program, std::strerror(code));
}

Status exitStatus(int wait_status) {
  if (WIFEXITED(wait_status)) {
    const int code = WEXITSTATUS(wait_status);
    if (code == 0) return Ok();
    return Fail(Errorf("exit status {}", code));
  }
  if (WIFSIGNALED(wait_status)) {
    return Fail(Errorf("signal: {}", AsciiLower(::strsignal(WTERMSIG(wait_status)))));
  }
  return Fail(NewError("unexpected wait status"));
}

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

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 2);

  std::string name(program);
  std::vector<std::string> argv_text{name};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argv_text.size() + 1);
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = name.find('/') == std::string::npos
                          ? ::posix_spawnp(&pid, name.c_str(), &actions, nullptr, argv.data(), environ)
                          : ::posix_spawn(&pid, name.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  write_end.Reset();
  if (spawned != 0) {
    result.status = Fail(startError(program, spawned));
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
  int wait_status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &wait_status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) {
    result.status = Fail(SyscallError("wait", errno));
    return result;
  }
  result.status = exitStatus(wait_status);
  return result;
}

}  // namespace strovia::base
