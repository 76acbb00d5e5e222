/*
 * Checks the text of the two service definitions and of `daemon service print`. Most cases fill a
 * daemonServiceConfig by hand, render it and compare either the whole text or one distinctive
 * fragment. The escaping cases go further: systemdSplit reads a rendered ExecStart line back into
 * words, which must equal the values put in. The print cases run the command itself with captured
 * streams and compare its output with a direct renderer call. HOME, STROVIA_DATA_DIR and the host
 * platform are process-wide inputs, so the cases that depend on them override them through scoped
 * objects.
 */
#include "cli/internal/service/service_config.h"

#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/internal/clibase/build_info.h"
#include "cli/internal/clibase/cli_testing.h"
#include "cli/internal/lifecycle/service_ops.h"
#include "tests/support/command.h"

namespace strovia::service {
namespace {

using clibase::testing::ScopedEnv;

// Every field differs from its default except LaunchAtLogin, so a renderer that ignored a field or
// overwrote it with a default would show up in the byte comparisons. Only the platform varies
// between callers.
daemonServiceConfig fullConfig(std::string platform) {
  daemonServiceConfig c;
  c.Platform = std::move(platform);
  c.Binary = "/opt/strovia/bin/strovia";
  c.DataDir = "/home/ana/.strovia";
  c.PreserveRaw = true;
  c.WaitForSourceConfirmation = true;
  c.LaunchAtLogin = false;
  c.Version = "1.2.3";
  c.MaxLogBytes = 1000;
  c.LogGenerations = 7;
  c.CrashReportDSN = "https://k@example.test/1";
  c.CrashReportRelease = "   ";  // blank: not written
  // The outer spaces are deliberate: blankness is judged on the trimmed text, but a value that is
  // not blank is written untrimmed. The expected texts therefore contain " prod " with both spaces
  // and have no release entry at all.
  c.CrashReportEnvironment = " prod ";
  return c;
}

// The comparison is byte for byte, so whitespace counts: the value after RunAtLoad is indented
// with a tab while KeepAlive uses two spaces, and the text ends with a lone tab after the last
// line break. Any tidying of the template has to change this string too.
TEST(ServiceConfigTest, LaunchAgentBytes) {
  const std::string want =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key>\n"
      "  <string>dev.strovia.daemon</string>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array>\n"
      "    <string>/opt/strovia/bin/strovia</string>\n"
      "    <string>daemon</string>\n"
      "    <string>service</string>\n"
      "    <string>run</string>\n"
      "    <string>--data-dir</string>\n"
      "    <string>/home/ana/.strovia</string>\n"
      "    <string>--max-log-bytes</string>\n"
      "    <string>1000</string>\n"
      "    <string>--log-generations</string>\n"
      "    <string>7</string>\n"
      "    <string>--service-version</string>\n"
      "    <string>1.2.3</string>\n"
      "    <string>--preserve-raw</string>\n"
      "    <string>--wait-for-source-confirmation</string>\n"
      "  </array>\n"
      "  <key>RunAtLoad</key>\n"
      "\t<false/>\n"
      "  <key>KeepAlive</key>\n"
      "  <false/>\n"
      "  <key>ProcessType</key>\n"
      "  <string>Background</string>\n"
      "  <key>ThrottleInterval</key>\n"
      "  <integer>5</integer>\n"
      "  <key>EnvironmentVariables</key>\n"
      "  <dict>\n"
      "    <key>STROVIA_SERVICE_VERSION</key>\n"
      "    <string>1.2.3</string>\n"
      "    <key>STROVIA_SENTRY_DSN</key>\n"
      "    <string>https://k@example.test/1</string>\n"
      "    <key>STROVIA_SENTRY_ENVIRONMENT</key>\n"
      "    <string> prod </string>\n"
      "  </dict>\n"
      "</dict>\n"
      "</plist>\n"
      "\t";
  EXPECT_EQ(renderLaunchAgent(fullConfig("macos")), want);
  // The second pass goes through renderDaemonService, which picks the renderer from Platform.
  // Equal text shows that the dispatch adds and drops nothing.
  auto rendered = renderDaemonService(fullConfig("macos"));
  ASSERT_TRUE(rendered.has_value());
  EXPECT_EQ(*rendered, want);
}

TEST(ServiceConfigTest, SystemdUnitBytes) {
  // Paths and the version are quoted while the numbers and fixed words are not. The blank release
  // leaves no Environment line, not an empty one, so the DSN line is followed directly by the
  // environment line.
  const std::string want =
      "[Unit]\n"
      "Description=Strovia local capture daemon\n"
      "After=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart='/opt/strovia/bin/strovia' daemon service run --data-dir '/home/ana/.strovia'"
      " --max-log-bytes 1000 --log-generations 7 --service-version '1.2.3'"
      " --preserve-raw --wait-for-source-confirmation\n"
      "Restart=always\n"
      "RestartSec=5\n"
      "Environment=\"STROVIA_SERVICE_VERSION=1.2.3\"\n"
      "Environment=\"STROVIA_SENTRY_DSN=https://k@example.test/1\"\n"
      "Environment=\"STROVIA_SENTRY_ENVIRONMENT= prod \"\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n";
  EXPECT_EQ(renderSystemdUserUnit(fullConfig("linux")), want);
  auto rendered = renderDaemonService(fullConfig("linux"));
  ASSERT_TRUE(rendered.has_value());
  EXPECT_EQ(*rendered, want);
}

// Each value here is unset in a different way: a version of only whitespace, a negative byte limit
// and a zero generation count. They must come out as 0.0.0-dev, 5242880 and 3.
TEST(ServiceConfigTest, DefaultsFillOnlyUnsetValues) {
  daemonServiceConfig c;
  c.Platform = "linux";
  c.Binary = "/b";
  c.DataDir = "/d";
  c.Version = " \t";
  c.MaxLogBytes = -4;
  c.LogGenerations = 0;
  const std::string unit = renderSystemdUserUnit(c);
  // The line break right after the quoted version is part of the search, so it also proves that no
  // switch follows when both booleans are off.
  EXPECT_NE(unit.find("--max-log-bytes 5242880 --log-generations 3 --service-version "
                      "'0.0.0-dev'\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("Environment=\"STROVIA_SERVICE_VERSION=0.0.0-dev\"\n"), std::string::npos);
  // Without options no switch is passed and RunAtLoad/KeepAlive follow the flag.
  EXPECT_EQ(unit.find("--preserve-raw"), std::string::npos);
  EXPECT_EQ(unit.find("STROVIA_SENTRY"), std::string::npos);
  c.LaunchAtLogin = true;
  const std::string plist = renderLaunchAgent(c);
  // One flag drives both keys; the fragment spans them so that they cannot drift apart.
  EXPECT_NE(plist.find("<key>RunAtLoad</key>\n\t<true/>\n  <key>KeepAlive</key>\n  <true/>\n"),
            std::string::npos)
      << plist;

  // The counterpart: values that are already set must pass through the defaults untouched.
  daemonServiceConfig kept = withDaemonServiceDefaults(fullConfig("macos"));
  EXPECT_EQ(kept.Version, "1.2.3");
  EXPECT_EQ(kept.MaxLogBytes, 1000);
  EXPECT_EQ(kept.LogGenerations, 7);
}

TEST(ServiceConfigTest, RenderRefusals) {
  struct Case {
    std::string platform, binary, dataDir, want;
  };
  // The first row leaves both paths blank, so its message fixes the order of the checks. The last
  // two rows have valid paths and get as far as the platform, which is quoted in the message even
  // when it is empty.
  const std::vector<Case> cases = {
      {"macos", "  ", "", "--binary is required"},  // binary is checked first
      {"linux", "/b", " \n", "--data-dir is required"},
      {"windows", "/b", "/d", "unsupported platform \"windows\""},
      {"", "/b", "/d", "unsupported platform \"\""},
  };
  for (const auto& tc : cases) {
    daemonServiceConfig c;
    c.Platform = tc.platform;
    c.Binary = tc.binary;
    c.DataDir = tc.dataDir;
    auto r = renderDaemonService(c);
    ASSERT_FALSE(r.has_value()) << tc.platform;
    EXPECT_EQ(r.error().message(), tc.want);
  }
}

TEST(ServiceConfigTest, NormalizePlatform) {
  // Unknown words are not rejected at this stage: " Windows " becomes "windows" and empty stays
  // empty. The refusal comes later from renderDaemonService, which quotes the normalised word.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Darwin", "macos"}, {" MAC ", "macos"},       {"\tmacos\n", "macos"},
      {"LINUX", "linux"},  {" Windows ", "windows"}, {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeServicePlatform(in), want) << in;
}

TEST(ServiceConfigTest, HomeExpansionOfPaths) {
  ScopedEnv home("HOME", "/home/ana");
  daemonServiceConfig c;
  // A bare "~" and a leading "~/" are the two forms that expand. Platform can stay empty here
  // because the renderers are called directly, without the check in renderDaemonService.
  c.Binary = "~";
  c.DataDir = "~/archive";
  EXPECT_NE(renderSystemdUserUnit(c).find("ExecStart='/home/ana' daemon service run --data-dir "
                                          "'/home/ana/archive' "),
            std::string::npos);
  c.Binary = "rel/strovia";  // relative paths are shown as given
  // "~bob/archive" names another account's home and must stay literal; replacing its "~" with HOME
  // would give the wrong path "/home/anabob/archive".
  c.DataDir = "~bob/archive";
  c.Version = "~/v";  // the version is never expanded
  const std::string plist = renderLaunchAgent(c);
  EXPECT_NE(plist.find("    <string>rel/strovia</string>\n"), std::string::npos);
  EXPECT_NE(plist.find("    <string>~bob/archive</string>\n"), std::string::npos);
  EXPECT_NE(plist.find("    <string>~/v</string>\n"), std::string::npos);
}

// The version is written twice, as a program argument and as an environment value, and both places
// need the escape. The two fragments for "1&lt;2" include the neighbouring line so that each
// matches just one of them.
TEST(ServiceConfigTest, PlistEscapesEveryVariableText) {
  daemonServiceConfig c = fullConfig("macos");
  c.Binary = "/Apps/A&B <x>/strovia";
  c.DataDir = "/d/it's \"here\"";
  c.Version = "1<2";
  c.CrashReportDSN = "https://k@h/1?a=1&b=2";
  const std::string plist = renderLaunchAgent(c);
  for (const char* want : {
           "    <string>/Apps/A&amp;B &lt;x&gt;/strovia</string>\n",
           "    <string>/d/it&#39;s &#34;here&#34;</string>\n",
           "    <string>1&lt;2</string>\n    <string>--preserve-raw</string>\n",
           "    <key>STROVIA_SERVICE_VERSION</key>\n    <string>1&lt;2</string>\n",
           "    <string>https://k@h/1?a=1&amp;b=2</string>\n",
       }) {
    EXPECT_NE(plist.find(want), std::string::npos) << want << "\n" << plist;
  }
}

// How systemd splits an ExecStart line into words: quotes may open anywhere
// in a word, C escapes count inside and outside quotes, "%%" and "$$" stand
// for "%" and "$". A lone "%" or "$" would be expanded by systemd, and a raw
// line break would end the directive: both are reported as failures here.
std::vector<std::string> systemdSplit(const std::string& line, std::string* problem) {
  std::vector<std::string> words;
  std::string cur;
  bool inWord = false;
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    // Tested before the quote state, because a raw line break is a failure inside quotes too.
    if (c == '\n') {
      *problem = "raw line break";
      return words;
    }
    // Also tested ahead of the quotes: single quotes do not shield "%" or "$". "/d/$$HOME/%%h"
    // reads back as "/d/$HOME/%h", while a single "$" stops the split.
    if (c == '%' || c == '$') {
      if (i + 1 < line.size() && line[i + 1] == c) {
        cur += c;
        ++i;
        inWord = true;
        continue;
      }
      *problem = std::string("unescaped ") + c;
      return words;
    }
    if (c == '\\' && i + 1 < line.size()) {
      // The escaped character is consumed here and never reaches the quote test below. That is
      // what makes '/d/it'\''s' work: the quote closes, \' adds a literal quote, a new quote
      // opens, and the word is /d/it's.
      char e = line[++i];
      cur += e == 'n' ? '\n' : e == 'r' ? '\r' : e;
      inWord = true;
      continue;
    }
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        cur += c;
      }
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      // Opening a quote starts a word even if nothing follows, so '' yields an empty word and is
      // not lost.
      inWord = true;
      continue;
    }
    // Reached only outside quotes, so spaces inside a quoted path stay in the word. Runs of spaces
    // add no empty words because inWord is off after the first.
    if (c == ' ') {
      if (inWord) words.push_back(cur);
      cur.clear();
      inWord = false;
      continue;
    }
    cur += c;
    inWord = true;
  }
  if (quote != 0) *problem = "unterminated quote";
  if (inWord) words.push_back(cur);
  return words;
}

