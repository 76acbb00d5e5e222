// The per-agent functions the rows of registry.cpp point to. Callers outside
// the package reach them only through the rows (agents.h).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/agents/locations.h"
#include "core/base/error.h"
#include "core/base/json/value.h"
#include "core/parsers/parser.h"

namespace strovia::agents::internal {

// ---- default roots (locations.cpp) ----
std::vector<DefaultRoot> CodexRoots(std::string_view home, const Getenv& env);
std::vector<DefaultRoot> ClaudeCodeRoots(std::string_view home, const Getenv& env);
std::vector<DefaultRoot> ClineRoots(std::string_view home, const Getenv& env);
std::vector<DefaultRoot> PiRoots(std::string_view home, const Getenv& env);
std::vector<DefaultRoot> OpenCodeRoots(std::string_view home, const Getenv& env);
std::vector<DefaultRoot> HermesRoots(std::string_view home, const Getenv& env);
std::vector<DefaultRoot> T3CodeRoots(std::string_view home, const Getenv& env);
std::vector<DefaultRoot> ConductorRoots(std::string_view home, const Getenv& env);
std::vector<DefaultRoot> NoRoots(std::string_view home, const Getenv& env);  // Cursor: exports only

// ---- file parsers in the registry's one shape (parse.cpp) ----
base::Result<parsers::ParsedSession> ParseCodex(std::string_view path, int64_t offset,
                                                const parsers::ParseOptions& options);
base::Result<parsers::ParsedSession> ParseClaudeCode(std::string_view path, int64_t offset,
                                                     const parsers::ParseOptions& options);
base::Result<parsers::ParsedSession> ParseCline(std::string_view path, int64_t offset,
                                                const parsers::ParseOptions& options);
base::Result<parsers::ParsedSession> ParseCursor(std::string_view path, int64_t offset,
                                                 const parsers::ParseOptions& options);
base::Result<parsers::ParsedSession> ParsePi(std::string_view path, int64_t offset,
                                             const parsers::ParseOptions& options);

// ---- which files count in discovery (rules.cpp) ----
// Arguments: the path, its last element in lower case, its extension in
// lower case (dot included).
bool CountsTranscript(std::string_view path, std::string_view name, std::string_view ext);
bool CountsCursorFile(std::string_view path, std::string_view name, std::string_view ext);
bool CountsClineFile(std::string_view path, std::string_view name, std::string_view ext);
bool CountsOpenCodeFile(std::string_view path, std::string_view name, std::string_view ext);
bool CountsHermesFile(std::string_view path, std::string_view name, std::string_view ext);
bool CountsConductorFile(std::string_view path, std::string_view name, std::string_view ext);
bool CountsT3CodeFile(std::string_view path, std::string_view name, std::string_view ext);

// ---- memory files (rules.cpp) ----
bool IsCodexMemoryFile(std::string_view path, std::string_view root);
bool IsClaudeCodeMemoryFile(std::string_view path, std::string_view root);
bool DetectCodexMemory(std::string_view path);
bool DetectClaudeCodeMemory(std::string_view path);

// ---- detection by name and content (rules.cpp) ----
bool IsClineFileName(std::string_view name);
bool IsT3CodeFileName(std::string_view name);
bool IsHermesFileName(std::string_view name);
bool IsConductorFileName(std::string_view name);
bool IsOpenCodeFileName(std::string_view name);
bool IsCursorDocument(json::Value root);
bool IsPiRecord(json::Value record);
bool IsClaudeCodeRecord(json::Value record);
bool IsCodexTypedRecord(json::Value record);
bool IsCursorRecord(json::Value record);
bool IsCodexTimedRecord(json::Value record);

}  // namespace strovia::agents::internal
