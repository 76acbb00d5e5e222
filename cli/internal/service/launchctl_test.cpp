/*
 * Tests the text readers on literal launchctl and property list samples, then the two waits
 * against a scripted launchctl. ScriptedPrint supplies both the command's answers and the clock,
 * so a wait of several seconds finishes without sleeping and its number of polls is exact. The
 * wait tables give a list of answers, the expected error text and that poll count.
 */
#include "cli/internal/service/launchctl.h"

#include <gtest/gtest.h>

#include "cli/internal/lifecycle/service_ops.h"

namespace strovia::service {
namespace {

// Its message holds none of the phrases for a missing job, so in the cases that use it the
// command's output decides the result.
const base::Status kFailed = base::Fail(base::NewError("exit status 113"));

TEST(LaunchctlTextTest, ValuesOfThePrintOutput) {
  // The sample holds the awkward lines: a second, nested "state" after the real one, a value that
  // itself contains " = ", and a blank after the exit code.
  const std::string print =
      "gui/501/dev.strovia.daemon = {\n"
      "\tactive count = 1\n"
      "\tstate = running\n"
      "\tprogram = /a = b\n"
      "\targuments = {\n"
      "\t\tstate = nested\n"
      "\t}\n"
      "\tpid = 4242\n"
      "\tlast exit code = -9 \n"
      "}\n";
  EXPECT_EQ(extractLaunchctlValue(print, "state"), "running");
  EXPECT_EQ(extractLaunchctlValue(print, "program"), "/a = b");
  EXPECT_EQ(extractLaunchctlValue(print, "stat"), "");
  EXPECT_EQ(launchctlPID(print), 4242);
  EXPECT_EQ(launchctlLastExitCode(print), -9);
  EXPECT_EQ(launchctlLastExitCode("\tlast exit code = (never exited)\n"), std::nullopt);
  // Neither line is a process id: the first has another word before "pid", and the second has a
  // letter after its digits.
  EXPECT_EQ(launchctlPID("\tprogram pid = 7\n\tpid = 12x\n"), std::nullopt);
}

// Two cases are easily overlooked: one has the phrase in the error message with empty output, and
// the last has it in the output of a run that succeeded, which must not count as missing.
TEST(LaunchctlTextTest, MissingJobFailures) {
  struct Case {
    std::string output;
    base::Status status;
    bool missing;
  } cases[] = {
      {"Could not find service \"dev.strovia.daemon\" in domain for port", kFailed, true},
      {"COULD NOT FIND SERVICE", kFailed, true},
      {"Could not find specified service", kFailed, true},
      {"Boot-out failed: 3: No such process", kFailed, true},
      {"", base::Fail(base::NewError("launchctl: service not found")), true},
      {"Bootstrap failed: 5: Input/output error", kFailed, false},
      {"Could not find service", base::Ok(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(launchctlServiceMissing(c.output, c.status), c.missing);
  }
}

TEST(LaunchctlTextTest, PropertyListReaders) {
  const std::string plist =
      "<dict>\n"
      "  <key>RunAtLoad</key>\n"
      "\t<true/>\n"
      "  <key>KeepAlive</key>\n"
      "  <false/>\n"
      "  <key>Label</key>\n"
      "  <string> dev.strovia.daemon </string>\n"
      "  <key>Empty</key>\n"
      "  <integer>5</integer>\n"
      "    <key>STROVIA_SERVICE_VERSION</key>\n"
      "    <string>1.0&amp;x</string>\n"
      "</dict>";
  EXPECT_TRUE(plistBool(plist, "RunAtLoad"));
  EXPECT_FALSE(plistBool(plist, "KeepAlive"));
  EXPECT_FALSE(plistBool(plist, "Missing"));
  EXPECT_EQ(extractPlistString(plist, "Label"), "dev.strovia.daemon");
  // The entity comes back as written, since the reader does not decode it.
  EXPECT_EQ(extractPlistString(plist, "STROVIA_SERVICE_VERSION"), "1.0&amp;x");
  EXPECT_EQ(extractPlistString(plist, "Empty"), "1.0&amp;x") << "the next string after the key";
  EXPECT_EQ(extractPlistString(plist, "Missing"), "");
  // Both tags are present but in the wrong order, which must give an empty string and not a
  // wrapped length.
  EXPECT_EQ(extractPlistString("<key>A</key></string><string>x", "A"), "");
}

// Answers of launchctl print, one per call, the last one repeated.
class ScriptedPrint {
 public:
  struct Answer {
    std::string output;
    int exit_code = 0;
  };
  explicit ScriptedPrint(std::vector<Answer> answers) : answers_(std::move(answers)) {}
  // The lambdas capture `this`, so the script must outlive the installed ops. The tests ensure
  // this by declaring it first.
  lifecycle::ServiceOps ops() {
    lifecycle::ServiceOps o;
    o.UserID = [] { return uid_t{501}; };
    o.RunCommand = [this](std::string_view, const std::vector<std::string>& args) {
      // Checks that each run is a print of the one job. A wait that issued another command would
      // fail here.
      EXPECT_EQ(args, (std::vector<std::string>{"print", "gui/501/dev.strovia.daemon"}));
      // Stays on the last answer once the list is used up. The list must not be empty, or size() -
      // 1 would wrap around.
      const Answer& a = answers_[std::min(calls_, answers_.size() - 1)];
      ++calls_;
      base::CombinedOutput r;
      r.output = a.output;
      if (a.exit_code != 0) r.status = base::Fail(base::Errorf("exit status {}", a.exit_code));
      return r;
    };
    o.Now = [this] { return now_; };
    // Moves the scripted clock instead of sleeping. Without it Now would stand still and a
    // deadline would never be reached.
    o.Pause = [this](base::Duration d) { now_ = now_.Add(d); };
    return o;
  }
  size_t calls() const { return calls_; }
  base::Duration elapsed() const { return now_.Sub(start_); }

 private:
  std::vector<Answer> answers_;
  size_t calls_ = 0;
  // Declared before `now_`, which is initialised from it; members are initialised in declaration
  // order.
  base::Time start_ = base::Time::Unix(1000);
  base::Time now_ = start_;
};

// Builds a successful print. An empty state or a process id of 0 leaves that line out, which lets
// a case exercise the fallback from state to process id. The exit code line is always there.
ScriptedPrint::Answer job(std::string state, int pid, std::string last_exit = "(never exited)") {
  std::string text = "gui/501/dev.strovia.daemon = {\n";
  if (!state.empty()) text += "\tstate = " + state + "\n";
  if (pid > 0) text += "\tpid = " + std::to_string(pid) + "\n";
  return {text + "\tlast exit code = " + last_exit + "\n}", 0};
}

const ScriptedPrint::Answer kMissing{
    "Could not find service \"dev.strovia.daemon\" in domain for port", 113};

// The counts follow from the times: 21 readings have 20 pauses between them for the 2 s span, so a
// pause is 100 ms, and 51 readings fill the 5 s deadline. A stopped reading resets the span: in
// the third case readings 1 to 3 are lost and 21 more make 24. Its stopped reading shows exit code
// 0, which does not end the wait; code 78 does, at the second reading.
TEST(WaitForLaunchAgentTest, RunningNeedsThreeReadingsSpanningTwoSeconds) {
  struct Case {
    std::string name;
    std::vector<ScriptedPrint::Answer> answers;
    std::string error;  // empty: the wait succeeds
    size_t calls;
  } cases[] = {
      {"running from the first reading", {job("running", 7)}, "", 21},
      {"no state: a process id decides", {job("", 0), job("", 9)}, "", 22},
      {"a stopped reading starts the count again",
       {job("running", 7), job("running", 7), job("not running", 0, "0"), job("running", 8)},
       "",
       24},
      {"running again after an earlier crash", {job("running", 7, "1")}, "", 21},
      {"exited with a code ends the wait at once",
       {job("running", 7), job("not running", 0, "78")},
       "LaunchAgent exited with code 78: gui/501/dev.strovia.daemon = {\n\tstate = not running\n"
       "\tlast exit code = 78\n}",
       2},
      {"never running",
       {job("not running", 0)},
       "LaunchAgent did not reach running state: gui/501/dev.strovia.daemon = {\n\tstate = not "
       "running\n"
       "\tlast exit code = (never exited)\n}",
       51},
      {"an unknown job never runs",
       {kMissing},
       "LaunchAgent did not reach running state: Could not find service \"dev.strovia.daemon\" in "
       "domain for port",
       51},
      {"launchctl failing otherwise ends the wait",
       {job("running", 7), {"Bad request.\nCould not print", 64}},
       "inspect launchd job: Bad request.\nCould not print",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new script for each case, so calls and clock start afresh.
    ScriptedPrint print(c.answers);
    lifecycle::ScopedServiceOps ops(print.ops());
    base::Status st = waitForDaemonServiceRunning();
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
      // Measured on the scripted clock. It checks that the readings really spanned the time, not
      // just that enough were taken.
      EXPECT_GE(print.elapsed(), 2 * base::kSecond);
    } else {
      // Fatal, because the next line reads error(), which a successful status does not have.
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.error);
    }
    EXPECT_EQ(print.calls(), c.calls);
  }
}

// Here a stopped job still counts as present, because launchctl can print it. In the second case
// two such readings come before the 21 that confirm the job is gone, which makes 23.
TEST(WaitForLaunchAgentTest, Unloading) {
  struct Case {
    std::string name;
    std::vector<ScriptedPrint::Answer> answers;
    std::string error;
    size_t calls;
  } cases[] = {
      {"gone at once", {kMissing}, "", 21},
      {"still there for a while", {job("running", 7), job("not running", 0), kMissing}, "", 23},
      {"never goes", {job("not running", 0)}, "LaunchAgent did not finish unloading", 51},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPrint print(c.answers);
    lifecycle::ScopedServiceOps ops(print.ops());
    base::Status st = waitForDaemonServiceUnloaded();
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.error);
    }
    EXPECT_EQ(print.calls(), c.calls);
  }
}

}  // namespace
}  // namespace strovia::service
