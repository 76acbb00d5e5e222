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

constexpr char kInitialize[] = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"
                               "\n";

// How one `mcp serve` run ended, and what it wrote.
struct ServeRun {
  bool exited = false;
  int status = -1;  // exit status, or the signal that ended it
  std::string out;
  std::string err;
};

// Runs `mcp serve` on `data` with `input` on its standard input, as a
// careless parent may start it: with the reader of its output gone before it
// starts (`output_read` false), or with standard descriptor `closed` closed
// (-1: none).
ServeRun Serve(const Env& env, const std::string& data, const std::string& input, bool output_read,
               int closed) {
  ServeRun run;
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    run.err = "pipe failed";
    return run;
  }
  if (!output_read) ::close(out[0]);
  if (::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    run.err = "write of the input failed";
    return run;
  }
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
  if (child < 0) {
    run.err = "fork failed";
    return run;
  }
  if (child == 0) {
    // As a shell would start it: SIGPIPE at its default, whatever the test's.
    ::signal(SIGPIPE, SIG_DFL);
    if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) ::_exit(126);
    if (closed >= 0) ::close(closed);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  char buf[4096];
  ssize_t n;
  if (output_read) {
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) run.out.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
  }
  while ((n = ::read(err[0], buf, sizeof buf)) > 0) run.err.append(buf, static_cast<size_t>(n));
  ::close(err[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return run;
  run.exited = WIFEXITED(status);
  run.status = run.exited ? WEXITSTATUS(status) : (WIFSIGNALED(status) ? WTERMSIG(status) : -1);
  return run;
}

TEST(MCPOutputE2E, AClosedOutputEndsWithTheFailureReported) {
  TempDir home;
  const Env env(home.path());
  // The reader of its output is gone before the server starts.
  const ServeRun run = Serve(env, home.path() + "/data", kInitialize, false, -1);
  ASSERT_TRUE(run.exited) << "ended by signal " << run.status << ": " << run.err;
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.err.rfind("mcp failed: write JSON-RPC response: ", 0), 0u) << run.err;
}

// `mcp serve` started with one of its standard descriptors closed, as a
// careless parent may start it: the descriptor is no file the program opens
// (the archive's lock file is the first), so answers never land in the lock
// file and the lock file is never read as requests; the server ends when its
// input does.
TEST(MCPOutputE2E, AClosedStandardDescriptorIsNoFileTheServerOpens) {
  for (const int closed : {1, 0}) {
    SCOPED_TRACE(closed == 1 ? "output closed" : "input closed");
    TempDir home;
    const Env env(home.path());
    const std::string data = home.path() + "/data";
    const std::string lock_path = data + ".lifecycle.lock";
    // A lock file that holds a request, as one written into by an earlier
    // run would: read as input, it would be answered.
    const std::string lock_text = closed == 0 ? kInitialize : "";
    ASSERT_TRUE(base::WriteFile(lock_path, lock_text, 0600).has_value());
    // With input closed, the server ends on its own, having answered nothing.
    const ServeRun run = Serve(env, data, kInitialize, true, closed);
    ASSERT_TRUE(run.exited) << "ended by signal " << run.status << ": " << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    auto lock = base::ReadFile(lock_path);
    ASSERT_TRUE(lock.has_value());
    EXPECT_EQ(*lock, lock_text);
  }
}

}  // namespace
}  // namespace strovia::e2e
