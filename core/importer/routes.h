// What the database, snapshot and failure-bundle routes share: the parser
// options of each kind of route, the summed result of a route that yields
// several sessions, and the write that leaves unchanged sessions alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/importer/internal.h"
#include "core/parsers/parser.h"
#include "core/store/tables/import_digests.h"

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

// One session of a walk, snapshot or bundle made ready to write: its
// identity settled, united with its other copies, merged with the stored
// session, compared with what the archive holds, cut, scanned for secrets
// and embedded. A route that writes in groups of its own prepares before it
// takes the lock, so that other writers wait for its rows only.
//
// A session whose stored rows already equal what the write would store
// (session, messages, events, chunks, raw-source artifact, embeddings) is
// not written again: its result is the one the write would have returned.
// A database is re-read whenever any of its sessions changes, and
// rewriting every other session would re-chunk and re-embed them all on
// every pass.
struct RouteCopies {
  std::string Order;  // this copy's place among the session's copies
  std::vector<SessionCopyRows> Others;
  bool KeepStored = false;  // a copy that could not be read: the stored rows stand in for it
};
struct PreparedRouteSession {
  parsers::ParsedSession Parsed;
  // What it is prepared from, kept to prepare it again: the session as the
  // source gave it (identity and options settled), and once it is united
  // with other copies, its own rows.
  schema::Session Given;
  bool KeepsOwn = false;
  std::vector<schema::Message> OwnMessages;
  std::vector<schema::Event> OwnEvents;
  std::vector<parsers::MessageMetadataUpdate> OwnUpdates;
  // The other copies to unite it with, read after the archive's session.
  std::optional<RouteCopies> Copies;
  // What the archive held of the session, read before its other copies.
  std::optional<sqlite::SessionImportDigest> Digest;
  std::optional<schema::Session> Stored;
  // The archive holds the session exactly as it would be written.
  bool Unchanged = false;
  SessionWrite Write;
  PreparedChunks Chunks;
};

// The steps, in their order: NewRouteSession settles the session's
// identity; ReadRouteSession reads what the archive holds of it (before the
// other copies are read, so that a writer that wrote it after shows in
// RouteSessionHolds); UniteRouteSession hands it the other copies, if any;
// PrepareRouteSession prepares it; then, in the lock, RouteSessionHolds tells
// whether it must be read and prepared again, and CommitRouteSession writes
// it. `at` is the store outside a transaction, or the route's open one; the
// embedder is asked only outside one.
PreparedRouteSession NewRouteSession(const RouteArgs& args, parsers::ParsedSession parsed);
base::Status ReadRouteSession(sqlite::Store& at, PreparedRouteSession& p);
base::Status ReadRouteSession(sqlite::Tx& at, PreparedRouteSession& p);
void UniteRouteSession(PreparedRouteSession& p, std::optional<RouteCopies> copies);
base::Status PrepareRouteSession(sqlite::Store& at, const RouteArgs& args, PreparedRouteSession& p);
base::Status PrepareRouteSession(sqlite::Tx& at, const RouteArgs& args, PreparedRouteSession& p);
// Whether what `p` was read on still holds in `tx`: no writer wrote the
// session since (its import digest, which every write of its rows drops, and
// its row are as read then).
base::Result<bool> RouteSessionHolds(sqlite::Tx& tx, const PreparedRouteSession& p);
// Writes `p` in `tx`, the route's open transaction, or passes over it when
// unchanged. The path of the preserved snapshot's blob (blank when none)
// goes to `artifact_path`.
base::Result<ImportResult> CommitRouteSession(sqlite::Tx& tx, const RouteArgs& args,
                                              PreparedRouteSession& p,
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
