// Whether the service may report its failures: only the copy of this
// program that ships inside the packaged desktop application (the bundle
// proof) and only when STROVIA_SENTRY_DSN names an endpoint. `daemon service
// install` copies the reporting variables into the definition only for such
// a binary; `daemon service run` decides once per run.
//
// This build carries no error-reporting client: a run whose settings allow
// reporting computes them and sends nothing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace strovia::cli {

// The constant that the desktop application's observability.json carries as
// its bundleProof (26 characters).
inline constexpr std::string_view kDesktopBundleMarker = "strovia-desktop-bundle-v01";

// Whether `executable` (links resolved, a regular file) lies in
// <name>.app/Contents/Resources/bin and that Resources directory's
// observability.json has schemaVersion 2, the bundle marker, the release
// "strovia@" + the trimmed version, and the environment "beta" or "stable".
bool packagedDesktopProof(std::string_view executable, std::string_view version);

// The proof for the running executable.
bool currentPackagedDesktopProof(std::string_view version);

// The trimmed release when it is at most 100 characters, has no line break
// and matches "^strovia@[0-9][0-9A-Za-z.+_-]{0,80}$"; else "strovia@unknown".
std::string safeDaemonRelease(std::string_view release);

struct DaemonCrashReportSettings {
  std::string DSN;          // trimmed STROVIA_SENTRY_DSN
  std::string Release;      // STROVIA_SENTRY_RELEASE or "strovia@<version>", made safe
  std::string Environment;  // "beta", "stable" or "unknown"
};

// The reporting settings of a service run of `version`, or nullopt when
// reporting stays off (no bundle proof, or a blank endpoint).
std::optional<DaemonCrashReportSettings> daemonCrashReportSettings(std::string_view version);

// What the service run holds for the whole run.
struct DaemonCrashReporter {
  std::optional<DaemonCrashReportSettings> Settings;
  // Reports a daemon that ended with a non-zero status.
  void CaptureFailure(int exit_status) const;
  // Waits at most 2 s for pending reports; called when the run ends.
  void Flush() const;
};

DaemonCrashReporter configureDaemonSentry(std::string_view version);

}  // namespace strovia::cli
