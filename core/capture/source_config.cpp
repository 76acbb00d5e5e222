#include "core/capture/source_config.h"

#include <algorithm>
#include <cstdlib>

#include "core/base/files.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/capture/glob.h"
#include "core/schema/schema.h"

namespace strovia::capture {

namespace fp = base::filepath;

namespace {

// The identifier under which the editors keep the Cline extension's data.
constexpr std::string_view kClineExtensionFolder = "saoudrizwan.claude-dev";
constexpr std::string_view kClineEditors[] = {"Code", "Cursor", "VSCodium", "Windsurf"};

// A location variable trimmed; blank counts as unset.
std::optional<std::string> locationVar(const Getenv& env, std::string_view name) {
  std::optional<std::string> v = env(name);
  if (!v) return std::nullopt;
  std::string_view t = base::TrimSpace(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string resolveHome(std::string_view home, const Getenv& env) {
  if (!base::TrimSpace(home).empty()) return std::string(home);
  std::optional<std::string> sys = env("HOME");
  if (sys && !sys->empty()) return *sys;
  return std::string(home);
}

}  // namespace

Getenv ProcessEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::string ExpandHome(std::string_view path) {
  auto expanded = fp::ExpandHome(path);
  if (!expanded) return std::string(path);
  return *expanded;
}

namespace internal {

std::string normalizePath(std::string_view path) {
  if (base::TrimSpace(path).empty()) return "";
  auto abs = fp::Abs(path);
  if (!abs) return fp::Clean(path);
  return *abs;
}

std::string sourceConfigKey(std::string_view source_type, std::string_view root) {
  std::string key(source_type);
  key.push_back('\0');
  key += normalizePath(ExpandHome(root));
  return key;
}

void appendSourceConfig(std::vector<SourceConfig>& list, std::string_view source_type, std::string_view root,
                        std::string_view source_name, std::string_view account_hint,
                        std::string_view machine_id) {
  std::string key = sourceConfigKey(source_type, root);
  for (const SourceConfig& c : list) {
    if (sourceConfigKey(c.SourceType, c.Root) == key) return;
  }
  list.push_back({std::string(source_type), std::string(root), std::string(source_name),
                  std::string(account_hint), std::string(machine_id)});
}

void appendProfileSourceConfigs(std::vector<SourceConfig>& list, std::string_view source_type,
                                std::string_view pattern) {
  auto matches = Glob(pattern);
  if (!matches) return;  // a malformed pattern names no profile
  std::sort(matches->begin(), matches->end());
  for (const std::string& m : *matches) {
    appendSourceConfig(list, source_type, m, "", profileHint(m), kDefaultMachineID);
  }
}

std::string profileHint(std::string_view path) {
  std::string name(base::TrimSpace(fp::Base(fp::Dir(path))));
  if (name.empty() || name == "." || name == "/") return std::string(kDefaultAccountHint);
  return name;
}

std::string expandHomeFrom(std::string_view value, std::string_view home) {
  if (value == "~") return std::string(home);
  if (value.starts_with("~/")) return fp::Join(home, value.substr(2));
  return std::string(value);
}

std::string defaultClineDataDir(std::string_view home, const Getenv& env) {
  if (auto dir = locationVar(env, "CLINE_DATA_DIR")) return expandHomeFrom(*dir, home);
  std::string base = fp::Join(home, ".cline");
  if (auto dir = locationVar(env, "CLINE_DIR")) base = expandHomeFrom(*dir, home);
  return fp::Join(base, "data");
}

std::vector<std::string> legacyClineSources(std::string_view home, const Getenv& env) {
  std::vector<std::string> candidates = {fp::Join(defaultClineDataDir(home, env), "tasks")};
  for (std::string_view editor : kClineEditors) {
    candidates.push_back(fp::Join(home, "Library", "Application Support", editor, "User", "globalStorage",
                                  kClineExtensionFolder, "tasks"));
  }
  std::vector<std::string> kept;
  for (std::string& c : candidates) {
    auto info = base::Lstat(c);
    if (info && info->IsDir()) kept.push_back(std::move(c));
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

}  // namespace internal

std::string DefaultClineSource(std::string_view home, const Getenv& env) {
  if (auto dir = locationVar(env, "CLINE_SESSION_DATA_DIR")) return internal::expandHomeFrom(*dir, home);
  return fp::Join(internal::defaultClineDataDir(home, env), "sessions");
}

std::string DefaultPiSource(std::string_view home, const Getenv& env) {
  if (auto dir = locationVar(env, "PI_CODING_AGENT_SESSION_DIR")) return internal::expandHomeFrom(*dir, home);
  std::string base = fp::Join(home, ".pi", "agent");
  if (auto dir = locationVar(env, "PI_CODING_AGENT_DIR")) base = internal::expandHomeFrom(*dir, home);
  return fp::Join(base, "sessions");
}

std::string DefaultOpenCodeSource(std::string_view home, const Getenv& env) {
  std::string data = fp::Join(home, ".local", "share");
  if (auto dir = locationVar(env, "XDG_DATA_HOME")) data = *dir;
  std::string dir = fp::Join(data, "opencode");
  std::optional<std::string> db = locationVar(env, "OPENCODE_DB");
  if (!db || *db == ":memory:") return dir;
  if (db->starts_with("/")) return *db;
  return fp::Join(dir, *db);
}

std::string DefaultHermesSource(std::string_view home, const Getenv& env) {
  std::string base = fp::Join(home, ".hermes");
  if (auto dir = locationVar(env, "HERMES_HOME")) base = internal::expandHomeFrom(*dir, home);
  return fp::Join(base, "state.db");
}

std::string DefaultT3CodeSource(std::string_view home, const Getenv& env) {
  std::string base = fp::Join(home, ".t3");
  if (auto dir = locationVar(env, "T3CODE_HOME")) base = internal::expandHomeFrom(*dir, home);
  return fp::Join(base, "userdata", "state.sqlite");
}

std::vector<SourceConfig> DefaultSourceConfigs(std::string_view home_arg, const Getenv& env) {
  const std::string home = resolveHome(home_arg, env);
  std::vector<SourceConfig> out;
  auto add = [&](std::string_view type, std::string_view root, std::string_view hint) {
    internal::appendSourceConfig(out, type, root, "", hint, kDefaultMachineID);
  };
  const std::string_view local = kDefaultAccountHint;
  add(schema::kSourceCodex, fp::Join(home, ".codex", "sessions"), local);
  add(schema::kSourceCodex, fp::Join(home, ".codex", "memories"), local);
  internal::appendProfileSourceConfigs(out, schema::kSourceCodex, fp::Join(home, ".codex-profiles", "*", "sessions"));
  internal::appendProfileSourceConfigs(out, schema::kSourceCodex, fp::Join(home, ".codex-profiles", "*", "memories"));
  add(schema::kSourceClaudeCode, fp::Join(home, ".claude", "projects"), local);
  internal::appendProfileSourceConfigs(out, schema::kSourceClaudeCode,
                                       fp::Join(home, ".claude-profiles", "*", "projects"));
  add(schema::kSourceCline, DefaultClineSource(home, env), local);
  for (const std::string& dir : internal::legacyClineSources(home, env)) add(schema::kSourceCline, dir, local);
  add(schema::kSourcePi, DefaultPiSource(home, env), local);
  add(schema::kSourceOpenCode, DefaultOpenCodeSource(home, env), local);
  const std::string hermes = DefaultHermesSource(home, env);
  add(schema::kSourceHermes, hermes, local);
  internal::appendProfileSourceConfigs(out, schema::kSourceHermes,
                                       fp::Join(fp::Dir(hermes), "profiles", "*", "state.db"));
  const std::string t3 = DefaultT3CodeSource(home, env);
  add(schema::kSourceT3Code, t3, local);
  const std::string t3dev = fp::Join(fp::Dir(fp::Dir(t3)), "dev", "state.sqlite");
  if (base::Stat(t3dev)) add(schema::kSourceT3Code, t3dev, "dev");
  add(schema::kSourceConductor, fp::Join(home, "Library", "Application Support", "com.conductor.app"), local);
  std::sort(out.begin(), out.end(), [](const SourceConfig& a, const SourceConfig& b) {
    if (a.SourceType != b.SourceType) return a.SourceType < b.SourceType;
    return a.Root < b.Root;
  });
  return out;
}

}  // namespace strovia::capture
