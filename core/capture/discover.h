// Source discovery: expands the configured roots into the source files to
// reconcile, each with its watermark and the identity it is imported under.
// Knows each agent's layout: transcript trees, Cline task directories,
// OpenCode's database or split-JSON storage, the database agents' files.
// Reads directory listings and file status only, never file contents.
//
// Runs on the caller's thread, shares nothing, and checks the context before
// every walked entry, OpenCode match and T3 Code candidate.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

base::Result<std::vector<SourceFile>> discoverClineFiles(const base::Context& ctx, const DiscoverRoot& r);
base::Result<std::vector<SourceFile>> discoverOpenCodeFiles(const base::Context& ctx, const DiscoverRoot& r);
base::Result<std::vector<SourceFile>> discoverT3CodeFiles(const base::Context& ctx, const DiscoverRoot& r);

// Whether a file below `root` counts for the source type.
bool supportedSourceFile(std::string_view source_type, std::string_view path, std::string_view root);
// Whether a Markdown file is one of the agent's memory files.
bool isNativeMemoryPath(std::string_view source_type, std::string_view path, std::string_view root);
// Whether `path` is `root` or below it, after "~" expansion and lexical
// cleaning of both.
bool sourcePathWithinRoot(std::string_view path, std::string_view root);

}  // namespace internal
}  // namespace strovia::capture
