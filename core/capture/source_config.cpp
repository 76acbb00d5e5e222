/*
 * Builds the sorted list of default sources for the known agents, without repeats. The home
 * directory is settled first; then each agent's default roots are added, plain ones as they are
 * and profile patterns through a glob. Two roots count as the same if their source type and
 * normalized path agree, while the entry keeps the path as it was given.
 */
#include "core/capture/source_config.h"

#include <algorithm>
#include <optional>

#include "core/agents/agents.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/capture/glob.h"

namespace strovia::capture {

namespace fp = base::filepath;

namespace {

// A blank argument falls back to HOME, and if that is unset or empty the blank comes back, so the
// result can be blank too.
std::string resolveHome(std::string_view home, const Getenv& env) {
  if (!base::TrimSpace(home).empty()) return std::string(home);
  std::optional<std::string> sys = env("HOME");
  if (sys && !sys->empty()) return *sys;
  return std::string(home);
}

}  // namespace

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
  // The zero byte keeps type and path from running together in the key.
  key.push_back('\0');
  key += normalizePath(ExpandHome(root));
  return key;
}

void appendSourceConfig(std::vector<SourceConfig>& list, std::string_view source_type,
                        std::string_view root, std::string_view source_name,
                        std::string_view account_hint, std::string_view machine_id) {
  std::string key = sourceConfigKey(source_type, root);
  for (const SourceConfig& c : list) {
    // The first entry wins, so a later repeat loses its name, hint and machine.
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

// The hint is the name of the folder above the root: /u/work/sessions gives work, while /sessions
// has only / above it and gets the default.
std::string profileHint(std::string_view path) {
  std::string name(base::TrimSpace(fp::Base(fp::Dir(path))));
  if (name.empty() || name == "." || name == "/") return std::string(kDefaultAccountHint);
  return name;
}

}  // namespace internal

std::vector<SourceConfig> DefaultSourceConfigs(std::string_view home_arg, const Getenv& env) {
  const std::string home = resolveHome(home_arg, env);
  std::vector<SourceConfig> out;
  for (const agents::Agent& agent : agents::All()) {
    for (const agents::DefaultRoot& root : agent.Discovery.DefaultRoots(home, env)) {
      if (root.Profiles) {
        internal::appendProfileSourceConfigs(out, agent.Word, root.Root);
      } else {
        internal::appendSourceConfig(out, agent.Word, root.Root, "", root.AccountHint,
                                     kDefaultMachineID);
      }
    }
  }
  // Type and root settle the order fully, as two entries that agree in both would have had the
  // same key.
  std::sort(out.begin(), out.end(), [](const SourceConfig& a, const SourceConfig& b) {
    if (a.SourceType != b.SourceType) return a.SourceType < b.SourceType;
    return a.Root < b.Root;
  });
  return out;
}

}  // namespace strovia::capture
