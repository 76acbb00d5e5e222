// The places to capture agent sessions from: the SourceConfig record, the
// agents' default locations, and the path rules every capture step shares
// (a leading "~" expanded, paths made absolute and cleaned lexically).
//
// Everything here is pure apart from reading the environment and querying
// file status; nothing is cached, and all of it is safe to call from any
// thread that does not change the environment meanwhile.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/agents/locations.h"

namespace strovia::capture {

inline constexpr std::string_view kDefaultAccountHint = "local";
inline constexpr std::string_view kDefaultMachineID = "machine_unconfigured";

// One configured place to capture from.
struct SourceConfig {
  std::string SourceType;  // a source type word
  std::string Root;  // a directory, or for database agents also a database file; may begin with
                     // "~"; kept as given
  std::string SourceName;  // the user's name for the source; blank for the defaults
  std::string
      AccountHint;        // "local", a profile name, or "dev" for the T3 Code development database
  std::string MachineID;  // "machine_unconfigured" for the defaults

  friend bool operator==(const SourceConfig&, const SourceConfig&) = default;
};

// The environment lookup and the agents' single default locations belong to
// the agent registry; capture uses them under these names.
using Getenv = agents::Getenv;
using agents::DefaultClineSource;
using agents::DefaultHermesSource;
using agents::DefaultOpenCodeSource;
using agents::DefaultPiSource;
using agents::DefaultT3CodeSource;
using agents::ProcessEnv;

// "~" gives the user's home directory ($HOME), "~/rest" that directory joined
// with rest; any other path, or any path when no home directory is known,
// comes back unchanged. Not trimmed.
std::string ExpandHome(std::string_view path);

// Every agent's default roots for `home` (blank: $HOME as `env` reports
// it), as the agent registry gives them, one root per profile directory,
// without two roots of one identity, sorted by source type and then root.
// Never fails.
std::vector<SourceConfig> DefaultSourceConfigs(std::string_view home,
                                               const Getenv& env = ProcessEnv());

namespace internal {

// Blank after trimming: "". Otherwise made absolute against the working
// directory and cleaned; symbolic links are not resolved, nothing trimmed.
std::string normalizePath(std::string_view path);

// The identity of a source: the type, one NUL byte, the root expanded and
// normalized.
std::string sourceConfigKey(std::string_view source_type, std::string_view root);

// Appends a config unless one of the same identity is already listed (the
// earlier one wins, with its account hint).
void appendSourceConfig(std::vector<SourceConfig>& list, std::string_view source_type,
                        std::string_view root, std::string_view source_name,
                        std::string_view account_hint, std::string_view machine_id);

// Appends one config per match of `pattern` ("*" within one element), in
// byte order, each with the account hint of its profile directory.
void appendProfileSourceConfigs(std::vector<SourceConfig>& list, std::string_view source_type,
                                std::string_view pattern);

// The name of the directory that holds `path`, trimmed; "local" when that is
// blank, "." or "/".
std::string profileHint(std::string_view path);

}  // namespace internal
}  // namespace strovia::capture
