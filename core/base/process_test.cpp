#include "core/base/process.h"

#include <gtest/gtest.h>

namespace strovia::base {
namespace {

TEST(RunCombinedOutputTest, OutcomesOfARun) {
  struct Case {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    std::string output;
    std::string error;  // empty: success
  } cases[] = {
      {"both streams in the order written", "/bin/sh", {"-c", "echo out; echo err >&2; echo again"},
       "out\nerr\nagain\n", ""},
      {"arguments are passed verbatim, not through a shell", "/bin/echo", {"a b", "$HOME", "'q'"},
       "a b $HOME 'q'\n", ""},
      {"standard input is empty", "/bin/sh", {"-c", "cat; echo done"}, "done\n", ""},
      {"non-zero exit keeps the output", "/bin/sh", {"-c", "echo why; exit 3"}, "why\n", "exit status 3"},
      {"ended by a signal", "/bin/sh", {"-c", "kill -9 $$"}, "", "signal: killed"},
      {"a name is looked up on PATH", "sh", {"-c", "echo found"}, "found\n", ""},
      {"a missing program on PATH", "strovia-no-such-program", {}, "",
       "exec: \"strovia-no-such-program\": executable file not found in $PATH"},
      {"a missing program by path", "/no/such/program", {}, "",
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
    }
  }
}

}  // namespace
}  // namespace strovia::base
