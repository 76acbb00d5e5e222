/*
 * Works out where the two service logs sit under a data directory and how much disk they may fill,
 * then prints that as text or JSON. The layout function takes its bounds from the caller, so the
 * run command can pass the ones it was started with, while the command here passes the defaults.
 * The optional opening of the directory comes before the printing, so a failure there ends the
 * command with nothing on the output stream.
 */
#include "cli/internal/service/service_logs.h"

#include <fmt/format.h>

#include <limits>

#include "cli/internal/clibase/datadir.h"
#include "cli/internal/clibase/flagset.h"
#include "cli/internal/service/service_config.h"
#include "cli/internal/service/service_support.h"
#include "core/base/files.h"
#include "core/base/path.h"

namespace strovia::service {

namespace fp = base::filepath;

namespace {

// Clamps to the largest int64_t when the product does not fit. This suits non-negative factors,
// the only ones a size bound has; a product too far below zero would give the same positive limit.
int64_t saturatingMul(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<int64_t>::max();
  return r;
}

int fail(std::ostream& err, std::string_view message, int status) {
  err << "daemon service failed: " << message << "\n";
  return status;
}

}  // namespace

base::Result<daemonServiceLogs> daemonServiceLogPathsWithBounds(std::string_view data_dir,
                                                                int64_t max_bytes,
                                                                int64_t generations) {
  const std::string resolved = TRY(clibase::resolveServicePath(data_dir));
  daemonServiceLogs logs;
  logs.Directory = fp::Join(resolved, kServiceLogDirName);
  logs.Stdout = fp::Join(logs.Directory, kServiceStdoutLogName);
  logs.Stderr = fp::Join(logs.Directory, kServiceStderrLogName);
  logs.MaxBytesPerFile = max_bytes;
  logs.RetainedGenerations = generations;
  // With 1000 bytes and 3 generations, one stream may hold 1000 x 4 = 4000 bytes and both 8000. If
  // the inner product is clamped, doubling it overflows again, so the total stays at the limit.
  logs.TotalBoundBytes = saturatingMul(saturatingMul(max_bytes, generations + 1), 2);
  return logs;
}

int runDaemonServiceLogs(const clibase::Args& args, std::ostream& out, std::ostream& err) {
  auto fs = clibase::newFlagSet("daemon service logs", err);
  std::string data_dir;
  bool as_json = false, open = false;
  fs->StringVar(&data_dir, "data-dir", clibase::defaultDataDir(), "local Strovia data directory");
  fs->BoolVar(&as_json, "json", false, "print machine-readable log paths and bounds");
  fs->BoolVar(&open, "open", false, "open the log directory in Finder");
  if (!clibase::parseFlags(*fs, args)) return clibase::kStatusUsage;

  auto logs = daemonServiceLogPathsWithBounds(data_dir, kDefaultServiceMaxLogBytes,
                                              kDefaultServiceLogGenerations);
  if (!logs) return fail(err, logs.error().message(), clibase::kStatusFailure);

  // A successful --open does not replace the report: the code goes on to print, and --json can be
  // combined with it.
  if (open) {
    const lifecycle::ServiceHost host = currentServiceHost();
    if (host == lifecycle::ServiceHost::kOther) {
      return fail(err, "--open is supported on macOS and Linux only", clibase::kStatusUsage);
    }
    // Lstat looks at the entry itself, so a symlink named like the log directory is seen as a link
    // and refused below, even if it leads to a directory. A missing directory ends here, as this
    // command creates none.
    auto info = base::Lstat(logs->Directory);
    if (!info)
      return fail(err, "log directory is unavailable: " + info.error().message(),
                  clibase::kStatusFailure);
    if (info->IsSymlink() || !info->IsDir())
      return fail(err, "log directory is not a real directory", clibase::kStatusFailure);
    // kOther was turned away above, so a host that is not Linux is macOS here.
    const std::string opener =
        host == lifecycle::ServiceHost::kLinux ? "xdg-open" : "/usr/bin/open";
    ServiceCommandResult r = runDaemonServiceCommand(opener, {logs->Directory});
    if (!r.Status)
      return fail(err, "open logs: " + commandError(r.Output, r.Status.error()),
                  clibase::kStatusFailure);
  }

  if (as_json) {
    // The keys come from JsonFields in the header, so a new member stays out of the output until
    // it is listed there.
    auto text = json::MarshalIndent(*logs);
    if (!text) return fail(err, "encode logs: " + text.error().message(), clibase::kStatusFailure);
    out << *text << "\n";
    return clibase::kStatusOK;
  }
  out << "daemon logs: " << logs->Directory << "\n";
  out << "- stdout: " << logs->Stdout << "\n";
  out << "- stderr: " << logs->Stderr << "\n";
  // The total is not the product of the two numbers before it: 3 generations of 1000 bytes print a
  // total of 8000.
  out << fmt::format(
      "retention: active plus {} generations, {} bytes each ({} bytes total bound across "
      "stdout/stderr)\n",
      logs->RetainedGenerations, logs->MaxBytesPerFile, logs->TotalBoundBytes);
  return clibase::kStatusOK;
}

}  // namespace strovia::service