TEST(ServiceConfigTest, ExecStartWordsReachTheProgramUnchanged) {
  struct Case {
    std::string binary, dataDir, version;
  };
  // The rows hold what could change the meaning of the line: spaces, quotes, a semicolon,
  // variables, specifiers, backslashes, a tab and line breaks. The version with "\nExecStartPre="
  // would become a directive of its own if its line break were written raw.
  const std::vector<Case> cases = {
      {"/Apps/My App/strovia", "/d/it's", "1.0"},
      {"/b/x'; rm -rf ~; '", "/d/$HOME/%h", "1.0\nExecStartPre=/bin/evil"},
      {"/b/back\\slash", "/d/\"q\" and\ttab", "v\r1"},
  };
  for (const auto& tc : cases) {
    daemonServiceConfig c;
    c.Binary = tc.binary;
    c.DataDir = tc.dataDir;
    c.Version = tc.version;
    c.PreserveRaw = true;
    const std::string unit = renderSystemdUserUnit(c);
    const size_t start = unit.find("ExecStart=");
    ASSERT_NE(start, std::string::npos);
    // The slice ends at the Restart line, not at the first line break. A break leaked from a value
    // therefore stays inside the slice, where systemdSplit reports it.
    const size_t end = unit.find("\nRestart=always\n", start);
    ASSERT_NE(end, std::string::npos) << "the ExecStart line was broken:\n" << unit;
    std::string problem;
    // The offset 10 is the length of "ExecStart=", so the first word is the executable.
    auto words = systemdSplit(unit.substr(start + 10, end - start - 10), &problem);
    EXPECT_EQ(problem, "") << unit;
    const std::vector<std::string> want = {
        tc.binary,         "daemon",  "service",           "run", "--data-dir",        tc.dataDir,
        "--max-log-bytes", "5242880", "--log-generations", "3",   "--service-version", tc.version,
        "--preserve-raw"};
    EXPECT_EQ(words, want) << unit;
  }
}

