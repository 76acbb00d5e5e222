// What the database, snapshot and failure-bundle routes share: the parser
// options of each kind of route, the summed result of a route that yields
// several sessions, and the write that leaves unchanged sessions alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/importer/internal.h"
#include "core/parsers/parser.h"

namespace strovia::importer::internal {

// Which options a route hands its parser.
enum class RouteKind {
  kReplay,        // snapshots and failure bundles: everything, Codex titles included
  kWalk,          // database walks and session files
  kIdentityWalk,  // no account hint, no machine id: the walk's sessions carry their own
};
parsers::ParseOptions RouteParseOptions(const ImportOptions& options, RouteKind kind);

// The result a route that yields several sessions starts from: the route's
// source type and version, Replace set, everything else zero.
ImportResult SummaryStart(const RouteArgs& args);
// Adds one persisted session's result to a route's summary.
void AddSummary(ImportResult& summary, const ImportResult& one);

// PersistParsedSession with the full-parse plan, no prefix hash and the
// raw-file flag off, except that a session whose stored rows already equal
// what the write would store (session, messages, events, chunks, raw-source
// artifact, embeddings) is not written again: its result is the one the
// write would have returned. A database is re-read whenever any of its
// sessions changes, and rewriting every other session would re-chunk and
// re-embed them all on every pass.
// Writes one session of a walk, snapshot or bundle, or passes over it when
// the archive already holds exactly what the write would store. The path of
// the preserved snapshot's blob (blank when none) goes to `artifact_path`.
// Runs in `tx`, the route's open transaction.
base::Result<ImportResult> PersistRouteSession(sqlite::Tx& tx, const RouteArgs& args,
                                               std::string_view source_type,
                                               parsers::ParsedSession& parsed,
                                               std::string* artifact_path = nullptr);

// One session read from the agent's session files, unless the same session
// was already captured from the agent's database (a stored session of the
// database's format with messages or events): then nothing is written and
// the result names the stored session with zero counts.
// REQUIRES: the agent keeps session files.
// Runs in `tx`, the route's open transaction.
base::Result<ImportResult> PersistSessionFileParsed(sqlite::Tx& tx, const RouteArgs& args,
                                                    std::string_view prefix_hash, bool raw_file,
                                                    parsers::ParsedSession& parsed);

}  // namespace strovia::importer::internal
