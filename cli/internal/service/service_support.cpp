/*
 * Implements the helpers that the service managers share. Commands, the clock, pauses and the
 * account home come from lifecycle::serviceOps(), so tests can replace them, while file work goes
 * straight to the system. The home lookup feeds both the install path and the lifecycle lock,
 * which is tied to the account and not to a data directory. Errors are wrapped with the step that
 * failed on their way up, and waitForServiceState polls a caller's reading until the state has
 * held long enough.
 */
#include "cli/internal/service/service_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "cli/internal/clibase/datadir.h"
#include "cli/internal/lifecycle/lifecycle_lock.h"
#include "cli/internal/lifecycle/service_ops.h"
#include "cli/internal/service/service_config.h"
#include "core/base/files.h"
#include "core/base/path.h"
#include "core/base/text.h"

namespace strovia::service {

namespace fp = base::filepath;

namespace {

constexpr size_t kCommandErrorLimit = 500;
constexpr std::string_view kServiceLockSuffix = ".service-lifecycle.lock";
constexpr std::string_view kServiceLockLabel = "service lifecycle";

// Follows links, so a path and the target of its link give the same device and inode;
// serviceLifecycleLockBase compares exactly these.
base::Result<struct stat> statFollow(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::ErrnoError("stat", path, errno));
  return st;
}

}  // namespace

lifecycle::ServiceHost currentServiceHost() { return lifecycle::serviceOps().Host(); }

ServiceCommandResult runDaemonServiceCommand(std::string_view program,
                                             const std::vector<std::string>& args) {
  base::CombinedOutput run = lifecycle::serviceOps().RunCommand(program, args);
  return {std::string(base::TrimSpace(run.output)), std::move(run.status)};
}

std::string commandError(std::string_view output, const base::Error& err) {
  const std::string_view trimmed = base::TrimSpace(output);
  if (trimmed.empty()) return err.message();
  // Output of exactly 500 bytes is kept whole; 501 bytes become the first 500 plus "...", 503 in
  // all.
  if (trimmed.size() > kCommandErrorLimit)
    return std::string(trimmed.substr(0, kCommandErrorLimit)) + "...";
  return std::string(trimmed);
}

base::Status requireServiceBinary(const std::string& binary) {
  auto info = base::Stat(binary);
  if (!info) return base::Fail(base::Wrapf(info.error(), "inspect binary {}", binary));
  // One execute bit of the three is enough: mode 0744 passes and 0644 fails. Whether the current
  // user may run the file is not tested.
  if (!info->IsRegular() || (info->mode & 0111) == 0) {
    return base::Fail(base::Errorf("binary {} must be a regular executable file", binary));
  }
  return base::Ok();
}

base::Error serviceRollbackFailure(const base::Error& cause, std::string_view step,
                                   const base::Status& rollback) {
  if (rollback)
    return base::WrapMessage(
        fmt::format("{}: {}; previous service restored", step, cause.message()), cause);
  return base::WrapMessage(fmt::format("{}: {}; rollback also failed: {}", step, cause.message(),
                                       rollback.error().message()),
                           cause);
}

base::Status wrapServiceStep(base::Status st, std::string_view context) {
  if (!st) return base::Fail(base::Wrap(st.error(), context));
  return base::Ok();
}

base::Result<std::string> stageServiceFile(std::string_view target, std::string_view bytes) {
  // The temporary file shares the target's directory, and so its file system, which a later rename
  // onto the target needs. mkostemp replaces the X characters in place, so from then on tmpl is
  // the real path.
  std::string tmpl = fp::Join(fp::Dir(target), "." + fp::Base(target) + ".XXXXXX");
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("open", tmpl, errno));
  base::UniqueFd file(fd);
  // The steps sit in a lambda so that an early return from TRY ends only the lambda and still
  // passes through the cleanup below.
  auto fill = [&]() -> base::Status {
    if (::fchmod(file.get(), base::kPrivateFileMode) != 0) {
      return base::Fail(base::ErrnoError("chmod", tmpl, errno));
    }
    TRY(base::WriteAll(file.get(), bytes, tmpl));
    TRY(base::SyncFd(file.get(), tmpl));
    // Release gives up ownership before the close, so the descriptor cannot be closed a second
    // time, and an error reported by close still counts as a failed write.
    if (::close(file.Release()) != 0) return base::Fail(base::ErrnoError("close", tmpl, errno));
    return base::Ok();
  };
  if (auto st = fill(); !st) {
    file.Reset();
    (void)::unlink(tmpl.c_str());  // the write error is the one to report
    return base::Fail(st.error());
  }
  return tmpl;
}

