/*
 * Runs small /bin/sh scripts through ChildProcess to check its options, its line reading and its
 * two ways of ending a child. Each script's behaviour depends on when its input arrives or closes,
 * so the tests show the order of calls as well as the results.
 */
#include "tests/support/child_process.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace strovia::testsupport {
namespace {

// The row with its own environment prints an empty HOME because the given list replaces the
// inherited one. The killed row expects -1, since a death by signal leaves the status at its
// default.
TEST(ChildProcessTest, RunsWithItsEnvironmentAndDirectoryAndCollectsBothOutputs) {
  TempDir dir("child");
  struct Case {
    const char* name;
    std::string script, input;
    ChildOptions options;
    int status;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {"input to output", "cat", "hi", {}, 0, "hi", ""},
      {"own environment only",
       "echo \"[$X][$HOME]\"; echo err >&2; exit 3",
       "",
       {std::vector<std::string>{"X=1"}, "", false},
       3,
       "[1][]\n",
       "err\n"},
      {"working directory", "pwd", "", {std::nullopt, dir.path(), false}, 0, dir.path() + "\n", ""},
      {"standard error left to the test's",
       "echo out; echo shown >&2",
       "",
       {std::nullopt, "", true},
       0,
       "out\n",
       ""},
      {"killed by a signal", "kill -9 $$", "", {}, -1, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess p("/bin/sh", {"-c", c.script}, c.options);
    ASSERT_GT(p.pid(), 0);
    p.Write(c.input);
    ProcessResult r = p.Wait();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    // Wait has reaped the child, so its id is forgotten.
    EXPECT_EQ(p.pid(), -1);
  }
}

// The shell blocks in `read x` after its first line, so the second ReadLine has to run into its
// limit.
TEST(ChildProcessTest, ReadLineTakesOneLineAndLeavesTheRest) {
  ChildProcess p("/bin/sh", {"-c", "echo first; read x; echo \"second $x\"; printf tail"});
  EXPECT_EQ(p.ReadLine(kPatience), "first");
  // Nothing more comes until it is fed: the wait ends with what there is.
  EXPECT_EQ(p.ReadLine(std::chrono::milliseconds(50)), "");
  p.Write("two\n");
  EXPECT_EQ(p.ReadLine(kPatience), "second two");
  // "tail" has no newline and was not read by ReadLine, so it is all that is left for Wait.
  EXPECT_EQ(p.Wait().out, "tail");
}

TEST(ChildProcessTest, StopEndsAChildOnItsInputOrKillsItAfterTheGrace) {
  ChildProcess reader("/bin/sh", {"-c", "cat >/dev/null; echo done"});
  // Closing the input ends `cat`, and the script then finishes well within the grace.
  ProcessResult ended = reader.Stop(kPatience);
  EXPECT_EQ(ended.status, 0);
  EXPECT_EQ(ended.out, "done\n");

  // A child that ends by itself exits 0; killed, it has no status.
  ChildProcess deaf("/bin/sh", {"-c", "exec sleep 600"});
  // `sleep` never reads its input, so closing it changes nothing and the 100 ms run out.
  ProcessResult killed = deaf.Stop(std::chrono::milliseconds(100));
  EXPECT_EQ(killed.status, -1);
  EXPECT_EQ(deaf.pid(), -1);
}

}  // namespace
}  // namespace strovia::testsupport
