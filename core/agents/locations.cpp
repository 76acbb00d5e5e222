/*
 * Turns a home directory and an environment lookup into the places where each agent's sessions are
 * expected. The Default*Source functions settle one path per agent, with a location variable
 * taking precedence over the fixed place below home. The functions in `internal` wrap those paths,
 * or fixed ones, into DefaultRoot lists and add profile patterns, legacy Cline directories and T3
 * Code's development database. File status is queried just for the last two kinds; the other roots
 * are returned whether or not they exist.
 */
#include "core/agents/locations.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "core/agents/rules.h"
#include "core/base/files.h"
#include "core/base/path.h"
#include "core/base/text.h"

namespace strovia::agents {

namespace fp = base::filepath;

namespace {

constexpr std::string_view kLocal = "local";

// The identifier under which the editors keep the Cline extension's data.
constexpr std::string_view kClineExtensionFolder = "saoudrizwan.claude-dev";
// Folder names directly below "Library/Application Support"; each adds one candidate in
// legacyClineSources.
constexpr std::string_view kClineEditors[] = {"Code", "Cursor", "VSCodium", "Windsurf"};

// A location variable trimmed; blank counts as unset.
std::optional<std::string> locationVar(const Getenv& env, std::string_view name) {
  std::optional<std::string> v = env(name);
  if (!v) return std::nullopt;
  std::string_view t = base::TrimSpace(*v);
  if (t.empty()) return std::nullopt;
  // `t` views the local `v`, so the trimmed text has to be copied out.
  return std::string(t);
}

// A location variable's value with "~" and "~/" expanded against `home`.
std::string expandHomeFrom(std::string_view value, std::string_view home) {
  // Only a lone "~" or a leading "~/" is expanded: "~/work" becomes "work" below `home`, while
  // "~bob/work" comes back unchanged.
  if (value == "~") return std::string(home);
  if (value.starts_with("~/")) return fp::Join(home, value.substr(2));
  return std::string(value);
}

// CLINE_DATA_DIR names the data directory itself, so nothing is appended. CLINE_DIR only replaces
// ~/.cline: "/srv/c" gives "/srv/c/data".
std::string defaultClineDataDir(std::string_view home, const Getenv& env) {
  if (auto dir = locationVar(env, "CLINE_DATA_DIR")) return expandHomeFrom(*dir, home);
  std::string base = fp::Join(home, ".cline");
  if (auto dir = locationVar(env, "CLINE_DIR")) base = expandHomeFrom(*dir, home);
  return fp::Join(base, "data");
}

// The legacy Cline task directories that exist as directories (not through
// a link), in byte order.
std::vector<std::string> legacyClineSources(std::string_view home, const Getenv& env) {
  std::vector<std::string> candidates = {fp::Join(defaultClineDataDir(home, env), "tasks")};
  for (std::string_view editor : kClineEditors) {
    candidates.push_back(fp::Join(home, "Library", "Application Support", editor, "User",
                                  "globalStorage", kClineExtensionFolder, "tasks"));
  }
  std::vector<std::string> kept;
  for (std::string& c : candidates) {
    // A candidate whose status can't be read, such as a missing directory, is dropped without an
    // error.
    auto info = base::Lstat(c);
    if (info && info->IsDir()) kept.push_back(std::move(c));
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

DefaultRoot local(std::string root) {
  return DefaultRoot{std::move(root), std::string(kLocal), false};
}
// The pattern is matched as a glob, so callers pass the fixed part through EscapeGlob first;
// otherwise a "*" or "[" in the home path would act as a wildcard.
DefaultRoot profiles(std::string pattern) { return DefaultRoot{std::move(pattern), "", true}; }

}  // namespace

Getenv ProcessEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view doesn't promise, hence the copy. A
    // variable set to nothing comes back as an empty string, not nullopt; locationVar treats both
    // as unset.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::string DefaultClineSource(std::string_view home, const Getenv& env) {
  if (auto dir = locationVar(env, "CLINE_SESSION_DATA_DIR")) return expandHomeFrom(*dir, home);
  return fp::Join(defaultClineDataDir(home, env), "sessions");
}

std::string DefaultPiSource(std::string_view home, const Getenv& env) {
  if (auto dir = locationVar(env, "PI_CODING_AGENT_SESSION_DIR")) return expandHomeFrom(*dir, home);
  std::string base = fp::Join(home, ".pi", "agent");
  if (auto dir = locationVar(env, "PI_CODING_AGENT_DIR")) base = expandHomeFrom(*dir, home);
  return fp::Join(base, "sessions");
}

std::string DefaultOpenCodeSource(std::string_view home, const Getenv& env) {
  std::string data = fp::Join(home, ".local", "share");
  if (auto dir = locationVar(env, "XDG_DATA_HOME")) data = *dir;
  std::string dir = fp::Join(data, "opencode");
  std::optional<std::string> db = locationVar(env, "OPENCODE_DB");
  // The result is either the directory or one database file. With OPENCODE_DB=dev.db and no
  // XDG_DATA_HOME it is ~/.local/share/opencode/dev.db.
  if (!db || *db == ":memory:") return dir;
  if (db->starts_with("/")) return *db;
  return fp::Join(dir, *db);
}

std::string DefaultHermesSource(std::string_view home, const Getenv& env) {
  std::string base = fp::Join(home, ".hermes");
  if (auto dir = locationVar(env, "HERMES_HOME")) base = expandHomeFrom(*dir, home);
  return fp::Join(base, "state.db");
}

std::string DefaultT3CodeSource(std::string_view home, const Getenv& env) {
  std::string base = fp::Join(home, ".t3");
  if (auto dir = locationVar(env, "T3CODE_HOME")) base = expandHomeFrom(*dir, home);
  return fp::Join(base, "userdata", "state.sqlite");
}

namespace internal {

std::vector<DefaultRoot> CodexRoots(std::string_view home, const Getenv&) {
  // Sessions and memories are separate roots. IsCodexMemoryFile accepts every path whose root is
  // named "memories", so that last part carries meaning.
  return {local(fp::Join(home, ".codex", "sessions")), local(fp::Join(home, ".codex", "memories")),
          profiles(fp::Join(fp::EscapeGlob(home), ".codex-profiles", "*", "sessions")),
          profiles(fp::Join(fp::EscapeGlob(home), ".codex-profiles", "*", "memories"))};
}

std::vector<DefaultRoot> ClaudeCodeRoots(std::string_view home, const Getenv&) {
  return {local(fp::Join(home, ".claude", "projects")),
          profiles(fp::Join(fp::EscapeGlob(home), ".claude-profiles", "*", "projects"))};
}

std::vector<DefaultRoot> ClineRoots(std::string_view home, const Getenv& env) {
  std::vector<DefaultRoot> out = {local(DefaultClineSource(home, env))};
  for (std::string& dir : legacyClineSources(home, env)) out.push_back(local(std::move(dir)));
  return out;
}

std::vector<DefaultRoot> PiRoots(std::string_view home, const Getenv& env) {
  return {local(DefaultPiSource(home, env))};
}

std::vector<DefaultRoot> OpenCodeRoots(std::string_view home, const Getenv& env) {
  return {local(DefaultOpenCodeSource(home, env))};
}

std::vector<DefaultRoot> HermesRoots(std::string_view home, const Getenv& env) {
  const std::string db = DefaultHermesSource(home, env);
  return {local(db), profiles(fp::Join(fp::EscapeGlob(fp::Dir(db)), "profiles", "*", "state.db"))};
}

std::vector<DefaultRoot> T3CodeRoots(std::string_view home, const Getenv& env) {
  const std::string db = DefaultT3CodeSource(home, env);
  std::vector<DefaultRoot> out = {local(db)};
  // The development build's database, beside the release one's user data.
  const std::string dev = fp::Join(fp::Dir(fp::Dir(db)), "dev", "state.sqlite");
  // Two Dir steps lead from ~/.t3/userdata/state.sqlite back to ~/.t3, so the path tested is
  // ~/.t3/dev/state.sqlite. The separate hint keeps its sessions distinguishable from the "local"
  // ones.
  if (base::Stat(dev)) out.push_back(DefaultRoot{dev, "dev", false});
  return out;
}

std::vector<DefaultRoot> ConductorRoots(std::string_view home, const Getenv&) {
  return {local(fp::Join(home, "Library", "Application Support", "com.conductor.app"))};
}

// For an agent without a default place, such as Cursor, whose exports have to be configured.
std::vector<DefaultRoot> NoRoots(std::string_view, const Getenv&) { return {}; }

}  // namespace internal
}  // namespace strovia::agents
