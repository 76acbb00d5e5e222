// Which agent wrote a file or a tree: from file names first, from contents
// only for JSON and JSONL files (Markdown files by where they lie). Reads,
// never writes; runs on the caller's thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/error.h"

namespace strovia::capture {

// The source type word for `path` (a file or a directory; "~" expanded).
// A directory is walked without following links, ".git" and "node_modules"
// left out; at most 256 candidate files are examined, the likeliest names
// first. Errors: "source path is required", "stat source root <path>: ...",
// "scan source root <path>: ..." (including the context's end), "could not
// auto-detect a supported transcript format at <file>" or "... under <dir>".
base::Result<std::string> DetectSourceType(const base::Context& ctx, std::string_view path);

namespace internal {

inline constexpr size_t kMaxDetectionCandidates = 256;

bool isDetectableSourceFile(std::string_view path);
int sourceDetectionPriority(std::string_view path);
std::optional<std::string> detectSourceFile(std::string_view path);
std::optional<std::string> detectJSONLSource(std::string_view path);
std::optional<std::string> detectJSONSource(std::string_view path);

}  // namespace internal
}  // namespace strovia::capture
