/*
 * Builds and prints the status of the daemon service. runDaemonServiceStatus parses the flags,
 * asks the host's service manager for a record through inspectDaemonService, and writes it as JSON
 * or text. newDaemonServiceStatus supplies the record's defaults, and readCaptureHealth overwrites
 * the capture fields only when the archive has something to tell, so it must work on a record
 * whose DataDir is already set.
 */
#include "cli/internal/service/service_status.h"

#include <fmt/format.h>

#include "cli/internal/clibase/datadir.h"
#include "cli/internal/clibase/flagset.h"
#include "cli/internal/daemon/doctor_lines.h"
#include "cli/internal/lifecycle/opener.h"
#include "cli/internal/lifecycle/service_ops.h"
#include "cli/internal/service/service_config.h"
#include "cli/internal/service/service_logs.h"
#include "cli/internal/service/service_manager.h"
#include "cli/internal/service/service_support.h"
#include "core/base/files.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/store/tables/daemon_health.h"

namespace strovia::service {

namespace fp = base::filepath;

daemonServiceStatus newDaemonServiceStatus(std::string label, std::string definition_path,
                                           std::string data_dir) {
  daemonServiceStatus status;
  status.Label = std::move(label);
  status.PlistPath = std::move(definition_path);
  // Both log paths are derived before data_dir is moved into the record below; after that move the
  // parameter must not be read.
  const std::string log_dir = fp::Join(data_dir, kServiceLogDirName);
  status.Logs = {{"stdout", fp::Join(log_dir, kServiceStdoutLogName)},
                 {"stderr", fp::Join(log_dir, kServiceStderrLogName)}};
  status.DataDir = std::move(data_dir);
  status.LogMaxBytes = kDefaultServiceMaxLogBytes;
  status.LogGenerations = kDefaultServiceLogGenerations;
  return status;
}

void readCaptureHealth(daemonServiceStatus& status) {
  auto unknown = [&status](const base::Error& err) {
    status.CaptureState = "unknown";
    status.LastCaptureError = err.message();
  };
  // Looking for the file first keeps status free of side effects, because openCLIStore creates an
  // archive that is not there. A missing file leaves the record at "never_run"; any other stat
  // error counts as "unknown".
  auto db = base::Stat(fp::Join(status.DataDir, lifecycle::kArchiveFileName));
  if (!db) {
    if (!base::Is(db.error(), base::ErrNotExist)) unknown(db.error());
    return;
  }
  auto archive = lifecycle::openCLIStore(status.DataDir);
  if (!archive) return unknown(archive.error());
  // IfFound turns a missing row into an empty optional, so the outer check below catches read
  // errors and the inner one an archive in which no daemon has reported yet.
  auto health = sqlite::IfFound(sqlite::GetDaemonHealth(archive->store()));
  (void)archive->Close();  // read only: nothing to lose on a failed close
  if (!health) return unknown(health.error());
  if (!*health) return;
  const sqlite::DaemonHealth& row = **health;
  status.CaptureState = daemon::daemonLiveness(lifecycle::serviceOps().Now(), row);
  // A heartbeat that cannot be formatted leaves LastHeartbeat empty, and both output forms then
  // omit it.
  if (auto text = base::FormatRFC3339(row.HeartbeatAt.UTC())) status.LastHeartbeat = *text;
  status.LastCaptureError = row.LastError;
}

base::Result<daemonServiceStatus> inspectDaemonService(std::string_view data_dir) {
  DaemonServiceManager* manager = hostDaemonServiceManager();
  if (manager == nullptr)
    return base::Fail(base::NewError("status is supported on macOS and Linux only"));
  return manager->Inspect(data_dir);
}

void printDaemonServiceStatus(std::ostream& out, const daemonServiceStatus& s) {
  // Trimming only decides whether the version is blank; a version that is not blank is printed as
  // stored.
  const std::string_view version =
      base::TrimSpace(s.Version).empty() ? std::string_view("-") : s.Version;
  out << fmt::format(
      "daemon service: {} installed={} loaded={} recoverable={} launch_at_login={} version={}\n",
      s.State, s.Installed, s.Loaded, s.Recoverable, s.LaunchAtLogin, version);
  out << "capture health: " << s.CaptureState;
  if (!s.LastHeartbeat.empty()) out << " heartbeat=" << s.LastHeartbeat;
  out << "\n";
  if (!s.LastCaptureError.empty()) out << "capture error: " << s.LastCaptureError << "\n";
  if (!s.LifecycleError.empty()) out << "lifecycle error: " << s.LifecycleError << "\n";
  if (s.Recoverable) out << "recovery: strovia daemon service restart\n";
}

int runDaemonServiceStatus(const clibase::Args& args, std::ostream& out, std::ostream& err) {
  auto fs = clibase::newFlagSet("daemon service status", err);
  std::string data_dir;
  bool as_json = false;
  fs->StringVar(&data_dir, "data-dir", clibase::defaultDataDir(), "local Strovia data directory");
  fs->BoolVar(&as_json, "json", false, "print machine-readable lifecycle state");
  if (!clibase::parseFlags(*fs, args)) return clibase::kStatusUsage;
  // Checked ahead of the inspection so that an unsupported system ends with the usage status; the
  // same message from inspectDaemonService would end with the failure status.
  if (currentServiceHost() == lifecycle::ServiceHost::kOther) {
    err << "daemon service failed: status is supported on macOS and Linux only\n";
    return clibase::kStatusUsage;
  }
  auto status = inspectDaemonService(data_dir);
  if (!status) {
    err << "daemon service failed: " << status.error().message() << "\n";
    return clibase::kStatusFailure;
  }
  if (as_json) {
    // The whole text is encoded before anything is written, so a failed encoding leaves standard
    // output empty.
    auto text = json::MarshalIndent(*status);
    if (!text) {
      err << "daemon service failed: encode status: " << text.error().message() << "\n";
      return clibase::kStatusFailure;
    }
    out << *text << "\n";
    return clibase::kStatusOK;
  }
  // The exit status tells whether the state could be determined, not whether it is good: a crashed
  // service also ends with kStatusOK.
  printDaemonServiceStatus(out, *status);
  return clibase::kStatusOK;
}

}  // namespace strovia::service