base::Result<std::string> currentAccountHomeDir() {
  std::string home = TRY(lifecycle::serviceOps().AccountHomeDir());
  if (base::TrimSpace(home).empty())
    return base::Fail(base::NewError("current account has no home directory"));
  return home;
}

base::Result<std::string> resolvedServiceInstallPath(std::string_view platform) {
  if (platform != "linux" && platform != "macos") {
    return base::Fail(base::Errorf("unsupported service platform {}", base::Quote(platform)));
  }
  auto home = currentAccountHomeDir();
  if (!home) return base::Fail(base::Wrap(home.error(), "resolve home directory"));
  if (platform == "linux") return fp::Join(*home, ".config", "systemd", "user", kSystemdUnitName);
  return fp::Join(*home, "Library", "LaunchAgents", std::string(kDaemonServiceLabel) + ".plist");
}

base::Result<std::string> serviceLifecycleLockBase() {
  auto home = currentAccountHomeDir();
  if (!home) return base::Fail(base::Wrap(home.error(), "resolve service owner home"));
  auto resolved = clibase::resolveServicePath(*home);
  if (!resolved) return base::Fail(base::Wrap(resolved.error(), "resolve service owner home"));
  // Resolving links gives every spelling of the home the same lock file. With /home/a linking to
  // /data/a, both names lead to a lock under /data/a.
  char* real = ::realpath(resolved->c_str(), nullptr);
  if (real == nullptr) {
    return base::Fail(base::Wrap(base::ErrnoError("realpath", *resolved, errno),
                                 "canonicalize service owner home"));
  }
  const std::string canonical(real);
  ::free(real);
  auto home_info = statFollow(*resolved);
  if (!home_info) return base::Fail(base::Wrap(home_info.error(), "inspect service owner home"));
  auto canonical_info = statFollow(canonical);
  if (!canonical_info)
    return base::Fail(base::Wrap(canonical_info.error(), "inspect canonical service owner home"));
  // Device and inode together identify the directory. If a link was switched between the two
  // lookups, the paths name different directories and the lock might not exclude the other users
  // of this home.
  if (home_info->st_dev != canonical_info->st_dev || home_info->st_ino != canonical_info->st_ino) {
    return base::Fail(
        base::NewError("service owner home identity changed while resolving lifecycle lock"));
  }
  return fp::Join(canonical, "." + std::string(kDaemonServiceLabel));
}

base::Result<base::FileLock> tryAcquireServiceLifecycleLock() {
  const std::string lock_base = TRY(serviceLifecycleLockBase());
  return lifecycle::acquireLifecycleFileLock(lock_base, kServiceLockSuffix, kServiceLockLabel,
                                             /*exclusive=*/true);
}

base::Status waitForServiceState(const std::function<base::Result<ServiceWaitReading>()>& read,
                                 const std::function<base::Error()>& timeout) {
  const lifecycle::ServiceOps& ops = lifecycle::serviceOps();
  const base::Time deadline = ops.Now().Add(kServiceWaitDeadline);
  int confirmations = 0;
  base::Time first_confirmation;
  for (;;) {
    const ServiceWaitReading reading = TRY(read());
    const base::Time now = ops.Now();
    if (reading.Confirming) {
      // The span is measured from the first confirming reading of the current streak, not from the
      // start of the wait.
      if (confirmations == 0) first_confirmation = now;
      ++confirmations;
      // Both conditions must hold. With quick reads every 100 ms the third confirmation comes
      // after about 200 ms, so the 2 s span decides; with slow reads the count does.
      if (confirmations >= kServiceWaitConfirmations &&
          now.Sub(first_confirmation) >= kServiceWaitSpan) {
        return base::Ok();
      }
    } else {
      // One reading that does not confirm discards the streak, so a service that flaps between
      // states is not accepted.
      confirmations = 0;
    }
    if (reading.Terminal) return base::Fail(*reading.Terminal);
    // Checked after the reading, so a success found at the deadline still counts. With a 5 s limit
    // and a 2 s span, a streak that starts later than about 3 s into the wait normally times out.
    if (!ops.Now().Before(deadline)) return base::Fail(timeout());
    ops.Pause(kServiceWaitPause);
  }
}

}  // namespace strovia::service
