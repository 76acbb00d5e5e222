/*
 * Decides whether a path may enter a bundle by setting a refusal list against a list of entries
 * for each agent. Allowed checks the path's shape and encoding, then every segment, then the
 * ending of the last one, and matches the agent's entries at the end, so a refused name loses even
 * inside an allowed folder. No state is kept between calls.
 */
#include "core/setupbackup/allow.h"

#include <array>
#include <string>

#include "core/base/path.h"
#include "core/base/text.h"
#include "core/setupbackup/bundle.h"

namespace strovia::setupbackup {
namespace {

constexpr std::array<std::string_view, 9> kRefusedSegments = {
    "auth.json", "auth", "tokens.json", "machine.json", ".env",
    ".git",      "logs", "sessions",    "node_modules"};
constexpr std::array<std::string_view, 6> kRefusedSuffixes = {".jsonl", ".sqlite", ".sqlite3",
                                                              ".db",    ".log",    ".lock"};

bool RefusedSegment(std::string_view segment) {
  // The tables are in lower case, so lowering the segment first is what lets them catch AUTH.JSON
  // or Logs.
  const std::string lower = base::ToLower(segment);
  if (base::Contains(lower, "credential") || base::Contains(lower, "secret")) return true;
  if (base::HasPrefix(lower, ".env.")) return true;
  for (std::string_view s : kRefusedSegments) {
    if (lower == s) return true;
  }
  return false;
}

bool RefusedLastSegment(std::string_view segment) {
  const std::string lower = base::ToLower(segment);
  for (std::string_view s : kRefusedSuffixes) {
    if (base::HasSuffix(lower, s)) return true;
  }
  return false;
}

bool SetupEntry(std::string_view agent, std::string_view path) {
  // Each prefix ends in a slash, so neither "skills" itself nor "skillset/a.md" counts as below
  // "skills/".
  auto below = [&](std::string_view dir) { return base::HasPrefix(path, dir); };
  if (agent == "codex") {
    return path == "config.toml" || path == "AGENTS.md" || below("skills/") || below("plugins/");
  }
  if (agent == "claude") {
    return path == "settings.json" || path == "CLAUDE.md" || below("skills/") ||
           below("plugins/") || below("commands/") || below("agents/");
  }
  return false;
}

}  // namespace

bool SafePath(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathBytes || path == ".") return false;
  // The length 3 is needed because the literal holds a NUL, which would otherwise end it.
  if (path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  if (path.front() == '/') return false;
  if (base::filepath::Clean(path) != path) return false;
  // Cleaning keeps a leading "..", so "../a" passes the comparison above and has to be caught
  // here.
  return path != ".." && !base::HasPrefix(path, "../");
}

bool KnownAgent(std::string_view agent) { return agent == "codex" || agent == "claude"; }

bool Allowed(std::string_view agent, std::string_view path) {
  // JSON carries text only: a name that is not UTF-8 would come back from a
  // bundle under another name, and two such names as one.
  if (!SafePath(path) || !base::ValidUTF8(path)) return false;
  std::string_view last;
  for (std::string_view segment : base::Split(path, "/")) {
    if (RefusedSegment(segment)) return false;
    last = segment;
  }
  // Folders may carry these endings: skills/data.db/a.md passes, while skills/a/data.db does not.
  if (RefusedLastSegment(last)) return false;
  return SetupEntry(agent, path);
}

}  // namespace strovia::setupbackup
