// For the service manager's tests: a scratch account home, the fake
// `systemctl` answering in process through ServiceOps, and a clock that the
// wait loops' pauses move forward instead of sleeping.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/internal/clibase/cli_testing.h"
#include "cli/internal/clibase/command.h"
#include "cli/internal/lifecycle/service_ops.h"
#include "core/base/files.h"
#include "core/base/path.h"
#include "tests/fakes/systemctl/fake_systemctl.h"
#include "tests/support/command.h"

namespace strovia::service::testing {

using Outcome = testsupport::Captured;

inline Outcome RunCommand(int (*run)(const clibase::Args&, std::ostream&, std::ostream&),
                          const clibase::Args& args) {
  return testsupport::RunCaptured(
      [&](std::ostream& out, std::ostream& err) { return run(args, out, err); });
}

// The fake user manager and everything around one test's service: the
// account home (also $HOME), the unit directory, the fake's state file.
class FakeServiceHost {
 public:
  FakeServiceHost()
      : home_env_("HOME", tmp_ / "home"),
        data_env_("STROVIA_DATA_DIR", std::nullopt),
        ops_(makeOps()) {
    EXPECT_TRUE(base::MkdirAll(home()).has_value());
    fakes::FakeSystemctlState state;
    state.UnitDir = unitDir();
    EXPECT_TRUE(fakes::SaveFakeSystemctlState(statePath(), state));
  }

  std::string home() const { return tmp_ / "home"; }
  std::string unitDir() const { return home() + "/.config/systemd/user"; }
  std::string unitPath() const { return unitDir() + "/strovia-daemon.service"; }
  std::string statePath() const { return tmp_ / "systemctl.json"; }
  std::string path(const std::string& name) const { return tmp_ / name; }
  // An executable to name with --binary.
  std::string binary() {
    const std::string p = tmp_ / "bin/strovia";
    if (!*base::Exists(p)) {
      EXPECT_TRUE(base::MkdirAll(tmp_ / "bin").has_value());
      EXPECT_TRUE(base::WriteFile(p, "#!/bin/sh\n", 0755).has_value());
    }
    return p;
  }

  fakes::FakeSystemctlState state() const {
    return fakes::LoadFakeSystemctlState(statePath()).value();
  }
  template <typename F>
  void change(F&& f) {
    fakes::FakeSystemctlState s = state();
    f(s);
    ASSERT_TRUE(fakes::SaveFakeSystemctlState(statePath(), s));
  }
  // The verbs of the calls so far ("show", "enable", ...), and forgetting them.
  std::vector<std::string> verbs() const {
    std::vector<std::string> out;
    for (const auto& call : state().Calls) out.push_back(call.size() > 1 ? call[1] : "");
    return out;
  }
  void clearCalls() {
    change([](fakes::FakeSystemctlState& s) { s.Calls.clear(); });
  }
  // Verbs other than "show", in order: the changes asked of the manager.
  std::vector<std::string> changes() const {
    std::vector<std::string> out;
    for (const std::string& v : verbs()) {
      if (v != "show") out.push_back(v);
    }
    return out;
  }

  base::Time now() const { return now_; }
  base::Duration slept() const { return slept_; }

 private:
  lifecycle::ServiceOps makeOps() {
    lifecycle::ServiceOps ops;
    ops.AccountHomeDir = [this]() -> base::Result<std::string> { return home(); };
    ops.RunCommand = [this](std::string_view program, const std::vector<std::string>& args) {
      base::CombinedOutput out;
      fakes::FakeRun run = program == "systemctl"  ? fakes::RunFakeSystemctl(statePath(), args)
                           : program == "xdg-open" ? fakes::RunFakeOpener(statePath(), args)
                                                   : fakes::FakeRun{"unexpected program\n", 127};
      out.output = run.output;
      if (run.exit_code != 0)
        out.status = base::Fail(base::Errorf("exit status {}", run.exit_code));
      return out;
    };
    ops.Now = [this] { return now_; };
    ops.Pause = [this](base::Duration d) {
      now_ = now_.Add(d);
      slept_ += d;
    };
    return ops;
  }

  clibase::testing::TempDir tmp_;
  clibase::testing::ScopedEnv home_env_;
  clibase::testing::ScopedEnv data_env_;
  base::Time now_ = base::Time::Unix(1767225600);
  base::Duration slept_ = 0;
  lifecycle::ScopedServiceOps ops_;
};

}  // namespace strovia::service::testing
