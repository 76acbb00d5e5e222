// Source discovery: expands the configured roots into the source files to
// reconcile, each with its watermark and the identity it is imported under.
// Each agent's layout comes from its registry row: transcript trees, task
// directories, file patterns, candidate paths or a single database file.
// Reads directory listings and file status only, never file contents.
//
// Runs on the caller's thread, shares nothing, and checks the context before
// every walked entry, OpenCode match and T3 Code candidate.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/agents/agents.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/capture/source_config.h"

namespace strovia::capture {

// One discovered file.
struct SourceFile {
  std::string SourceType;   // the type of the config that found it
  std::string Path;         // absolute and cleaned; the database file for database sources
  std::string SourceName;   // the trimmed name of the first config of this type whose root holds the path
  std::string Watermark;    // see watermark.h
  std::string AccountHint;  // the finding config's, unchanged
  std::string MachineID;    // the finding config's, unchanged

  friend bool operator==(const SourceFile&, const SourceFile&) = default;
};

// Every source file of the configs, sorted by source type and then path
// (byte order). A file reached from two roots is listed twice. Roots that do
// not exist contribute nothing. Fails as a whole with the first error (no
// partial list): "stat source root <R>: ...", "walk source root <R>: ...",
// "walk Cline source root <R>: ...", "discover OpenCode source files: ...",
// "stat OpenCode|T3 Code|Conductor|Hermes source <path>: ...", "<type>
// source <R> is not a regular file", a watermark failure, or the context's
// error.
base::Result<std::vector<SourceFile>> DiscoverFiles(const base::Context& ctx,
                                                    const std::vector<SourceConfig>& configs);

namespace internal {

// The arguments every layout takes: the normalized root and the finding
// config's identity.
struct DiscoverRoot {
  std::string root;             // normalized
  std::string source_type;
  std::string configured_root;  // as configured
  std::string source_name;
  std::string account_hint;
  std::string machine_id;
};

// The regular files matching the agent's patterns below the root (and its
// storage patterns when the root's last element is "storage"), each once.
base::Result<std::vector<SourceFile>> discoverPatternFiles(const base::Context& ctx, const DiscoverRoot& r,
                                                          const agents::Agent& agent);
// The regular files among the agent's candidate paths below the root.
base::Result<std::vector<SourceFile>> discoverCandidateFiles(const base::Context& ctx, const DiscoverRoot& r,
                                                            const agents::Agent& agent);

// Whether a file below `root` counts for the source type.
bool supportedSourceFile(std::string_view source_type, std::string_view path, std::string_view root);
// Whether a Markdown file is one of the agent's memory files.
bool isNativeMemoryPath(std::string_view source_type, std::string_view path, std::string_view root);
// Whether `path` is `root` or below it, after "~" expansion and lexical
// cleaning of both.
bool sourcePathWithinRoot(std::string_view path, std::string_view root);

}  // namespace internal
}  // namespace strovia::capture
