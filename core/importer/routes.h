// What the database, snapshot and failure-bundle routes share: the parser
// options of each kind of route, the summed result of a route that yields
// several sessions, and the write that leaves unchanged sessions alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
base::Status ReadRouteSession(sqlite::Reader read, PreparedRouteSession& p);
void UniteRouteSession(PreparedRouteSession& p, std::optional<RouteCopies> copies);
base::Status PrepareRouteSession(sqlite::Reader read, const RouteArgs& args,
                                 PreparedRouteSession& p);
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

// A session of a snapshot replay, written as it comes (identity settled,
// merged with the stored session in the write).
class PlainSessionUnit final : public SessionUnit {
 public:
  PlainSessionUnit(const RouteArgs& args, parsers::ParsedSession parsed, std::string prefix_hash,
                   bool raw_file, const FileSeen* seen)
      : args_(args),
        given_(std::move(parsed)),
        prefix_hash_(std::move(prefix_hash)),
        raw_file_(raw_file),
        seen_(seen) {}
  base::Status Prepare(sqlite::Reader read) override;
  base::Result<bool> Holds(sqlite::Tx& tx) override;
  base::Status Write(sqlite::Tx& tx) override;
  const ImportResult& Result() const override { return result_; }
  const RouteArgs& args() const { return args_; }
  const FileSeen* seen() const { return seen_; }
  const parsers::ParsedSession& given() const { return given_; }

 private:
  const RouteArgs& args_;
  const parsers::ParsedSession given_;
  std::string prefix_hash_;
  bool raw_file_;
  const FileSeen* seen_;
  parsers::ParsedSession parsed_;
  PreparedChunks chunks_;
  ImportResult result_;
  int rounds_ = 0;
};

// One session read from the agent's session files, unless the same session
// was already captured from the agent's database (a stored session of the
// database's format with messages or events): then nothing is written and
// the result names the stored session with zero counts.
// REQUIRES: the agent keeps session files.
class SessionFileUnit final : public SessionUnit {
 public:
  SessionFileUnit(const RouteArgs& args, parsers::ParsedSession parsed, std::string prefix_hash,
                  bool raw_file, const FileSeen* seen);
  base::Status Prepare(sqlite::Reader read) override;
  base::Result<bool> Holds(sqlite::Tx& tx) override;
  base::Status Write(sqlite::Tx& tx) override;
  const ImportResult& Result() const override;

 private:
  std::string parsed_id_;
  std::optional<schema::Session> stored_;  // by the parsed id, as read
  bool skip_ = false;
  ImportResult skipped_;
  PlainSessionUnit plain_;
};

// The sessions of a database (walked, or replayed from its bundle), read
// in batches: each prepared with the batch (the other databases read once
// for it) the first time, alone when prepared again.
class RouteSessionUnit final : public SessionUnit {
 public:
  RouteSessionUnit(RouteBatch& batch, PreparedRouteSession session)
      : batch_(batch), p_(std::move(session)) {}
  base::Status Prepare(sqlite::Reader read) override;
  base::Result<bool> Holds(sqlite::Tx& tx) override;
  base::Status Write(sqlite::Tx& tx) override;
  const ImportResult& Result() const override { return result_; }
  PreparedRouteSession& session() { return p_; }

 private:
  friend class RouteBatch;
  RouteBatch& batch_;
  PreparedRouteSession p_;
  bool ready_ = false;  // prepared with its batch, not taken yet
  bool ever_ = false;   // prepared once
  ImportResult result_;
};

// What the sessions of one batch share: the route, the other databases
// that hold copies of its sessions, the file's state the route began on,
// and the record of digests a walk passes sessions over by.
class Digests;
class RouteBatch {
 public:
  RouteBatch(const RouteArgs& args, std::vector<std::string> other_databases, const FileSeen* seen,
             Digests* digests)
      : args_(args), databases_(std::move(other_databases)), seen_(seen), digests_(digests) {}
  // Prepares every session of the batch not prepared yet: what the archive
  // holds of each, then the other databases read once for them all.
  base::Status PrepareAll(sqlite::Reader read);
  // A unit of each parsed session, in order, for the batch's route read.
  void Add(RouteRead& read, std::vector<parsers::ParsedSession> sessions);
  const RouteArgs& args() const { return args_; }

 private:
  friend class RouteSessionUnit;
  base::Status PrepareSome(sqlite::Reader read, const std::vector<RouteSessionUnit*>& some);
  const RouteArgs& args_;
  const std::vector<std::string> databases_;
  const FileSeen* seen_;
  Digests* digests_;
  std::vector<RouteSessionUnit*> units_;
};

}  // namespace strovia::importer::internal
