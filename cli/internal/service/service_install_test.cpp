/*
 * Drives the install command against a FakeServiceHost and checks how crash-report settings are
 * granted to a packaged build. The install cases compare the output, the status, the unit file and
 * the list of service-manager verbs the fake recorded, where an empty list means that no service
 * command was run. The reporting cases build small app bundles on disk with makeBundle and
 * manifest, then vary one property at a time. ScopedServiceOps replaces single host functions,
 * such as the platform or the account's home, for the rest of its scope.
 */
#include "cli/internal/service/service_install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/internal/clibase/build_info.h"
#include "cli/internal/crashreport/crash_report.h"
#include "cli/internal/service/service_testing.h"

namespace strovia::service {
namespace {

using clibase::testing::ScopedEnv;
using ::testing::ElementsAre;
using testing::FakeServiceHost;
using ::testing::HasSubstr;
using ::testing::Not;

// A packaged desktop build: <app>.app/Contents/Resources/bin/strovia with the
// manifest beside bin.
std::string makeBundle(const std::string& root, const std::string& manifest) {
  const std::string resources = root + "/Strovia.app/Contents/Resources";
  // The nested bin directory is created first, which also creates the Resources directory that the
  // manifest goes into.
  EXPECT_TRUE(base::MkdirAll(resources + "/bin").has_value());
  EXPECT_TRUE(base::WriteFile(resources + "/bin/strovia", "#!/bin/sh\n", 0755).has_value());
  EXPECT_TRUE(base::WriteFile(resources + "/observability.json", manifest).has_value());
  return resources + "/bin/strovia";
}

// The arguments are pasted in without JSON escaping, so they must not hold quotes or backslashes.
// The extra key "other" makes sure that a manifest with unknown members is still accepted.
std::string manifest(int schema, const std::string& release, const std::string& env,
                     const std::string& proof = std::string(crashreport::kDesktopBundleMarker)) {
  return "{\"schemaVersion\":" + std::to_string(schema) + ",\"bundleProof\":\"" + proof +
         "\",\"release\":\"" + release + "\",\"environment\":\"" + env + "\",\"other\":1}";
}

TEST(InstallCommandTest, DryRunPrintsTheTargetAndTheUnitAndWritesNothing) {
  FakeServiceHost host;
  // Set on purpose: the expected text below has no crash-report values, so a dry run that let the
  // variable through would fail the comparison.
  ScopedEnv dsn("STROVIA_SENTRY_DSN", "https://key@reports.example/1");
  testing::Outcome r = testing::RunCommand(
      runDaemonServiceInstall, {"--dry-run", "--platform", " Linux ", "--binary", "/opt/s/strovia",
                                "--data-dir", "~/arch", "--preserve-raw"});
  EXPECT_EQ(r.status, 0) << r.err;
  daemonServiceConfig cfg;
  cfg.Platform = "linux";
  cfg.Binary = "/opt/s/strovia";
  cfg.DataDir = "~/arch";
  cfg.PreserveRaw = true;
  cfg.LaunchAtLogin = true;
  cfg.Version = std::string(clibase::kVersion);
  // The whole output is compared: one line with the target, then the unit exactly as the renderer
  // gives it, with no line in between.
  EXPECT_EQ(r.out,
            "dry-run install target: " + host.unitPath() + "\n" + renderSystemdUserUnit(cfg));
  EXPECT_THAT(r.out, HasSubstr("--data-dir '" + host.home() + "/arch'"));
  // Neither a service command nor a file may come from a dry run, so the configuration directory
  // and the data directory must both still be absent.
  EXPECT_THAT(host.verbs(), ::testing::ElementsAre());
  EXPECT_FALSE(*base::Exists(host.home() + "/.config"));
  EXPECT_FALSE(*base::Exists(host.home() + "/arch"));

  // The fake host is a Linux one, yet a macOS dry run succeeds. The check against the host belongs
  // to the real install, so either definition can be previewed anywhere.
  r = testing::RunCommand(runDaemonServiceInstall,
                          {"--dry-run", "--platform", "darwin", "--data-dir", "/d"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("dry-run install target: " + host.home() +
                                "/Library/LaunchAgents/dev.strovia.daemon.plist\n<?xml"))
      << r.out;
}

// The dry run names the file that the install writes and the uninstall
// removes: in the account's home, not in $HOME.
TEST(InstallCommandTest, DryRunTargetIsInTheAccountHomeWhateverHOMESays) {
  FakeServiceHost host;
  // HOME now points to an existing directory that differs from the account's home, so a path built
  // from $HOME would be usable but wrong, and the comparison with unitPath() would catch it.
  ScopedEnv elsewhere("HOME", host.path("elsewhere"));
  ASSERT_TRUE(base::MkdirAll(host.path("elsewhere")).has_value());
  testing::Outcome install =
      testing::RunCommand(runDaemonServiceInstall, {"--dry-run", "--platform", "linux", "--binary",
                                                    host.binary(), "--data-dir", host.path("a")});
  ASSERT_EQ(install.status, 0) << install.err;
  EXPECT_TRUE(install.out.starts_with("dry-run install target: " + host.unitPath() + "\n"))
      << install.out;

  // A failing account lookup fails the dry run rather than naming a guess.
  lifecycle::ScopedServiceOps no_home(
      {.AccountHomeDir = []() -> base::Result<std::string> { return std::string(" "); }});
  testing::Outcome failed =
      testing::RunCommand(runDaemonServiceInstall, {"--dry-run", "--platform", "linux", "--binary",
                                                    host.binary(), "--data-dir", host.path("a")});
  // The blank home " " counts as no home. The status is 1, not 2, because the options were fine
  // and the lookup failed; the empty output shows that nothing is printed before the target is
  // known.
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err,
            "daemon service failed: resolve home directory: current account has no home "
            "directory\n");
  EXPECT_THAT(host.verbs(), ElementsAre());
}

// The statuses tell how far each request got. An unknown platform and a blank binary are refused
// while rendering, with 2. "MAC" is a valid platform and renders, so it is refused only by the
// installer, with 1, and gets the hint naming the platform that works here.
TEST(InstallCommandTest, PlatformsThisHostCannotInstall) {
  FakeServiceHost host;
  struct Case {
    clibase::Args args;
    int status;
    std::string err;
  } cases[] = {
      {{"--platform", "windows"}, 2, "daemon service failed: unsupported platform \"windows\"\n"},
      {{"--platform", "MAC", "--data-dir", "/d"},
       1,
       "daemon service failed: macOS LaunchAgent install must run on macOS; on this host use "
       "--platform linux\n"},
      {{"--platform", "linux", "--binary", "  "},
       2,
       "daemon service failed: --binary is required\n"},
      {{"--nope"}, 2, "flag provided but not defined: -nope\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    testing::Outcome r = testing::RunCommand(runDaemonServiceInstall, c.args);
    EXPECT_EQ(r.status, c.status);
    // Only the start is compared, because an unknown option is followed by the usage text.
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
  // Called directly because the command could not get this far: its rendering step refuses "bsd"
  // first, with a different message.
  EXPECT_EQ(
      installDaemonService(daemonServiceConfig{.Platform = "bsd"}, std::cout).error().message(),
      "real install is unsupported for platform \"bsd\"");
}

// Without --platform, install and print describe the service manager of the
// host they run on.
TEST(InstallCommandTest, PlatformDefaultsToTheHost) {
  FakeServiceHost host;
  struct Case {
    const char* name;
    lifecycle::ServiceHost host;
    std::string target;
    std::string first_line;
  } cases[] = {
      {"linux", lifecycle::ServiceHost::kLinux, host.unitPath(), "[Unit]\n"},
      {"macos", lifecycle::ServiceHost::kMacOS,
       host.home() + "/Library/LaunchAgents/dev.strovia.daemon.plist",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"},
  };
  // Each round overrides the host on top of the fake one and drops the override at the end of the
  // round. The account's home is supplied again so that the target stays inside the fake host's
  // directories.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lifecycle::ScopedServiceOps on_host(
        {.Host = [&c] { return c.host; },
         .AccountHomeDir = [&host]() -> base::Result<std::string> { return host.home(); }});
    testing::Outcome r =
        testing::RunCommand(runDaemonServiceInstall,
                            {"--dry-run", "--binary", host.binary(), "--data-dir", host.path("a")});
    ASSERT_EQ(r.status, 0) << r.err;
    // The target and the first line of the definition are checked together, so a path for one
    // platform with the text of the other cannot pass.
    EXPECT_TRUE(r.out.starts_with("dry-run install target: " + c.target + "\n" + c.first_line))
        << r.out;
    // Print must choose the same default as install, otherwise the two commands would describe
    // different services on one host.
    testing::Outcome printed = testing::RunCommand(
        runDaemonServicePrint, {"--binary", host.binary(), "--data-dir", host.path("a")});
    ASSERT_EQ(printed.status, 0) << printed.err;
    EXPECT_TRUE(printed.out.starts_with(c.first_line)) << printed.out;
    // The usage text names the default too.
    testing::Outcome usage = testing::RunCommand(runDaemonServiceInstall, {"-h"});
    EXPECT_THAT(usage.err, HasSubstr("service platform: macos or linux (default \"" +
                                     std::string(c.name) + "\")"));
  }
  EXPECT_THAT(host.verbs(), ElementsAre());
}

TEST(InstallCommandTest, OnlyAPackagedDesktopBuildHandsOnItsReportingSettings) {
  FakeServiceHost host;
  ScopedEnv dsn("STROVIA_SENTRY_DSN", "https://key@reports.example/1");
  ScopedEnv release("STROVIA_SENTRY_RELEASE", " strovia@1.0 ");
  ScopedEnv env("STROVIA_SENTRY_ENVIRONMENT", "beta");
  // The manifest's release is built from kVersion because the proof requires it to match the
  // running build; a fixed number would break with the next version.
  const std::string bundled = makeBundle(
      host.path("apps"), manifest(2, "strovia@" + std::string(clibase::kVersion), "beta"));

  // Reads the installed unit afresh on each call. A missing file gives an empty string, which
  // would satisfy the "does not contain" check, so the status is asserted first.
  auto unit = [&] { return base::ReadFile(host.unitPath()).value_or(""); };
  testing::Outcome r = testing::RunCommand(
      runDaemonServiceInstall,
      {"--platform", "linux", "--binary", host.binary(), "--data-dir", host.path("a")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(unit(), Not(HasSubstr("STROVIA_SENTRY")));

  // The same bundled binary that passes the proof in the next step is used here, so the dry run
  // alone explains why the settings are absent.
  r = testing::RunCommand(runDaemonServiceInstall, {"--dry-run", "--platform", "linux", "--binary",
                                                    bundled, "--data-dir", host.path("a")});
  EXPECT_THAT(r.out, Not(HasSubstr("STROVIA_SENTRY")));

  r = testing::RunCommand(runDaemonServiceInstall, {"--platform", "linux", "--binary", bundled,
                                                    "--data-dir", host.path("a")});
  ASSERT_EQ(r.status, 0) << r.err;
  // The three lines are matched as one block, which fixes their order. The spaces around the
  // release are kept: the installer passes the variable on without trimming it.
  EXPECT_THAT(unit(), HasSubstr("Environment=\"STROVIA_SENTRY_DSN=https://key@reports.example/1\"\n"
                                "Environment=\"STROVIA_SENTRY_RELEASE= strovia@1.0 \"\n"
                                "Environment=\"STROVIA_SENTRY_ENVIRONMENT=beta\"\n"));
  // Besides the file, the environment recorded by the fake host must hold the same untrimmed
  // value.
  EXPECT_EQ(host.state().LastEnvironment["STROVIA_SENTRY_RELEASE"], " strovia@1.0 ");
}

// Only the first row is accepted; each of the next four changes a single field of it. "Beta" fails
// although "beta" is accepted below, so channel names are case-sensitive.
TEST(CrashReportTest, BundleProof) {
  clibase::testing::TempDir tmp;
  const std::string v = "1.2.3";
  struct Case {
    std::string name;
    std::string manifest;
    bool proof;
  } cases[] = {
      {"the shipped manifest", manifest(2, "strovia@1.2.3", "stable"), true},
      {"an older schema", manifest(1, "strovia@1.2.3", "stable"), false},
      {"another version's release", manifest(2, "strovia@1.2.4", "stable"), false},
      {"an unknown channel", manifest(2, "strovia@1.2.3", "Beta"), false},
      {"another marker", manifest(2, "strovia@1.2.3", "beta", "strovia-desktop-bundle-v02"), false},
      {"not JSON", "{", false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Every row gets its own numbered directory, so no manifest is left over from the row before.
    const std::string bin = makeBundle(tmp / std::to_string(i), cases[i].manifest);
    EXPECT_EQ(crashreport::packagedDesktopProof(bin, v), cases[i].proof);
  }
  const std::string good = makeBundle(tmp / "good", manifest(2, "strovia@1.2.3", "beta"));
  // The bundle itself is good, as the link check below shows; a blank version is enough to deny
  // the proof.
  EXPECT_FALSE(crashreport::packagedDesktopProof(good, "  "));
  // A link to the shipped binary is judged by where it leads.
  ASSERT_EQ(::symlink(good.c_str(), (tmp / "link").c_str()), 0);
  EXPECT_TRUE(crashreport::packagedDesktopProof(tmp / "link", v));
  // Outside a bundle layout, whatever the manifest says.
  ASSERT_TRUE(base::MkdirAll(tmp / "x/Contents/Resources/bin").has_value());
  ASSERT_TRUE(base::WriteFile(tmp / "x/Contents/Resources/bin/strovia", "", 0755).has_value());
  ASSERT_TRUE(base::WriteFile(tmp / "x/Contents/Resources/observability.json",
                              manifest(2, "strovia@1.2.3", "beta"))
                  .has_value());
  // The manifest is the one that passed above, but the directory is called "x" and not
  // "Strovia.app", so the path alone decides.
  EXPECT_FALSE(crashreport::packagedDesktopProof(tmp / "x/Contents/Resources/bin/strovia", v));
  // The test binary itself is no desktop build, so a service run here never reports.
  ScopedEnv dsn("STROVIA_SENTRY_DSN", "https://key@reports.example/1");
  // Having a DSN in the environment is not enough; without the bundle proof no settings are
  // returned.
  EXPECT_FALSE(crashreport::daemonCrashReportSettings(clibase::kVersion).has_value());
}

// Surrounding spaces are trimmed and a well-formed name is kept; every other input collapses to
// the fixed "strovia@unknown" and is not repaired. So "1.2.3" does not gain the missing prefix,
// and a line break inside the name rejects it whole. The long row uses only permitted characters,
// but its version part has 82 of them, so it is the length that is refused.
TEST(CrashReportTest, ReleaseNames) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {" strovia@1.2.3-beta.4+x_y ", "strovia@1.2.3-beta.4+x_y"},
      {"1.2.3", "strovia@unknown"},
      {"strovia@v1", "strovia@unknown"},
      {"strovia@1\n2", "strovia@unknown"},
      {"strovia@1" + std::string(81, 'a'), "strovia@unknown"},
      {"", "strovia@unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(crashreport::safeDaemonRelease(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace strovia::service
