/*
 * Runs `daemon service install`, `start` and `restart` up to the point where the host's service
 * manager takes over. An install parses its options into a daemonServiceConfig, normalises the
 * platform, adds the version and possibly the crash-report settings, and renders the definition
 * before anything is installed. A dry run stops there and prints; otherwise installDaemonService
 * compares the platform with the host's manager and delegates. Status 2 stands for a request that
 * cannot be carried out as given, status 1 for a failure while resolving the target or in the
 * manager.
 */
#include "cli/internal/service/service_install.h"

#include <cstdlib>

#include <fmt/format.h>

#include "cli/internal/clibase/build_info.h"
#include "cli/internal/clibase/datadir.h"
#include "cli/internal/clibase/flagset.h"
#include "cli/internal/crashreport/crash_report.h"
#include "cli/internal/service/service_manager.h"
#include "cli/internal/service/service_support.h"
#include "core/base/text.h"

namespace strovia::service {

namespace {

// An unset variable and an empty one both give an empty string. The text is copied at once because
// the pointer from getenv may stop being valid when the environment changes.
std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

base::Status installDaemonService(const daemonServiceConfig& cfg, std::ostream& out) {
  // Expects the normalised word: "darwin" would be refused here, which is why the install command
  // normalises first.
  if (cfg.Platform != "macos" && cfg.Platform != "linux") {
    return base::Fail(
        base::Errorf("real install is unsupported for platform {}", base::Quote(cfg.Platform)));
  }
  DaemonServiceManager* manager = hostDaemonServiceManager();
  // Both sides use the same platform words, "macos" and "linux". A host without a service manager
  // gives null and falls through to the errors below with an empty hint.
  if (manager != nullptr && manager->Platform() == cfg.Platform) return manager->Install(cfg, out);
  // Name the platform word that does install here, when there is one.
  std::string hint;
  if (manager != nullptr)
    hint = fmt::format("; on this host use --platform {}", manager->Platform());
  if (cfg.Platform == "macos") {
    return base::Fail(base::NewError("macOS LaunchAgent install must run on macOS" + hint));
  }
  return base::Fail(base::NewError("Linux systemd user service install must run on Linux" + hint));
}

int runDaemonServiceInstall(const clibase::Args& args, std::ostream& out, std::ostream& err) {
  auto fs = clibase::newFlagSet("daemon service install", err);
  std::string platform;
  daemonServiceConfig cfg;
  bool dry_run = false;
  // The host's platform is the option's default value, so the usage text shows it.
  fs->StringVar(&platform, "platform", defaultServicePlatform(),
                "service platform: macos or linux");
  fs->StringVar(&cfg.Binary, "binary", clibase::defaultServiceBinary(), "strovia binary path");
  fs->StringVar(&cfg.DataDir, "data-dir", clibase::defaultDataDir(),
                "local Strovia data directory");
  fs->BoolVar(&cfg.PreserveRaw, "preserve-raw", false,
              "preserve local raw source snapshots (uses additional disk space)");
  fs->BoolVar(&cfg.WaitForSourceConfirmation, "wait-for-source-confirmation", false,
              "wait for Desktop onboarding to confirm sources before capture");
  fs->BoolVar(&dry_run, "dry-run", false, "print install target and service file without writing");
  fs->BoolVar(&cfg.LaunchAtLogin, "launch-at-login", true,
              "start capture automatically after login");
  // The option set has already reported the error on err, so unlike the failures below no "daemon
  // service failed" line is added.
  if (!clibase::parseFlags(*fs, args)) return clibase::kStatusUsage;

  // Has to precede the rendering and the install, which both compare the exact words. "MAC"
  // becomes "macos" here.
  cfg.Platform = normalizeServicePlatform(platform);
  cfg.Version = std::string(clibase::kVersion);
  // Only the packaged desktop build may hand its reporting settings to the
  // service; a dry run never shows them.
  if (!dry_run && crashreport::packagedDesktopProof(cfg.Binary, clibase::kVersion)) {
    // Copied as they are, blank or not; a blank value is left out when the definition is rendered.
    cfg.CrashReportDSN = envValue("STROVIA_SENTRY_DSN");
    cfg.CrashReportRelease = envValue("STROVIA_SENTRY_RELEASE");
    cfg.CrashReportEnvironment = envValue("STROVIA_SENTRY_ENVIRONMENT");
  }

  // Needed for a real install too, although the text is printed only by a dry run: it turns a
  // blank path or an unknown platform into a status 2 before the manager is called. The log bounds
  // in cfg stay 0, since rendering does not change the record.
  auto text = renderDaemonService(cfg);
  if (!text) {
    err << "daemon service failed: " << text.error().message() << "\n";
    return clibase::kStatusUsage;
  }
  if (dry_run) {
    // The path the install writes and the uninstall removes: in the
    // account's home, whatever $HOME names.
    auto target = resolvedServiceInstallPath(cfg.Platform);
    // Resolved before the first write to out, so a failed lookup leaves the output empty.
    if (!target) {
      err << "daemon service failed: " << target.error().message() << "\n";
      return clibase::kStatusFailure;
    }
    out << "dry-run install target: " << *target << "\n" << *text;
    return clibase::kStatusOK;
  }
  if (auto st = installDaemonService(cfg, out); !st) {
    err << "daemon service failed: " << st.error().message() << "\n";
    return clibase::kStatusFailure;
  }
  return clibase::kStatusOK;
}

// The verb picks the name of the option set and the wording of the error; the manager gets the
// restart flag itself and does the rest.
int runDaemonServiceControl(const clibase::Args& args, std::ostream& out, std::ostream& err,
                            bool restart) {
  const std::string verb = restart ? "restart" : "start";
  auto fs = clibase::newFlagSet("daemon service " + verb, err);
  std::string data_dir;
  fs->StringVar(&data_dir, "data-dir", clibase::defaultDataDir(), "local Strovia data directory");
  if (!clibase::parseFlags(*fs, args)) return clibase::kStatusUsage;
  DaemonServiceManager* manager = hostDaemonServiceManager();
  // Must come before Control is called, as the pointer is null on a host without a service
  // manager.
  if (manager == nullptr) {
    err << "daemon service failed: " << verb << " is supported on macOS and Linux only\n";
    return clibase::kStatusUsage;
  }
  if (auto st = manager->Control(data_dir, restart, out); !st) {
    err << "daemon service failed: " << st.error().message() << "\n";
    return clibase::kStatusFailure;
  }
  return clibase::kStatusOK;
}

}  // namespace strovia::service
