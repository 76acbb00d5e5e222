// The service configuration of `daemon service print` and `install`, and the
// two service definitions rendered from it: the LaunchAgent property list and
// the systemd user unit. Both make the service manager run this program as
// `daemon service run` with the data directory, the log bounds and the
// service version, restart it when it exits, and hand it the service version
// (and, for a packaged desktop build, the crash-report settings) in its
// environment. Nothing here writes a file; all functions are thread-safe
// except where they read the process environment.
//
//   auto cfg = parseDaemonServiceConfig("daemon service print", args, err);
//   if (cfg) { auto text = renderDaemonService(*cfg); ... }
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "cli/internal/clibase/command.h"
#include "core/base/error.h"

namespace strovia::service {

// The LaunchAgent's job label; also names its file (label + ".plist") and
// the service lifecycle lock.
inline constexpr std::string_view kDaemonServiceLabel = "dev.strovia.daemon";
inline constexpr std::string_view kSystemdUnitName = "strovia-daemon.service";

inline constexpr std::string_view kDefaultServiceVersion = "0.0.0-dev";
inline constexpr int64_t kDefaultServiceMaxLogBytes = 5242880;  // 5 MiB
inline constexpr int64_t kDefaultServiceLogGenerations = 3;

// Passed by value from the option parsers to the renderers and installers.
struct daemonServiceConfig {
  std::string Platform;  // "macos" or "linux" once normalised; others are refused when rendering
  std::string Binary;
  std::string DataDir;
  bool PreserveRaw = false;
  bool WaitForSourceConfirmation = false;
  bool LaunchAtLogin = false;  // RunAtLoad and KeepAlive of the property list
  std::string Version;
  int64_t MaxLogBytes = 0;
  int64_t LogGenerations = 0;
  std::string CrashReportDSN;          // STROVIA_SENTRY_DSN
  std::string CrashReportRelease;      // STROVIA_SENTRY_RELEASE
  std::string CrashReportEnvironment;  // STROVIA_SENTRY_ENVIRONMENT
};

// A blank Version becomes "0.0.0-dev", MaxLogBytes below 1 becomes 5 MiB,
// LogGenerations below 1 becomes 3; nothing else changes.
daemonServiceConfig withDaemonServiceDefaults(daemonServiceConfig cfg);

// Trimmed and lowered; "mac", "macos", "darwin" -> "macos"; anything else
// comes back trimmed and lowered.
std::string normalizeServicePlatform(std::string_view platform);

// The platform word of the host's own service manager: "linux" on Linux,
// "macos" on macOS and on any other host (where neither can be installed).
std::string defaultServicePlatform();

// Parses the options of `print` (--platform, --binary, --data-dir,
// --preserve-raw, --wait-for-source-confirmation) in a set named `command`
// that reports on `err`. The record has LaunchAtLogin on, the build version,
// unset log bounds and no crash-report values. A parse error (also a help
// request) is returned unchanged after the set has reported it.
base::Result<daemonServiceConfig> parseDaemonServiceConfig(std::string_view command,
                                                           const clibase::Args& args,
                                                           std::ostream& err);

// Applies the defaults and renders the definition of cfg.Platform. Fails with
// "--binary is required", "--data-dir is required" (blank after trimming, in
// that order) or "unsupported platform %q".
base::Result<std::string> renderDaemonService(const daemonServiceConfig& cfg);

// The renderers apply the defaults themselves and never fail. Binary and
// DataDir have a leading "~" expanded; relative paths stay relative.
std::string renderLaunchAgent(const daemonServiceConfig& cfg);
std::string renderSystemdUserUnit(const daemonServiceConfig& cfg);

// The text escapes of the property list: & ' < > " as HTML text escapes.
std::string plistEscape(std::string_view text);
// One argument of an ExecStart line, written so that systemd hands it to the
// program unchanged: single-quoted, each inner ' as '\'', a backslash
// doubled, "%" as "%%", "$" as "$$", CR and LF as C escapes.
std::string systemdQuoteWord(std::string_view text);
// The executable of an ExecStart line: the same, except that "$" stays
// single (systemd expands variables in the arguments only). systemd refuses
// an executable path that holds a quote, a backslash or a control character.
std::string systemdQuoteExecutable(std::string_view text);
// A value inside Environment="...": \ -> \\, " -> \", CR and LF dropped.
std::string systemdEnvironmentEscape(std::string_view text);

// `daemon service print`: the rendered definition on `out`, exactly, status
// 0; an option or render error adds "daemon service failed: <error>" on
// `err`, status 2.
int runDaemonServicePrint(const clibase::Args& args, std::ostream& out, std::ostream& err);

}  // namespace strovia::service
