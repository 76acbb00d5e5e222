// The one shape of the parsers of agents' own storage: the databases of
// Conductor, Hermes, OpenCode and T3 Code, and OpenCode's older split-JSON
// session files. Each such parser package offers free functions of the
// shapes below (those its storage has), so that the agent registry
// (core/agents) can hold them side by side and the importer, quarantine and
// discovery call them without knowing which agent they serve.
//
// Every function runs on the caller's thread, keeps no state and never writes
// the agent's storage.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/parsers/parser.h"
#include "core/parsers/snapshot.h"

namespace strovia::parsers {

// What reading a failure bundle back found.
struct FailureBundleParse {
  // The file names the parser's bundle format: the caller tries no other
  // reading of it.
  bool Matched = false;
  // Every session the bundle holds, in the order its walk yields them
  // (possibly none), or the failure. Empty and no error when not matched.
  base::Result<std::vector<ParsedSession>> Sessions = std::vector<ParsedSession>();
};

// Walks the database at `database_path` read-only and calls `visitor` once
// per session. `source_path` becomes every session's RawPath and
// "source_path" (made absolute; blank means the database's own absolute
// path). A visitor error ends the walk and is returned unchanged.
using WalkDatabaseFn = base::Status (*)(std::string_view database_path,
                                        std::string_view source_path, const SessionVisitor& visitor,
                                        const ParseOptions& options);

// Rebuilds one session from a decoded source snapshot without the agent's
// storage; malformed snapshots fail with a malformed-source error.
using ParseSourceSnapshotFn = base::Result<ParsedSession> (*)(std::string_view path,
                                                              const DecodedSourceSnapshot& snapshot,
                                                              const ParseOptions& options);

// The bytes of a self-contained failure bundle of the source at `path`, kept
// by quarantine when the source is malformed.
using BuildFailureBundleFn = base::Result<std::string> (*)(std::string_view path);

// Reads a failure bundle back; a file of another format is not matched.
using ParseFailureBundleFn = FailureBundleParse (*)(std::string_view path,
                                                    const ParseOptions& options);

// One session from one of the agent's session files.
using ParseSessionFileFn = base::Result<ParsedSession> (*)(std::string_view path,
                                                           const ParseOptions& options);

// The files a session file's parse reads, the file itself included.
using RelatedFilesFn = base::Result<std::vector<std::string>> (*)(std::string_view path);

}  // namespace strovia::parsers
