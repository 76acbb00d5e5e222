/*
 * Supplies process-wide values that are built on first use and then shared by reference;
 * function-local statics make that first use thread-safe. The start-up directory is the exception
 * in timing: a namespace-scope reference forces it early, and defaultServiceBinary later resolves
 * a relative link target against it.
 */
#include "cli/internal/clibase/build_info.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/agents/agents.h"
#include "core/base/text.h"

namespace strovia::clibase {

namespace {

// The working directory at start-up: a relative executable path is relative
// to it, whatever the process has changed to since.
const std::string& startupWorkingDir() {
  static const std::string dir = [] {
    std::error_code ec;
    auto p = std::filesystem::current_path(ec);
    // An unreadable directory is stored as "", which defaultServiceBinary takes as unknown.
    return ec ? std::string() : p.string();
  }();
  return dir;
}
// Taken before main where possible.
[[maybe_unused]] const std::string& kStartupDirInit = startupWorkingDir();

}  // namespace

std::string formatVersionLine(std::string_view version, std::string_view commit) {
  const std::string_view trimmed = base::TrimSpace(commit);
  if (trimmed.empty()) return fmt::format("strovia {}", version);
  return fmt::format("strovia {} ({})", version, trimmed);
}

std::string versionLine() { return formatVersionLine(kVersion, buildCommit()); }

const std::map<std::string, std::string, std::less<>>& sourceWords() {
  static const std::map<std::string, std::string, std::less<>> words = [] {
    std::map<std::string, std::string, std::less<>> out;
    for (const agents::Agent& agent : agents::All()) {
      // emplace keeps the first entry if two agents ever share a word.
      out.emplace(std::string(agent.Word), std::string(agent.LocationHint));
    }
    return out;
  }();
  return words;
}

bool isSourceWord(std::string_view word) { return sourceWords().contains(word); }

const RE2& launchdPIDPattern() {
  // (?m) lets ^ and $ match at line breaks, so the line is found inside a longer text.
  static const RE2 re(R"((?m)^\s*pid = ([0-9]+)\s*$)");
  return re;
}

const RE2& launchdExitCodePattern() {
  static const RE2 re(R"((?m)^\s*last exit code = (-?[0-9]+)\s*$)");
  return re;
}

const RE2& releaseTagPattern() {
  static const RE2 re(R"(^strovia@[0-9][0-9A-Za-z.+_-]{0,80}$)");
  return re;
}

const RE2& exitCodeTagPattern() {
  static const RE2 re(R"(^-?[0-9]{1,6}$)");
  return re;
}

std::string defaultServiceBinary() {
  std::error_code ec;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  // Without procfs, as on macOS, reading the link fails and the bare name is returned.
  if (ec || base::TrimSpace(path).empty()) return "strovia";
  if (path.front() != '/') {
    std::string_view rel = path;
    if (base::HasPrefix(rel, "./")) rel.remove_prefix(2);
    const std::string& cwd = startupWorkingDir();
    if (cwd.empty()) return "strovia";
    // A start directory /opt/app and a target ./bin/strovia give /opt/app/bin/strovia.
    path = (std::filesystem::path(cwd) / rel).lexically_normal().string();
  }
  return path;
}

}  // namespace strovia::clibase
