// The `reprocess` command: every source of one source type that the archive
// can still reach, imported again with the current parsers.
//
//   strovia reprocess --source codex [--data-dir D]
//
// The sources come from the archive itself: the raw-source artifacts (the
// agent's file when it still exists, else the copy in the blob store), the
// import states of files that still exist, and the import failures (the file,
// else its kept copy). Raw preservation is always on. A failing source is
// reported and the others still run. Exit status: 0 when every source was
// imported (or there was none), 1 when any failed or the archive could not
// be read, 2 for a usage error or a --source that names no source type.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/cli/cli.h"
#include "core/base/error.h"
#include "core/store/sqlite/store.h"

namespace strovia::cli {

base::Status runReprocess(const Args& args, std::ostream& out, std::ostream& err);

// One source to import again, with the session attributes to hand to the
// importer (blank when unknown).
struct reprocessTarget {
  std::string Path;  // trimmed, never blank
  std::string AccountHint;
  std::string MachineID;
  std::string ProjectPath;
  std::string RepoRemote;
  std::string Branch;
  // Set only when Path is a raw copy in the blob store: the copy's name is
  // not the agent's, and a parser that names the session after its file
  // would otherwise make a second session of it.
  std::string SessionID;
  std::string SourceSessionID;

  friend bool operator==(const reprocessTarget&, const reprocessTarget&) = default;
};

// The sources of `source_type` (a canonical type word), raw-source artifacts
// first, then import states, then import failures, each path once: the first
// source of a path wins with its attributes. Fails with the store's errors,
// and when the session of a raw-source artifact cannot be read.
base::Result<std::vector<reprocessTarget>> reprocessTargets(sqlite::Store& store,
                                                            std::string_view source_type);

// True when the path (links followed) can be examined and is not a
// directory; any error gives false.
bool pathExistsLocal(std::string_view path);

}  // namespace strovia::cli
