/*
 * Runs real programs, largely short /bin/sh scripts, through both runners and compares the
 * captured text and the outcome with tables of cases. It needs /bin/sh, /bin/echo, /bin/cat and
 * /bin/true, and sh on PATH. The calls have no time limit, so a deadlock between the pipes shows
 * up as a hanging test, not as a failed expectation.
 */
#include "core/base/process.h"

#include <gtest/gtest.h>

namespace strovia::base {
namespace {

TEST(RunCombinedOutputTest, OutcomesOfARun) {
  // The first row switches between the streams and holds because both share one pipe. In the
  // signal row $$ is the shell's own process ID, so it kills itself and no exit code is expected.
  struct Case {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    std::string output;
    std::string error;   // empty: success
    int exit_code = -1;  // the ExitStatus payload; -1: none
  } cases[] = {
      {"both streams in the order written",
       "/bin/sh",
       {"-c", "echo out; echo err >&2; echo again"},
       "out\nerr\nagain\n",
       ""},
      {"arguments are passed verbatim, not through a shell",
       "/bin/echo",
       {"a b", "$HOME", "'q'"},
       "a b $HOME 'q'\n",
       ""},
      {"standard input is empty", "/bin/sh", {"-c", "cat; echo done"}, "done\n", ""},
      {"non-zero exit keeps the output",
       "/bin/sh",
       {"-c", "echo why; exit 3"},
       "why\n",
       "exit status 3",
       3},
      {"ended by a signal", "/bin/sh", {"-c", "kill -9 $$"}, "", "signal: killed"},
      {"a name is looked up on PATH", "sh", {"-c", "echo found"}, "found\n", ""},
      {"a missing program on PATH",
       "strovia-no-such-program",
       {},
       "",
       "exec: \"strovia-no-such-program\": executable file not found in $PATH"},
      {"a missing program by path",
       "/no/such/program",
       {},
       "",
       "fork/exec /no/such/program: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CombinedOutput r = RunCombinedOutput(c.program, c.args);
    EXPECT_EQ(r.output, c.output);
    if (c.error.empty()) {
      EXPECT_TRUE(r.status.has_value()) << r.status.error().message();
    } else {
      ASSERT_FALSE(r.status.has_value());
      EXPECT_EQ(r.status.error().message(), c.error);
      const ExitStatus* exit = As<ExitStatus>(r.status.error());
      // Turning a null pointer into -1 lets one comparison check both the code and the absence of
      // a payload, as after a signal or a failed start.
      EXPECT_EQ(exit == nullptr ? -1 : exit->code, c.exit_code);
    }
  }
}

TEST(RunWithInputTest, InputReachesTheChildAndTheStreamsStayApart) {
  // At 1048576 bytes, a parent that wrote everything before reading would block on cat's full
  // input pipe while cat blocked on its full output pipe.
  const std::string large(1 << 20, 'x');  // more than a pipe holds, while the child also writes
  // The child that never reads exits while input is still unsent; its own exit status 4 must be
  // the outcome, not the broken pipe.
  struct Case {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    std::string input;
    std::string out, err;
    std::string error;  // empty: success
  } cases[] = {
      {"input read back, streams apart",
       "/bin/sh",
       {"-c", "cat; echo warn >&2"},
       "secret\nline",
       "secret\nline",
       "warn\n",
       ""},
      {"no input: the child sees end of input",
       "/bin/sh",
       {"-c", "cat; echo done"},
       "",
       "done\n",
       "",
       ""},
      {"large input echoed while it is written", "/bin/cat", {}, large, large, "", ""},
      {"a child that never reads",
       "/bin/sh",
       {"-c", "echo gone; exit 4"},
       large,
       "gone\n",
       "",
       "exit status 4"},
      {"a missing program",
       "/no/such/program",
       {},
       "x",
       "",
       "",
       "fork/exec /no/such/program: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SeparateOutput r = RunWithInput(c.program, c.args, c.input);
    EXPECT_EQ(r.out.size(), c.out.size());
    // A plain bool, because EXPECT_EQ on the strings would print up to a megabyte of text on a
    // mismatch.
    EXPECT_TRUE(r.out == c.out);
    EXPECT_EQ(r.err, c.err);
    if (c.error.empty()) {
      EXPECT_TRUE(r.status.has_value()) << r.status.error().message();
    } else {
      ASSERT_FALSE(r.status.has_value());
      EXPECT_EQ(r.status.error().message(), c.error);
    }
  }
  // The process survives a reader that went away (no SIGPIPE).
  EXPECT_EQ(RunWithInput("/bin/true", {}, large).status.has_value(), true);
}

}  // namespace
}  // namespace strovia::base
