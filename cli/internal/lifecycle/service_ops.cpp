/*
 * Supplies the system-backed defaults of the lifecycle operations and holds the one set the
 * process uses. Callers reach that set through serviceOps(), a reference to a static object built
 * from defaultServiceOps() on first use. ScopedServiceOps assigns over that same object and later
 * puts its saved copy back, so a reference taken earlier sees the replacement too. Nested scopes
 * must therefore end in reverse order of creation.
 */
#include "cli/internal/lifecycle/service_ops.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>
#include <utility>

#include "core/base/files.h"
#include "core/base/path.h"

namespace strovia::lifecycle {

namespace {

base::Result<std::string> accountHomeFromPasswd() {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  for (;;) {
    const int rc = ::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found);
    // ERANGE means the entry did not fit: the buffer doubles from 16384 bytes up to 1 MiB, and an
    // ERANGE at that size is returned as an error. The call returns its error number, so errno is
    // not consulted.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return base::Fail(base::SyscallError("look up current account", rc));
    break;
  }
  // An account without an entry is reported as rc 0 with a null result, so it needs its own check.
  if (found == nullptr) return base::Fail(base::Errorf("user: unknown userid {}", ::getuid()));
  return std::string(found->pw_dir != nullptr ? found->pw_dir : "");
}

base::Result<std::vector<std::string>> homesFromPasswd() {
  // getpwent walks one process-wide cursor; nothing else here uses it.
  std::vector<std::string> homes;
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  ::setpwent();
  for (;;) {
    const int rc = ::getpwent_r(&entry, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == ENOENT || found == nullptr) break;
    if (rc != 0) {
      ::endpwent();
      return base::Fail(base::SyscallError("list accounts", rc));
    }
    // The entry points into buf, which the next call overwrites, so the path is copied here. Empty
    // homes are dropped; duplicates stay.
    if (found->pw_dir != nullptr && found->pw_dir[0] != '\0') homes.emplace_back(found->pw_dir);
  }
  ::endpwent();
  return homes;
}

base::Status renamePath(std::string_view from, std::string_view to) {
  // A string_view need not end in a null byte, which rename() requires.
  const std::string a(from), b(to);
  if (::rename(a.c_str(), b.c_str()) != 0) {
    return base::Fail(base::ErrnoError("rename", a + " " + b, errno));
  }
  return base::Ok();
}

ServiceHost builtHost() {
#if defined(__APPLE__)
  return ServiceHost::kMacOS;
#elif defined(__linux__)
  return ServiceHost::kLinux;
#else
  return ServiceHost::kOther;
#endif
}

ServiceOps& current() {
  static ServiceOps ops = defaultServiceOps();
  return ops;
}

}  // namespace

ServiceOps defaultServiceOps() {
  ServiceOps ops;
  ops.Host = builtHost;
  ops.AccountHomeDir = accountHomeFromPasswd;
  ops.UserHomeDir = [] { return base::filepath::HomeDir(); };
  ops.UserHomes = homesFromPasswd;
  ops.RunCommand = [](std::string_view program, const std::vector<std::string>& args) {
    return base::RunCombinedOutput(program, args);
  };
  ops.UserID = [] { return ::getuid(); };
  ops.Now = [] { return base::Now(); };
  ops.Pause = [](base::Duration d) { std::this_thread::sleep_for(std::chrono::nanoseconds(d)); };
  ops.Rename = renamePath;
  ops.Remove = [](std::string_view path) { return base::Remove(path); };
  ops.RemoveArchive = removeArchiveAnchored;
  return ops;
}

const ServiceOps& serviceOps() { return current(); }

// The current set is copied before anything changes. Gaps are filled from the system defaults, not
// from the enclosing scope, so an inner scope does not inherit an outer scope's fakes.
ScopedServiceOps::ScopedServiceOps(ServiceOps replacement) : previous_(current()) {
  ServiceOps defaults = defaultServiceOps();
  // An empty std::function tests false and would throw when called. A member added to ServiceOps
  // needs its own keep line.
  auto keep = [](auto& slot, auto& fallback) {
    if (!slot) slot = std::move(fallback);
  };
  keep(replacement.Host, defaults.Host);
  keep(replacement.AccountHomeDir, defaults.AccountHomeDir);
  keep(replacement.UserHomeDir, defaults.UserHomeDir);
  keep(replacement.UserHomes, defaults.UserHomes);
  keep(replacement.RunCommand, defaults.RunCommand);
  keep(replacement.UserID, defaults.UserID);
  keep(replacement.Now, defaults.Now);
  keep(replacement.Pause, defaults.Pause);
  keep(replacement.Rename, defaults.Rename);
  keep(replacement.Remove, defaults.Remove);
  keep(replacement.RemoveArchive, defaults.RemoveArchive);
  current() = std::move(replacement);
}

ScopedServiceOps::~ScopedServiceOps() { current() = std::move(previous_); }

}  // namespace strovia::lifecycle
