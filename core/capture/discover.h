// Source discovery: expands the configured roots into the source files to
// reconcile, each with its watermark and the identity it is imported under.
// Each agent's layout comes from its registry row: transcript trees, task
// directories, file patterns, candidate paths or a single database file.
// Reads directory listings and file status only, never file contents.
//
// Runs on the caller's thread, shares nothing, and checks the context before
// every walked entry, OpenCode match and T3 Code candidate.
#pragma once

#include <functional>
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
  std::string SourceType;  // the type of the config that found it
  std::string Path;        // absolute and cleaned; the database file for database sources
  std::string
      SourceName;  // the trimmed name of the first config of this type whose root holds the path
  std::string Watermark;    // see watermark.h
  std::string AccountHint;  // the finding config's, unchanged
  std::string MachineID;    // the finding config's, unchanged

  friend bool operator==(const SourceFile&, const SourceFile&) = default;
};

// An entry that discovery passed over: a file whose status or watermark
// could not be read (a link to nothing, a file removed between listing and
// status) or a directory below a root that could not be read.
struct SkippedEntry {
  std::string SourceType;
  std::string Path;
  base::Error Err;
};

struct Discovery {
  // Sorted by source type and then path (byte order); a file reached from
  // two roots of its type is listed once, with the identity of the first
  // config in the list that found it.
  std::vector<SourceFile> Files;
  std::vector<SkippedEntry> Skipped;  // in the order met, each (type, path) once
  // Configured roots that are not there, or are no directory where the agent
  // keeps a directory (ConfiguredRoots only): no error, for a drive or a
  // folder may come and go, but worth a note. In the order met, each once.
  std::vector<SkippedEntry> PassedOver;
};

struct DiscoverOptions {
  // The roots are the user's choice (the sources file), not the agents'
  // default locations: a root that does not exist, or is of the wrong kind,
  // is reported in PassedOver ("configured source root ...") rather than
  // passed over in silence.
  bool ConfiguredRoots = false;
};

// Every source file of the configs. Roots that do not exist contribute
// nothing (noted in PassedOver with ConfiguredRoots). One bad entry or root does not
// end discovery: it is passed over and reported in Skipped, and the rest is
// listed; a root that cannot be examined or walked gives "stat source root
// <R>: ...", "walk source root <R>: ...", "walk Cline source root <R>: ...",
// "discover OpenCode source files: ..." or "<type> source <R> is not a
// regular file" there. Fails as a whole only with the context's error.
base::Result<Discovery> Discover(const base::Context& ctx, const std::vector<SourceConfig>& configs,
                                 const DiscoverOptions& options = {});

// The files of Discover; the skipped entries are dropped.
base::Result<std::vector<SourceFile>> DiscoverFiles(const base::Context& ctx,
                                                    const std::vector<SourceConfig>& configs);

namespace internal {

// The arguments every layout takes: the normalized root and the finding
// config's identity.
struct DiscoverRoot {
  std::string root;  // normalized
  std::string source_type;
  std::string configured_root;  // as configured
  std::string source_name;
  std::string account_hint;
  std::string machine_id;
  // Called with each listed file's path just before its status is read;
  // tests use it to change the tree in between. May be unset.
  std::function<void(const std::string& path)> before_status;
};

// The files a walk of the tree below the root finds for the agent (any
// transcript when the type has no row).
base::Result<Discovery> discoverWalkFiles(const base::Context& ctx, const DiscoverRoot& r,
                                          const agents::Agent* agent);
// The regular files matching the agent's patterns below the root (and its
// storage patterns when the root's last element is "storage"), each once;
// each layout reports the entries it passed over in Skipped.
base::Result<Discovery> discoverPatternFiles(const base::Context& ctx, const DiscoverRoot& r,
                                             const agents::Agent& agent);
// The regular files among the agent's candidate paths below the root.
base::Result<Discovery> discoverCandidateFiles(const base::Context& ctx, const DiscoverRoot& r,
                                               const agents::Agent& agent);

// Whether a file below `root` counts for the source type.
bool supportedSourceFile(std::string_view source_type, std::string_view path,
                         std::string_view root);
// Whether a Markdown file is one of the agent's memory files.
bool isNativeMemoryPath(std::string_view source_type, std::string_view path, std::string_view root);
// Whether `path` is `root` or below it, after "~" expansion and lexical
// cleaning of both.
bool sourcePathWithinRoot(std::string_view path, std::string_view root);

}  // namespace internal
}  // namespace strovia::capture
