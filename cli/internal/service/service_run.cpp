/*
 * Prepares everything the capture daemon needs as a service, calls it and turns its end into a
 * status and a crash report. Until both logs are open, a failed step returns early with a message
 * on the process's own error stream; afterwards the daemon's status is returned. The daemon is a
 * parameter of runDaemonServiceStart, so tests can pass a function of their own, and the shorter
 * overload supplies the real one.
 */
#include "cli/internal/service/service_run.h"

#include <unistd.h>

#include <exception>
#include <typeinfo>

#include <fmt/format.h>

#include "cli/internal/clibase/build_info.h"
#include "cli/internal/clibase/datadir.h"
#include "cli/internal/clibase/flagset.h"
#include "cli/internal/crashreport/crash_report.h"
#include "cli/internal/daemon/daemon_loop.h"
#include "cli/internal/lifecycle/deletion.h"
#include "cli/internal/lifecycle/lifecycle_lock.h"
#include "cli/internal/service/rotating_log.h"
#include "cli/internal/service/service_config.h"
#include "cli/internal/service/service_logs.h"
#include "core/capture/reconciler.h"

namespace strovia::service {

namespace {

int fail(std::ostream& err, std::string_view message, int status = clibase::kStatusFailure) {
  err << "daemon service failed: " << message << "\n";
  return status;
}

}  // namespace

int runDaemonServiceStart(const clibase::Args& daemon_args, std::ostream& out_log,
                          std::ostream& err_log, const crashreport::DaemonCrashReporter& reporter,
                          const DaemonMain& daemon) {
  // Both handlers rethrow, so this first value is not returned.
  int status = clibase::kStatusFailure;
  try {
    status = daemon(daemon_args, out_log, err_log);
  } catch (const std::exception& e) {
    // The exception is caught by reference, so typeid gives the type actually thrown, not
    // std::exception.
    reporter.CaptureCrash(typeid(e).name(), e.what());
    // Flushed here because the exception may end the process, and the flush in runDaemonServiceRun
    // is skipped when it passes through.
    reporter.Flush();
    // A bare throw passes on the original object; throwing e would slice it to std::exception.
    throw;
  } catch (...) {
    reporter.CaptureCrash("unknown", "");
    reporter.Flush();
    throw;
  }
  out_log.flush();
  err_log.flush();
  // Only records the failure; the caller must flush the reporter to send it.
  if (status != clibase::kStatusOK) reporter.CaptureFailure(status);
  return status;
}

int runDaemonServiceStart(const clibase::Args& daemon_args, std::ostream& out_log,
                          std::ostream& err_log, const crashreport::DaemonCrashReporter& reporter) {
  return runDaemonServiceStart(daemon_args, out_log, err_log, reporter, daemon::runDaemonStart);
}

int runDaemonServiceRun(const clibase::Args& args, std::ostream& out, std::ostream& err) {
  auto fs = clibase::newFlagSet("daemon service run", err);
  std::string data_dir, version;
  int64_t max_bytes = 0, generations = 0;
  base::Duration interval = 0;
  bool preserve_raw = false, wait_confirmation = false;
  fs->StringVar(&data_dir, "data-dir", clibase::defaultDataDir(), "local Strovia data directory");
  fs->IntVar(&max_bytes, "max-log-bytes", kDefaultServiceMaxLogBytes,
             "maximum bytes per active log or generation");
  fs->IntVar(&generations, "log-generations", kDefaultServiceLogGenerations,
             "rotated generations retained per stream");
  fs->StringVar(&version, "service-version", std::string(clibase::kVersion),
                "installed service version");
  fs->DurationVar(&interval, "poll-interval", capture::kDefaultPollInterval,
                  "source reconciliation interval");
  fs->BoolVar(&preserve_raw, "preserve-raw", false,
              "preserve local raw source snapshots (uses additional disk space)");
  fs->BoolVar(&wait_confirmation, "wait-for-source-confirmation", false,
              "wait for Desktop onboarding to confirm sources before capture");
  if (!clibase::parseFlags(*fs, args)) return clibase::kStatusUsage;

  // Both bounds are checked before any waiting, locking or opening. The limits are spelled out in
  // the messages, so a change to kMinServiceLogBytes or kMaxServiceLogGenerations must be made
  // there too.
  if (max_bytes < kMinServiceLogBytes)
    return fail(err, "--max-log-bytes must be at least 1024", clibase::kStatusUsage);
  // Both ends are allowed: 1 and 20 pass, 0 and 21 are refused.
  if (generations < 1 || generations > kMaxServiceLogGenerations) {
    return fail(err, "--log-generations must be between 1 and 20", clibase::kStatusUsage);
  }

  // Waits before taking the archive lock, so the lock is not held for as long as the confirmation
  // takes.
  if (wait_confirmation) {
    if (auto st = daemon::waitForSourceConfirmationFile(data_dir, out); !st)
      return fail(err, st.error().message());
  }
  auto lock = lifecycle::tryAcquireArchiveLifecycleLock(data_dir);
  if (!lock) return fail(err, lock.error().message());
  // Asked with the lock already held, so the answer belongs to the period the lock covers.
  if (auto st = lifecycle::requireArchiveDeletionComplete(data_dir); !st)
    return fail(err, st.error().message());
  auto layout = daemonServiceLogPathsWithBounds(data_dir, max_bytes, generations);
  if (!layout) return fail(err, layout.error().message());

  auto out_log = newRotatingLogWriter(layout->Stdout, max_bytes, generations);
  if (!out_log) return fail(err, "open stdout log: " + out_log.error().message());
  auto err_log = newRotatingLogWriter(layout->Stderr, max_bytes, generations);
  if (!err_log) {
    (void)(*out_log)->Close();
    // This return skips the closes at the end of the function, so the first log is closed just
    // above.
    return fail(err, "open stderr log: " + err_log.error().message());
  }
  // The streams point to the buffers, which write to the log writers. Locals are destroyed in
  // reverse order, so each goes before what it depends on.
  RotatingLogStreambuf out_buf(**out_log), err_buf(**err_log);
  std::ostream out_stream(&out_buf), err_stream(&err_buf);

  // Here log_bound is the limit of one file, not the total across files and streams.
  out_stream << fmt::format("service starting version={} pid={} log_bound={} generations={}\n",
                            version, ::getpid(), max_bytes, generations);
  const crashreport::DaemonCrashReporter reporter = crashreport::configureDaemonSentry(version);

  // The daemon takes command-line arguments, so the parsed interval is turned back into text.
  clibase::Args daemon_args = {"--data-dir", data_dir, "--poll-interval",
                               base::FormatDuration(interval)};
  if (preserve_raw) daemon_args.push_back("--preserve-raw");
  if (wait_confirmation) daemon_args.push_back("--wait-for-source-confirmation");
  const int status = runDaemonServiceStart(daemon_args, out_stream, err_stream, reporter);

  // Sends the failure recorded for a non-zero status, before the logs are closed.
  reporter.Flush();
  (void)(*err_log)->Close();  // nothing is left to report a close failure to
  (void)(*out_log)->Close();
  return status;
}

}  // namespace strovia::service
