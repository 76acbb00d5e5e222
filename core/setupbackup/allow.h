// Which paths may enter a setup bundle. Only an agent's known setup files
// and folders are allowed, and never anything that looks like a credential,
// a secret, a login, a log, a session store, a database, a lock file, a
// dependency folder or a repository's metadata. Pure functions.
#pragma once

#include <string_view>

namespace strovia::setupbackup {

// A relative, clean, slash-separated path that stays below its base: not
// empty, at most 1024 bytes, not ".", without backslash, colon or NUL, not
// starting with "/", unchanged by cleaning (no "." or empty segment, no
// trailing slash, no ".." that cleaning would fold), and not ".." or below
// "../".
bool SafePath(std::string_view path);

// Whether `path` may enter a bundle of `agent`: a safe path in valid UTF-8;
// no segment (in lower case) containing "credential" or "secret", equal to
// "auth.json", "auth", "tokens.json", "machine.json", ".env", ".git",
// "logs", "sessions" or "node_modules", or starting with ".env."; a last
// segment not ending (in lower case) in ".jsonl", ".sqlite", ".sqlite3",
// ".db", ".log" or ".lock"; and, compared exactly, one of the agent's setup
// entries:
//   "codex":  config.toml, AGENTS.md, skills/..., plugins/...
//   "claude": settings.json, CLAUDE.md, skills/..., plugins/..., commands/...,
//             agents/...
// Any other agent is allowed nothing.
bool Allowed(std::string_view agent, std::string_view path);

// Whether `agent` is one a bundle may name: "codex" or "claude".
bool KnownAgent(std::string_view agent);

}  // namespace strovia::setupbackup
