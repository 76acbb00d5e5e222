// A scratch machine for the service commands: a home directory that is both
// $HOME and the account's home (through the preloaded account-home library),
// the fake `systemctl` and `xdg-open` first on PATH, and the fake's state
// file. In exec mode the fake really runs the installed unit's command line;
// whatever it started is killed when the scratch machine goes away.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "tests/e2e/strovia_process.h"
#include "tests/fakes/systemctl/fake_systemctl.h"
#include "tests/support/wait.h"

namespace strovia::e2e {

// Polls for up to the tests' patience.
inline bool eventually(const std::function<bool()>& done) { return testsupport::WaitUntil(done); }

class ServiceMachine {
 public:
  explicit ServiceMachine(bool exec = true) {
    EXPECT_TRUE(base::MkdirAll(home()).has_value());
    EXPECT_TRUE(base::MkdirAll(tmp_ / "bin").has_value());
    for (const char* name : {"systemctl", "xdg-open"}) {
      EXPECT_EQ(::symlink(FAKE_SYSTEMCTL_BINARY, (tmp_ / ("bin/" + std::string(name))).c_str()), 0);
    }
    fakes::FakeSystemctlState state;
    state.UnitDir = unitDir();
    state.Exec = exec;
    EXPECT_TRUE(fakes::SaveFakeSystemctlState(statePath(), state));
  }
  ~ServiceMachine() {
    // Whatever the fake started goes with the test.
    if (auto s = fakes::LoadFakeSystemctlState(statePath()); s && s->MainPID > 0) {
      const pid_t pid = static_cast<pid_t>(s->MainPID);
      ::kill(pid, SIGKILL);
      // Gone (reaped by the fake's monitor) before its directory is removed.
      eventually([pid] { return ::kill(pid, 0) != 0; });
    }
  }

  std::string home() const { return tmp_ / "home"; }
  std::string path(const std::string& name) const { return tmp_ / name; }
  std::string unitDir() const { return home() + "/.config/systemd/user"; }
  std::string unitPath() const { return unitDir() + "/strovia-daemon.service"; }
  std::string statePath() const { return tmp_ / "systemctl.json"; }

  Env env() const {
    Env e(home());
    const char* path = ::getenv("PATH");
    e.Set("PATH", (tmp_ / "bin") + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    e.Set(fakes::kFakeSystemctlStateVar, statePath());
    e.Set("FAKE_ACCOUNT_HOME", home());
    e.Set("LD_PRELOAD", FAKE_ACCOUNT_HOME_SHIM);
    // The sanitizer runtime would insist on coming first.
    const char* asan = ::getenv("ASAN_OPTIONS");
    e.Set("ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0");
    return e;
  }

  Result run(const std::vector<std::string>& args) const { return RunStrovia(args, env()); }

  fakes::FakeSystemctlState state() const {
    return fakes::LoadFakeSystemctlState(statePath()).value();
  }
  template <typename F>
  void change(F&& f) {
    fakes::FakeSystemctlState s = state();
    f(s);
    ASSERT_TRUE(fakes::SaveFakeSystemctlState(statePath(), s));
  }

 private:
  TempDir tmp_;
};

}  // namespace strovia::e2e
