// `mcp serve` whose client has closed its output: the failure is reported on
// standard error with status 1, never a silent end by SIGPIPE.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "tests/e2e/strovia_process.h"

namespace strovia::e2e {
namespace {

TEST(MCPOutputE2E, AClosedOutputEndsWithTheFailureReported) {
  TempDir home;
  const Env env(home.path());
  const std::string data = home.path() + "/data";
  const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"
                              "\n";
  int in[2], out[2], err[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  // The reader of its output is gone before the server starts.
  ::close(out[0]);
  ASSERT_EQ(::write(in[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
  ::close(in[1]);

  std::vector<std::string> args = {STROVIA_BINARY, "mcp",    "serve", "--data-dir",
                                   data,           "--mode", "local"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> entries = env.Entries();
  std::vector<char*> envp;
  for (std::string& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // As a shell would start it: SIGPIPE at its default, whatever the test's.
    ::signal(SIGPIPE, SIG_DFL);
    if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  std::string stderr_text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(err[0], buf, sizeof buf)) > 0) stderr_text.append(buf, static_cast<size_t>(n));
  ::close(err[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal "
                                 << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 1) << stderr_text;
  EXPECT_EQ(stderr_text.rfind("mcp failed: write JSON-RPC response: ", 0), 0u) << stderr_text;
}

// `mcp serve` started with one of its standard descriptors closed, as a
// careless parent may start it: the descriptor is no file the program opens
// (the archive's lock file is the first), so answers never land in the lock
// file and the lock file is never read as requests; the server ends when its
// input does.
TEST(MCPOutputE2E, AClosedStandardDescriptorIsNoFileTheServerOpens) {
  const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"
                              "\n";
  for (const int closed : {1, 0}) {
    SCOPED_TRACE(closed == 1 ? "output closed" : "input closed");
    TempDir home;
    const Env env(home.path());
    const std::string data = home.path() + "/data";
    const std::string lock_path = data + ".lifecycle.lock";
    // A lock file that holds a request, as one written into by an earlier
    // run would: read as input, it would be answered.
    const std::string lock_text = closed == 0 ? request : "";
    ASSERT_TRUE(base::WriteFile(lock_path, lock_text, 0600).has_value());
    int in[2], out[2], err[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    ASSERT_EQ(::write(in[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
    ::close(in[1]);

    std::vector<std::string> args = {STROVIA_BINARY, "mcp",    "serve", "--data-dir",
                                     data,           "--mode", "local"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> entries = env.Entries();
    std::vector<char*> envp;
    for (std::string& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) ::_exit(126);
      ::close(closed);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // With input closed, the server ends on its own, having answered nothing.
    std::string out_text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) out_text.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    std::string err_text;
    while ((n = ::read(err[0], buf, sizeof buf)) > 0) err_text.append(buf, static_cast<size_t>(n));
    ::close(err[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status))
        << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << err_text;
    EXPECT_EQ(out_text, "");
    auto lock = base::ReadFile(lock_path);
    ASSERT_TRUE(lock.has_value());
    EXPECT_EQ(*lock, lock_text);
  }
}

}  // namespace
}  // namespace strovia::e2e
