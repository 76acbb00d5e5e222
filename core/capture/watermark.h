// Watermarks: short texts computed from file metadata (paths, sizes and
// modification times; never contents) that change whenever a source file,
// or anything its import depends on, changes. Compared only for equality.
//
//   plain          "<size>:<mtime ns>"                       codex, claude_code, cursor, pi, ...
//   database       "<plain>:wal:<plain of -wal|missing>"     conductor, hermes, t3_code, opencode
//   databases related files  "related-sha256:<hex>"                    cline; OpenCode legacy
//   session files
//
// Which form a source type takes, and which files the related-files form
// covers, come from the agent's registry row.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace strovia::capture::internal {

// The watermark of a source file of that type. Errors: "stat source file:
// ...", "stat source WAL <path>: ...", "stat related <agent> source <path>:
// ..." (the agent's display name: Cline, OpenCode), and the related-file
// listing's own errors unchanged.
base::Result<std::string> sourceFileWatermark(std::string_view source_type, std::string_view path);

// The plain form, following links: "stat source file: ..." on failure.
base::Result<std::string> fileWatermark(std::string_view path);

}  // namespace strovia::capture::internal
