/*
 * Turns command-line flags into a daemon configuration and renders it as a launchd plist or a
 * systemd user unit. parseDaemonServiceConfig fills the configuration, renderDaemonService checks
 * it and picks the renderer by platform, and runDaemonServicePrint joins the two for the print
 * command. Both renderers produce the same daemon command line and environment variables, so a new
 * option normally has to be added to each. Values are escaped at the point where they enter the
 * text, with different rules for plist strings, unit arguments and unit environment values.
 */
#include "cli/internal/service/service_config.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "cli/internal/clibase/build_info.h"
#include "cli/internal/clibase/datadir.h"
#include "cli/internal/clibase/flagset.h"
#include "cli/internal/service/service_support.h"
#include "core/base/text.h"
#include "core/capture/source_config.h"

namespace strovia::service {

namespace {

// Whitespace alone counts as blank, so a value of spaces is defaulted, refused or left out just
// like an empty one.
bool isBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

}  // namespace

// Replaces a blank version and limits below 1, and leaves the other fields alone, so a blank
// binary or data directory can still be refused later. Applying it twice changes nothing more,
// which lets each renderer call it again.
daemonServiceConfig withDaemonServiceDefaults(daemonServiceConfig cfg) {
  if (isBlank(cfg.Version)) cfg.Version = std::string(kDefaultServiceVersion);
  if (cfg.MaxLogBytes < 1) cfg.MaxLogBytes = kDefaultServiceMaxLogBytes;
  if (cfg.LogGenerations < 1) cfg.LogGenerations = kDefaultServiceLogGenerations;
  return cfg;
}

// " Darwin " becomes "macos". An unknown name is passed on trimmed and in lower case, to be
// refused by renderDaemonService.
std::string normalizeServicePlatform(std::string_view platform) {
  std::string p = base::ToLower(base::TrimSpace(platform));
  if (p == "mac" || p == "macos" || p == "darwin") return "macos";
  return p;
}

std::string defaultServicePlatform() {
  // Each host other than Linux gets "macos", so the flag has a supported default everywhere.
  return currentServiceHost() == lifecycle::ServiceHost::kLinux ? "linux" : "macos";
}

base::Result<daemonServiceConfig> parseDaemonServiceConfig(std::string_view command,
                                                           const clibase::Args& args,
                                                           std::ostream& err) {
  // The flags are bound to local variables that Parse writes into, so the platform can be
  // normalised only after it. The fields set after Parse have no flag and cannot be changed from
  // the command line.
  auto fs = clibase::newFlagSet(std::string(command), err);
  std::string platform;
  daemonServiceConfig cfg;
  fs->StringVar(&platform, "platform", defaultServicePlatform(),
                "service platform: macos or linux");
  fs->StringVar(&cfg.Binary, "binary", clibase::defaultServiceBinary(), "strovia binary path");
  fs->StringVar(&cfg.DataDir, "data-dir", clibase::defaultDataDir(),
                "local Strovia data directory");
  fs->BoolVar(&cfg.PreserveRaw, "preserve-raw", false,
              "preserve local raw source snapshots (uses additional disk space)");
  fs->BoolVar(&cfg.WaitForSourceConfirmation, "wait-for-source-confirmation", false,
              "wait for Desktop onboarding to confirm sources before capture");
  if (auto st = fs->Parse(args); !st) return std::unexpected(st.error());
  cfg.Platform = normalizeServicePlatform(platform);
  cfg.LaunchAtLogin = true;
  cfg.Version = std::string(clibase::kVersion);
  return cfg;
}

// Compares the platform exactly, so it expects a name that normalizeServicePlatform has already
// mapped: "darwin" would be refused here. Binary and data directory are checked before the
// platform, so their errors come first.
base::Result<std::string> renderDaemonService(const daemonServiceConfig& in) {
  daemonServiceConfig cfg = withDaemonServiceDefaults(in);
  if (isBlank(cfg.Binary)) return std::unexpected(base::Errorf("--binary is required"));
  if (isBlank(cfg.DataDir)) return std::unexpected(base::Errorf("--data-dir is required"));
  if (cfg.Platform == "linux") return renderSystemdUserUnit(cfg);
  if (cfg.Platform == "macos") return renderLaunchAgent(cfg);
  return std::unexpected(base::Errorf("unsupported platform {}", base::Quote(cfg.Platform)));
}

// Replaces characters in a single pass, so the ampersand of an entity just written is not escaped
// again. Other bytes, including those of UTF-8 text, go through unchanged.
std::string plistEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

// Inside the quotes systemd still reads C escapes and "%" placeholders, and a
// raw line break would end the directive; "$" references are expanded in the
// arguments only, never in the executable's path.
std::string systemdQuote(std::string_view text, bool expands_variables) {
  std::string out = "'";
  for (char c : text) {
    switch (c) {
      case '\'':
        // Ends the quoted part, adds an escaped apostrophe and opens a new quoted part: it's comes
        // out as 'it'\''s'.
        out += "'\\''";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        // As an argument, a$b is written a$$b so that systemd gives back one "$"; in the
        // executable's path it must stay single.
        out += expands_variables ? "$$" : "$";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  out += "'";
  return out;
}

}  // namespace

std::string systemdQuoteWord(std::string_view text) { return systemdQuote(text, true); }
std::string systemdQuoteExecutable(std::string_view text) { return systemdQuote(text, false); }

// "%" is doubled because systemd expands "%" placeholders in Environment= values
// (a URL-encoded DSN would otherwise be rewritten or refused).
std::string systemdEnvironmentEscape(std::string_view text) {
  // The caller puts the result between double quotes, hence the escapes for the quote and the
  // backslash; an apostrophe needs none there.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '%':
        out += "%%";
        break;
      // Line breaks are dropped, not escaped, so a value cannot end its directive early: "ab", a
      // newline and "cd" become "abcd".
      case '\n':
      case '\r':
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

// Points at a string of the configuration instead of copying it, so the configuration must outlive
// the list. The renderers keep theirs in a local for the whole rendering.
struct EnvVar {
  std::string_view name;
  const std::string* value;
};

// The crash-report variables, in their fixed order, that carry a value.
std::vector<EnvVar> crashReportVars(const daemonServiceConfig& cfg) {
  std::vector<EnvVar> vars;
  for (EnvVar v : {EnvVar{"STROVIA_SENTRY_DSN", &cfg.CrashReportDSN},
                   EnvVar{"STROVIA_SENTRY_RELEASE", &cfg.CrashReportRelease},
                   EnvVar{"STROVIA_SENTRY_ENVIRONMENT", &cfg.CrashReportEnvironment}}) {
    // A blank value leaves its variable out altogether instead of setting it to an empty string.
    if (!isBlank(*v.value)) vars.push_back(v);
  }
  return vars;
}

}  // namespace

std::string renderLaunchAgent(const daemonServiceConfig& in) {
  // Applied here too because the renderer can be called without going through renderDaemonService.
  const daemonServiceConfig cfg = withDaemonServiceDefaults(in);
  // One setting drives both RunAtLoad and KeepAlive: a daemon that is not started at login is not
  // kept alive either.
  const std::string_view boolElem = cfg.LaunchAtLogin ? "<true/>" : "<false/>";
  std::string s;
  s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  s += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  s += "<plist version=\"1.0\">\n";
  s += "<dict>\n";
  s += "  <key>Label</key>\n";
  s += fmt::format("  <string>{}</string>\n", kDaemonServiceLabel);
  s += "  <key>ProgramArguments</key>\n";
  s += "  <array>\n";
  // Adds the text as it is, so a caller must escape whatever comes from the configuration; fixed
  // words and numbers need no escaping.
  auto arg = [&s](std::string_view text) { s += fmt::format("    <string>{}</string>\n", text); };
  // The home directory is expanded while rendering because launchd starts the program without a
  // shell that would do it. Escaping comes last, so it also covers characters from the expanded
  // path.
  arg(plistEscape(capture::ExpandHome(cfg.Binary)));
  arg("daemon");
  arg("service");
  arg("run");
  arg("--data-dir");
  arg(plistEscape(capture::ExpandHome(cfg.DataDir)));
  arg("--max-log-bytes");
  arg(std::to_string(cfg.MaxLogBytes));
  arg("--log-generations");
  arg(std::to_string(cfg.LogGenerations));
  arg("--service-version");
  arg(plistEscape(cfg.Version));
  // Optional switches appear only when set; leaving one out means false.
  if (cfg.PreserveRaw) arg("--preserve-raw");
  if (cfg.WaitForSourceConfirmation) arg("--wait-for-source-confirmation");
  s += "  </array>\n";
  s += "  <key>RunAtLoad</key>\n";
  s += fmt::format("\t{}\n", boolElem);
  s += "  <key>KeepAlive</key>\n";
  s += fmt::format("  {}\n", boolElem);
  s += "  <key>ProcessType</key>\n";
  s += "  <string>Background</string>\n";
  s += "  <key>ThrottleInterval</key>\n";
  // Starts of the job are kept at least five seconds apart, so a daemon that exits at once is not
  // restarted in a tight loop; RestartSec does the same in the systemd unit.
  s += "  <integer>5</integer>\n";
  s += "  <key>EnvironmentVariables</key>\n";
  s += "  <dict>\n";
  s += "    <key>STROVIA_SERVICE_VERSION</key>\n";
  s += fmt::format("    <string>{}</string>\n", plistEscape(cfg.Version));
  for (const EnvVar& v : crashReportVars(cfg)) {
    s += fmt::format("    <key>{}</key>\n", v.name);
    s += fmt::format("    <string>{}</string>\n", plistEscape(*v.value));
  }
  s += "  </dict>\n";
  s += "</dict>\n";
  s += "</plist>\n";
  s += "\t";
  return s;
}

std::string renderSystemdUserUnit(const daemonServiceConfig& in) {
  const daemonServiceConfig cfg = withDaemonServiceDefaults(in);
  std::string s;
  s += "[Unit]\n";
  s += "Description=Strovia local capture daemon\n";
  s += "After=network-online.target\n";
  s += "\n";
  s += "[Service]\n";
  s += "Type=simple\n";
  s += fmt::format(
      "ExecStart={} daemon service run --data-dir {} --max-log-bytes {} --log-generations {} "
      "--service-version {}",
      systemdQuoteExecutable(capture::ExpandHome(cfg.Binary)),
      systemdQuoteWord(capture::ExpandHome(cfg.DataDir)), cfg.MaxLogBytes, cfg.LogGenerations,
      systemdQuoteWord(cfg.Version));
  // The ExecStart line is still open here: the switches have to join it before the line break
  // below, or systemd would read them as a separate line.
  if (cfg.PreserveRaw) s += " --preserve-raw";
  if (cfg.WaitForSourceConfirmation) s += " --wait-for-source-confirmation";
  s += "\n";
  s += "Restart=always\n";
  s += "RestartSec=5\n";
  // Escapes the value itself, unlike arg in renderLaunchAgent, so callers pass it raw; escaping
  // beforehand would double each backslash and "%".
  auto env = [&s](std::string_view name, std::string_view value) {
    s += fmt::format("Environment=\"{}={}\"\n", name, systemdEnvironmentEscape(value));
  };
  env("STROVIA_SERVICE_VERSION", cfg.Version);
  for (const EnvVar& v : crashReportVars(cfg)) env(v.name, *v.value);
  s += "\n";
  s += "[Install]\n";
  s += "WantedBy=default.target\n";
  return s;
}

// Writes to out only once the whole text has been rendered, so a failure leaves no partial
// definition there. Parse and render errors both go to err and return the usage status.
int runDaemonServicePrint(const clibase::Args& args, std::ostream& out, std::ostream& err) {
  auto cfg = parseDaemonServiceConfig("daemon service print", args, err);
  if (!cfg) {
    err << "daemon service failed: " << cfg.error().message() << "\n";
    return clibase::kStatusUsage;
  }
  auto text = renderDaemonService(*cfg);
  if (!text) {
    err << "daemon service failed: " << text.error().message() << "\n";
    return clibase::kStatusUsage;
  }
  out << *text;
  return clibase::kStatusOK;
}

}  // namespace strovia::service
