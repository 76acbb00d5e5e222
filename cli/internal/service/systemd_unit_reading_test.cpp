// The rendered systemd unit as the user manager reads it: every value must
// reach the program exactly as given, whatever quotes, blanks, "%", "$" or
// backslashes it holds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/internal/clibase/cli_testing.h"
#include "cli/internal/service/service_config.h"
#include "core/base/files.h"
#include "core/base/path.h"
#include "core/base/process.h"
#include "core/base/text.h"
#include "tests/fakes/systemctl/unit_reader.h"

namespace strovia::service {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

daemonServiceConfig hostileConfig(const std::string& root) {
  daemonServiceConfig cfg;
  cfg.Platform = "linux";
  // systemd takes no quote or backslash in the executable's path.
  cfg.Binary = root + "/my bin 100%d $HOME ${X}/strovia";
  cfg.DataDir = root + "/data o'neil 50% $USER ${HOME} \\n\\\\ \t tab";
  cfg.Version = "1.0 'q' \"d\" %h $$ \\ end";
  cfg.PreserveRaw = true;
  cfg.CrashReportDSN = "https://k@h/1?a=%41&b=$X\\y\"z";
  return cfg;
}

TEST(SystemdUnitReadingTest, HostileValuesReachTheProgramUnchanged) {
  const daemonServiceConfig cfg = hostileConfig("/srv");
  const fakes::UnitReading unit = fakes::ReadUnit(renderSystemdUserUnit(cfg));
  EXPECT_THAT(unit.Problems, IsEmpty());
  EXPECT_THAT(unit.ExecStart,
              ElementsAre(cfg.Binary, "daemon", "service", "run", "--data-dir", cfg.DataDir,
                          "--max-log-bytes", "5242880", "--log-generations", "3",
                          "--service-version", cfg.Version, "--preserve-raw"));
  EXPECT_EQ(unit.Environment.at("STROVIA_SERVICE_VERSION"), cfg.Version);
  EXPECT_EQ(unit.Environment.at("STROVIA_SENTRY_DSN"), cfg.CrashReportDSN);

  // An executable path that systemd cannot take at all.
  daemonServiceConfig quoted = cfg;
  quoted.Binary = "/opt/it's/strovia";
  EXPECT_THAT(fakes::ReadUnit(renderSystemdUserUnit(quoted)).Problems,
              ElementsAre("Executable name contains special characters: /opt/it's/strovia"));

  // Line breaks: kept inside the ExecStart word, dropped from Environment=.
  daemonServiceConfig multiline = cfg;
  multiline.Version = "1.0\n2.0\r";
  const fakes::UnitReading lines = fakes::ReadUnit(renderSystemdUserUnit(multiline));
  EXPECT_THAT(lines.Problems, IsEmpty());
  EXPECT_EQ(lines.ExecStart.at(11), "1.0\n2.0\r");
  EXPECT_EQ(lines.Environment.at("STROVIA_SERVICE_VERSION"), "1.02.0");
}

// POSIX shell quoting, which systemd does not read the same way: it resolves
// "%" specifiers and "$" references and reads backslash escapes even inside
// single quotes.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

TEST(SystemdUnitReadingTest, ShellQuotingWouldChangeTheValues) {
  const std::string dir = "/srv/a b'c%d$e\\f";
  EXPECT_EQ(systemdQuoteWord(dir), "'/srv/a b'\\''c%%d$$e\\\\f'");
  EXPECT_EQ(shellQuote(dir), "'/srv/a b'\\''c%d$e\\f'");

  std::vector<std::string> problems;
  const fakes::UnitReading shell =
      fakes::ReadUnit("[Service]\nExecStart=/bin/strovia --data-dir " + shellQuote(dir) + "\n");
  EXPECT_NE(shell.ExecStart.at(2), dir);
  EXPECT_FALSE(shell.Problems.empty());
  const fakes::UnitReading ours = fakes::ReadUnit("[Service]\nExecStart=/bin/strovia --data-dir " +
                                                  systemdQuoteWord(dir) + "\n");
  EXPECT_EQ(ours.ExecStart.at(2), dir);
  EXPECT_THAT(ours.Problems, IsEmpty());
}

TEST(SystemdUnitReadingTest, SystemdAcceptsTheRenderedUnit) {
  clibase::testing::TempDir tmp;
  const daemonServiceConfig cfg = hostileConfig(tmp.path());
  ASSERT_TRUE(base::MkdirAll(base::filepath::Dir(cfg.Binary)).has_value());
  ASSERT_TRUE(base::WriteFile(cfg.Binary, "#!/bin/sh\n", 0755).has_value());
  const std::string unit = tmp / "strovia-daemon.service";
  ASSERT_TRUE(base::WriteFile(unit, renderSystemdUserUnit(cfg)).has_value());
  base::CombinedOutput verify =
      base::RunCombinedOutput("systemd-analyze", {"verify", "--man=no", unit});
  if (!verify.status &&
      base::Contains(verify.status.error().message(), "executable file not found")) {
    GTEST_SKIP() << "systemd-analyze is not installed";
  }
  EXPECT_TRUE(verify.status.has_value()) << verify.output;
  EXPECT_EQ(verify.output, "");
}

}  // namespace
}  // namespace strovia::service
