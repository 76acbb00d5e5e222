#include "cli/internal/crashreport/crash_report.h"

#include <cstdlib>
#include <tuple>

#include "cli/internal/clibase/build_info.h"
#include "core/base/files.h"
#include "core/base/json/record.h"
#include "core/base/path.h"
#include "core/base/text.h"

namespace strovia::crashreport {

namespace fp = base::filepath;

namespace {

struct desktopBundleManifest {
  int64_t SchemaVersion = 0;
  std::string BundleProof;
  std::string Release;
  std::string Environment;
};

constexpr auto JsonFields(const desktopBundleManifest*) {
  return std::tuple{
      json::Field{"schemaVersion", &desktopBundleManifest::SchemaVersion},
      json::Field{"bundleProof", &desktopBundleManifest::BundleProof},
      json::Field{"release", &desktopBundleManifest::Release},
      json::Field{"environment", &desktopBundleManifest::Environment},
  };
}

bool knownChannel(std::string_view env) { return env == "beta" || env == "stable"; }

std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(base::TrimSpace(v));
}

}  // namespace

bool packagedDesktopProof(std::string_view executable, std::string_view version) {
  const std::string_view trimmed_version = base::TrimSpace(version);
  if (trimmed_version.empty() || executable.empty()) return false;
  char* real = ::realpath(std::string(executable).c_str(), nullptr);
  if (real == nullptr) return false;
  const std::string path(real);
  ::free(real);
  auto info = base::Stat(path);
  if (!info || !info->IsRegular()) return false;

  const std::string bin = fp::Dir(path);
  const std::string resources = fp::Dir(bin);
  const std::string contents = fp::Dir(resources);
  const std::string app = fp::Dir(contents);
  if (fp::Base(bin) != "bin" || fp::Base(resources) != "Resources" ||
      fp::Base(contents) != "Contents" || !fp::Base(app).ends_with(".app")) {
    return false;
  }
  auto text = base::ReadFile(fp::Join(resources, "observability.json"));
  if (!text) return false;
  desktopBundleManifest manifest;
  if (!json::Unmarshal(*text, manifest)) return false;
  return manifest.SchemaVersion == 2 && manifest.BundleProof == kDesktopBundleMarker &&
         manifest.Release == "strovia@" + std::string(trimmed_version) &&
         knownChannel(manifest.Environment);
}

bool currentPackagedDesktopProof(std::string_view version) {
  // defaultServiceBinary answers "strovia" when the path is unknown, which
  // never lies inside a bundle.
  return packagedDesktopProof(clibase::defaultServiceBinary(), version);
}

std::string safeDaemonRelease(std::string_view release) {
  const std::string_view r = base::TrimSpace(release);
  if (r.empty() || base::RuneCount(r) > 100 || r.find_first_of("\r\n") != std::string_view::npos ||
      !RE2::FullMatch(r, clibase::releaseTagPattern())) {
    return "strovia@unknown";
  }
  return std::string(r);
}

std::optional<DaemonCrashReportSettings> daemonCrashReportSettings(std::string_view version) {
  DaemonCrashReportSettings s;
  s.DSN = envTrimmed("STROVIA_SENTRY_DSN");
  if (s.DSN.empty() || !currentPackagedDesktopProof(version)) return std::nullopt;
  std::string release = envTrimmed("STROVIA_SENTRY_RELEASE");
  if (release.empty()) release = "strovia@" + std::string(base::TrimSpace(version));
  s.Release = safeDaemonRelease(release);
  const std::string env = envTrimmed("STROVIA_SENTRY_ENVIRONMENT");
  s.Environment = knownChannel(env) ? env : "unknown";
  return s;
}

DaemonCrashReporter DaemonCrashReporter::FromSettings(const DaemonCrashReportSettings& settings,
                                                      http::ClientOptions http) {
  auto client = CrashReportClient::New({.DSN = settings.DSN,
                                        .Release = settings.Release,
                                        .Environment = settings.Environment,
                                        .Tags = {{"channel", settings.Environment}},
                                        .BeforeSend = scrubDaemonEvent,
                                        .ClientVersion = std::string(clibase::kVersion),
                                        .HTTP = std::move(http)});
  // An endpoint that cannot be used leaves reporting off; the daemon runs
  // the same either way.
  if (!client) return {};
  return DaemonCrashReporter{std::shared_ptr<CrashReportClient>(std::move(*client))};
}

void DaemonCrashReporter::CaptureFailure(int exit_status) const {
  if (Client)
    Client->CaptureMessage(kDaemonFailedMessage, {{"exit_code", std::to_string(exit_status)}});
}

void DaemonCrashReporter::CaptureCrash(std::string_view type, std::string_view what) const {
  if (Client) Client->CaptureCrash(type, what);
}

void DaemonCrashReporter::Flush() const {
  if (Client)
    (void)Client->Flush(kDaemonReportFlushLimit);  // what did not go out in time is dropped
}

DaemonCrashReporter configureDaemonSentry(std::string_view version) {
  auto settings = daemonCrashReportSettings(version);
  if (!settings) return {};
  return DaemonCrashReporter::FromSettings(*settings);
}

}  // namespace strovia::crashreport
