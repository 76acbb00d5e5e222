// For the LaunchAgent lifecycle's tests: a scratch account home (also
// $HOME) on a host that answers kMacOS, the fake launchd answering for
// launchctl, plutil and open through ServiceOps, user id 501, and a clock
// that the wait loops' pauses move forward instead of sleeping.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/internal/clibase/cli_testing.h"
#include "cli/internal/lifecycle/service_ops.h"
#include "cli/internal/service/service_config.h"
#include "core/base/files.h"
#include "tests/fakes/launchd/fake_launchd.h"

namespace strovia::service::testing {

// Gathers the hooks of a ServiceOps around one scratch directory, so that service code runs
// against launchd_ and now_ instead of the machine. A command goes from RunCommand into the fake,
// and a test then looks at the result through job(), plist() and slept(). The hooks capture this,
// so they are usable only while the object lives at the same address.
class FakeMacHost {
 public:
  FakeMacHost()
      : home_env_("HOME", tmp_ / "home"),
        data_env_("STROVIA_DATA_DIR", std::nullopt),
        ops_(makeOps()) {
    // Creates the home itself but not Library/LaunchAgents below it; that directory has to be made
    // before a plist can be written there.
    EXPECT_TRUE(base::MkdirAll(home()).has_value());
  }

  std::string home() const { return tmp_ / "home"; }
  std::string agentsDir() const { return home() + "/Library/LaunchAgents"; }
  std::string plistPath() const {
    return agentsDir() + "/" + std::string(kDaemonServiceLabel) + ".plist";
  }
  std::string dataDir() const { return home() + "/.strovia"; }
  std::string path(const std::string& name) const { return tmp_ / name; }
  // An executable to name with --binary.
  std::string binary() {
    const std::string p = tmp_ / "bin/strovia";
    // Written on the first call only, so a test that changes the file keeps its change when it
    // asks for the path again.
    if (!*base::Exists(p)) {
      EXPECT_TRUE(base::MkdirAll(tmp_ / "bin").has_value());
      EXPECT_TRUE(base::WriteFile(p, "#!/bin/sh\n", 0755).has_value());
    }
    return p;
  }

  fakes::FakeLaunchd& launchd() { return launchd_; }
  const fakes::FakeLaunchdJob* job() const { return launchd_.Job(kDaemonServiceLabel); }
  fakes::FakeLaunchdJob* mutableJob() { return launchd_.MutableJob(kDaemonServiceLabel); }
  // A plist that cannot be read gives "", the same as an empty one.
  std::string plist() const { return base::ReadFile(plistPath()).value_or(""); }
  base::Duration slept() const { return slept_; }

 private:
  lifecycle::ServiceOps makeOps() {
    lifecycle::ServiceOps ops;
    ops.Host = [] { return lifecycle::ServiceHost::kMacOS; };
    ops.AccountHomeDir = [this]() -> base::Result<std::string> { return home(); };
    ops.UserID = [] { return uid_t{501}; };
    ops.RunCommand = [this](std::string_view program, const std::vector<std::string>& args) {
      fakes::LaunchdRun run = launchd_.Run(program, args);
      base::CombinedOutput out;
      out.output = run.output;
      // A non-zero exit becomes an error status, while the output set above is kept, so the caller
      // gets both.
      if (run.exit_code != 0)
        out.status = base::Fail(base::Errorf("exit status {}", run.exit_code));
      return out;
    };
    ops.Now = [this] { return now_; };
    ops.Pause = [this](base::Duration d) {
      // Both counters move together: pauses of 2 and 3 units leave now_ five units later and
      // slept_ five larger.
      now_ = now_.Add(d);
      slept_ += d;
    };
    return ops;
  }

  clibase::testing::TempDir tmp_;
  clibase::testing::ScopedEnv home_env_;
  clibase::testing::ScopedEnv data_env_;
  fakes::FakeLaunchd launchd_{501};
  base::Time now_ = base::Time::Unix(1767225600);
  base::Duration slept_ = 0;
  // Declared last because makeOps captures the members above: they are constructed before the
  // hooks exist and destroyed after them.
  lifecycle::ScopedServiceOps ops_;
};

}  // namespace strovia::service::testing