TEST(ServiceConfigTest, EnvironmentEscape) {
  // "%" is doubled because systemd expands specifiers in Environment= as well, so the URL's "%2F"
  // has to be written "%%2F".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"a\\b\"c", "a\\\\b\\\"c"},
      {"line\nfeed\r", "linefeed"},
      {"https://h/p%2Fq", "https://h/p%%2Fq"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(systemdEnvironmentEscape(in), want) << in;

  daemonServiceConfig c;
  c.Binary = "/b";
  c.DataDir = "/d";
  // The same version is treated differently in its two places: the environment line drops the
  // break and gives 1.0X, while the ExecStart argument keeps it as the escape \n. The program can
  // therefore see two different spellings of such a version.
  c.Version = "1.0\nX";
  const std::string unit = renderSystemdUserUnit(c);
  EXPECT_NE(unit.find("\nEnvironment=\"STROVIA_SERVICE_VERSION=1.0X\"\n\n[Install]\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("--service-version '1.0\\nX'\n"), std::string::npos) << unit;
}

using PrintRun = testsupport::Captured;

PrintRun print(const clibase::Args& args) {
  return testsupport::RunCaptured(
      [&](std::ostream& out, std::ostream& err) { return runDaemonServicePrint(args, out, err); });
}

TEST(ServiceConfigTest, PrintRendersTheBuildDefaults) {
  ScopedEnv home("HOME", "/home/ana");
  ScopedEnv dataDir("STROVIA_DATA_DIR", "/srv/strovia data");
  // No --data-dir is given, so the directory comes from STROVIA_DATA_DIR; the padded " Linux "
  // shows that the command normalises the platform.
  auto r = print({"--platform", " Linux ", "--binary", "/b/strovia"});
  ASSERT_EQ(r.status, clibase::kStatusOK) << r.err;
  EXPECT_EQ(r.err, "");
  daemonServiceConfig want;
  want.Platform = "linux";
  want.Binary = "/b/strovia";
  want.DataDir = "/srv/strovia data";
  want.LaunchAtLogin = true;
  want.Version = std::string(clibase::kVersion);
  // The expected record leaves the log bounds at 0, as the parser does, and both sides get 5242880
  // and 3 from the renderer's defaults.
  EXPECT_EQ(r.out, renderSystemdUserUnit(want));
  EXPECT_NE(r.out.find("--max-log-bytes 5242880 --log-generations 3 --service-version '" +
                       std::string(clibase::kVersion) + "'\n"),
            std::string::npos);

  // Without --platform, the platform of the host (here a macOS one).
  lifecycle::ScopedServiceOps on_mac({.Host = [] { return lifecycle::ServiceHost::kMacOS; }});
  // The option carries "~/x" while the expected record holds the expanded path; the texts match
  // because expansion takes place during rendering.
  auto mac = print({"--binary", "/b/strovia", "--data-dir", "~/x", "--preserve-raw",
                    "--wait-for-source-confirmation"});
  ASSERT_EQ(mac.status, clibase::kStatusOK) << mac.err;
  want.Platform = "macos";
  want.DataDir = "/home/ana/x";
  want.PreserveRaw = true;
  want.WaitForSourceConfirmation = true;
  EXPECT_EQ(mac.out, renderLaunchAgent(want));
  EXPECT_NE(mac.out.find("\t<true/>\n"), std::string::npos);
}

TEST(ServiceConfigTest, PrintFailures) {
  // The output stays empty on every failure, so a caller who redirects it to a file never gets
  // half a definition.
  auto bad = print({"--platform", "windows", "--binary", "/b", "--data-dir", "/d"});
  EXPECT_EQ(bad.status, clibase::kStatusUsage);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "daemon service failed: unsupported platform \"windows\"\n");

  auto blank = print({"--binary", " ", "--data-dir", ""});
  EXPECT_EQ(blank.status, clibase::kStatusUsage);
  EXPECT_EQ(blank.err, "daemon service failed: --binary is required\n");

  auto flag = print({"--no-such-flag"});
  EXPECT_EQ(flag.status, clibase::kStatusUsage);
  EXPECT_EQ(flag.out, "");
  // A bad option is reported twice: the option set prints its message and usage first, then the
  // command adds its own line. The leading line break in the next check requires that order.
  EXPECT_NE(flag.err.find("daemon service print"), std::string::npos) << flag.err;  // the usage
  EXPECT_NE(flag.err.find("\ndaemon service failed: "), std::string::npos) << flag.err;

  // A help request travels the same way as a parse error, so it ends with status 2 as well.
  auto help = print({"-h"});
  EXPECT_EQ(help.status, clibase::kStatusUsage);
  EXPECT_EQ(help.out, "");
  EXPECT_NE(help.err.find("daemon service failed: flag: help requested\n"), std::string::npos)
      << help.err;
}

TEST(ServiceConfigTest, DefaultBinaryIsThisExecutable) {
  const std::string bin = clibase::defaultServiceBinary();
  ASSERT_FALSE(bin.empty());
  EXPECT_EQ(bin.front(), '/');
  // The very file this process runs, whatever the test executable is called.
  struct stat named {
  }, running{};
  // Device and inode are compared, not the path text, since one file can be reached by several
  // names. /proc/self/exe makes this case specific to Linux.
  ASSERT_EQ(::stat(bin.c_str(), &named), 0) << bin;
  ASSERT_EQ(::stat("/proc/self/exe", &running), 0);
  EXPECT_EQ(named.st_dev, running.st_dev) << bin;
  EXPECT_EQ(named.st_ino, running.st_ino) << bin;
}

}  // namespace
}  // namespace strovia::service
