// Where the agents keep their sessions when the user has configured nothing:
// fixed places below the home directory, moved by the agents' own location
// variables, plus one place per agent profile directory.
//
// Pure apart from reading the environment through a Getenv and querying file
// status; nothing is cached.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace strovia::agents {

// Looks up one environment variable; nullopt when it is unset. Lets callers
// and tests fix the agents' location variables and HOME.
using Getenv = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment.
Getenv ProcessEnv();

// One default root of an agent.
struct DefaultRoot {
  // A directory, or a database file. With Profiles, a file-name pattern in
  // which "*" stands for one profile directory.
  std::string Root;
  // The sessions' account hint; with Profiles each match takes the name of
  // its profile directory instead.
  std::string AccountHint;
  bool Profiles = false;
};

// The single default location of one agent for `home`, with its location
// variables applied (trimmed; blank counts as unset). Blank `home` is used as
// it is here.
//   Cline sessions: $CLINE_SESSION_DATA_DIR, else the Cline data directory
//     ($CLINE_DATA_DIR, else ($CLINE_DIR or ~/.cline)/data) + "sessions";
//   Pi: $PI_CODING_AGENT_SESSION_DIR, else ($PI_CODING_AGENT_DIR or
//     ~/.pi/agent)/sessions;
//   OpenCode: ($XDG_DATA_HOME or ~/.local/share)/opencode, or $OPENCODE_DB
//     (absolute as it is, relative below that directory; ":memory:" ignored);
//   Hermes: ($HERMES_HOME or ~/.hermes)/state.db;
//   T3 Code: ($T3CODE_HOME or ~/.t3)/userdata/state.sqlite.
// "~" and "~/" in the variables are expanded against `home`, except in the
// OpenCode ones.
std::string DefaultClineSource(std::string_view home, const Getenv& env = ProcessEnv());
std::string DefaultPiSource(std::string_view home, const Getenv& env = ProcessEnv());
std::string DefaultOpenCodeSource(std::string_view home, const Getenv& env = ProcessEnv());
std::string DefaultHermesSource(std::string_view home, const Getenv& env = ProcessEnv());
std::string DefaultT3CodeSource(std::string_view home, const Getenv& env = ProcessEnv());

}  // namespace strovia::agents
