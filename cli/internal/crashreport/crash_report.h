// Whether and how the service reports its failures: only the copy of this
// program that ships inside the packaged desktop application (the bundle
// proof) and only when STROVIA_SENTRY_DSN names an endpoint. `daemon service
// install` copies the reporting variables into the definition only for such
// a binary; `daemon service run` decides once per run and then reports a
// daemon that ends with a non-zero status, or that crashes, as one scrubbed
// event (crash_event.h) sent by the minimal client of crash_sender.h.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/internal/crashreport/crash_sender.h"
#include "core/base/http/http.h"
#include "core/base/time.h"

namespace strovia::crashreport {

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
  std::string DSN{};          // trimmed STROVIA_SENTRY_DSN
  std::string Release{};      // STROVIA_SENTRY_RELEASE or "strovia@<version>", made safe
  std::string Environment{};  // "beta", "stable" or "unknown"
};

// The reporting settings of a service run of `version`, or nullopt when
// reporting stays off (no bundle proof, or a blank endpoint).
std::optional<DaemonCrashReportSettings> daemonCrashReportSettings(std::string_view version);

// The longest a service run waits for its reports when it ends.
inline constexpr base::Duration kDaemonReportFlushLimit = 2 * base::kSecond;

// What the service run holds for the whole run. Without a client (reporting
// off) every call does nothing. Thread-safe.
struct DaemonCrashReporter {
  std::shared_ptr<CrashReportClient> Client;

  // Reporting with these settings: the environment as the global `channel`
  // tag, every event scrubbed before it is queued. Off when the endpoint
  // cannot be used.
  static DaemonCrashReporter FromSettings(const DaemonCrashReportSettings& settings,
                                          http::ClientOptions http = {});

  bool enabled() const { return Client != nullptr; }
  // Reports a daemon that ended with a non-zero status: the message
  // "strovia.daemon.failed" with the tag exit_code.
  void CaptureFailure(int exit_status) const;
  // Reports a crash the run caught before letting it end the process.
  void CaptureCrash(std::string_view type, std::string_view what) const;
  // Sends pending reports, waiting at most kDaemonReportFlushLimit.
  void Flush() const;
};

// The reporter of a service run of `version`: on when
// daemonCrashReportSettings gives settings, else off.
DaemonCrashReporter configureDaemonSentry(std::string_view version);

}  // namespace strovia::crashreport
