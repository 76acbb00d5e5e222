// The walks of the agents' databases: the sessions the walker yields are
// handed to the committer in batches as they come, and the results are
// summed into one for the database file.
//
// An agent writing one message would otherwise cost a rebuild and a
// comparison of every session of its database on every pass. Walks that can
// digest a session's rows ask before building it; a session whose digest,
// together with the import's settings, equals the one recorded after its
// last complete import is passed over, and what that import wrote is summed
// in its place. The store drops a session's record whenever anything writes
// its rows, so a record always describes the rows as they stand.
//
// A database may be held in two places (a copied data folder, a second
// configured root): a session is then the union of what each database holds
// of it now, whichever is walked last, as for a transcript with copies. A
// database that holds the session no more is no copy of it.
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/encoding.h"
#include "core/base/files.h"
#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/importer/routes.h"
#include "core/internal/crashhook/crashhook.h"
#include "core/store/sqlite/committer.h"
#include "core/store/tables/import_digests.h"
#include "core/store/tables/import_state.h"

namespace strovia::importer::internal {
namespace {

base::Status Walk(const RouteArgs& args, const std::string& path,
                  const parsers::SessionVisitor& visitor,
                  std::function<bool(const parsers::SessionRows&)> skip) {
  const agents::DatabaseOps& database = *args.Agent.Database;
  parsers::ParseOptions popts = RouteParseOptions(
      args.Options, database.SessionsCarryIdentity ? RouteKind::kIdentityWalk : RouteKind::kWalk);
  popts.SkipUnchanged = std::move(skip);
  if (path == args.Options.Path) popts.Progress = args.Options.Progress;
  return database.Walk(path, path, visitor, popts);
}

// Where a copy stands among a session's copies: the order they are united
// in, the same whichever of them is walked.
std::string CopyOrder(const RouteArgs& args, std::string_view path) {
  return fmt::format("{}\x1f{}", args.SourceType, SourceFileIdentity(path));
}

// The agent's other databases that the archive has imported (their import
// states name them), each a copy of the sessions it holds now. The same
// database under another name is no other copy; the agent's session files,
// memory files, snapshots and bundles are no databases.
base::Result<std::vector<std::string>> OtherDatabases(const RouteArgs& args) {
  std::vector<std::string> out;
  std::set<std::string> seen = {SourceFileIdentity(args.Options.Path)};
  const agents::SessionFileOps* session_files = args.Agent.SessionFiles;
  auto states = TRY(sqlite::ListImportStates(args.Store));
  for (const sqlite::ImportState& s : states) {
    if (s.SourceType != args.SourceType || HasExtFold(s.SourcePath, ".md")) continue;
    if (session_files != nullptr && session_files->IsSessionFile(s.SourcePath)) continue;
    if (!seen.insert(SourceFileIdentity(s.SourcePath)).second) continue;
    out.push_back(s.SourcePath);
  }
  return out;
}

// What the other databases hold now of the sessions asked about.
struct OtherCopies {
  std::set<std::string> Asked;
  std::map<std::string, std::vector<SessionCopyRows>> BySession;
  // A database that is there could not be read: what it holds is not
  // known, so the archive's rows of each session asked about stay as its
  // copy until it reads again.
  bool Unreadable = false;

  bool Unites(const std::string& id) const {
    return BySession.contains(id) || (Unreadable && Asked.contains(id));
  }
};

// Reads the other databases (no transaction open) for the sessions asked
// about: those of the batch that the archive holds (one that it does not
// hold has had no other copy imported yet, and the walk of that copy will
// unite them).
base::Result<OtherCopies> ReadOtherCopies(const RouteArgs& args,
                                          const std::vector<std::string>& databases,
                                          std::set<std::string> asked) {
  OtherCopies out;
  if (databases.empty() || asked.empty()) return out;
  out.Asked = std::move(asked);
  for (const std::string& path : databases) {
    TRY(args.Ctx.Err());
    auto header = HasSQLiteHeader(path);
    if (!header) {
      // Gone: what only it held goes with it.
      if (!base::Is(header.error(), base::ErrNotExist)) out.Unreadable = true;
      continue;
    }
    if (!*header) continue;
    const std::string order = CopyOrder(args, path);
    std::map<std::string, std::vector<SessionCopyRows>> found;
    base::Status walked = Walk(
        args, path,
        [&](parsers::ParsedSession p) -> base::Status {
          if (out.Asked.contains(p.Session.ID)) {
            found[p.Session.ID].push_back({order, std::move(p.Messages), std::move(p.Events)});
          }
          return base::Ok();
        },
        [&](const parsers::SessionRows& rows) { return !out.Asked.contains(rows.SessionID); });
    if (!walked) {
      TRY(args.Ctx.Err());
      out.Unreadable = true;
      continue;
    }
    for (auto& [id, copies] : found) {
      for (SessionCopyRows& c : copies) out.BySession[id].push_back(std::move(c));
    }
  }
  return out;
}

// Length-prefixed, so that no two different settings feed the same bytes.
void Feed(base::Sha256Hasher& h, std::string_view s) {
  const uint64_t n = s.size();
  h.Write(&n, sizeof n);
  h.Write(s);
}

// Everything besides the agent's rows that shapes what a session write
// stores: the route, the options the parser and the write read, and the
// embedder whose vectors must be present.
std::string SettingsDigest(const RouteArgs& args) {
  const ImportOptions& o = args.Options;
  base::Sha256Hasher h;
  Feed(h, "database walk 1");
  Feed(h, args.SourceType);
  Feed(h, args.ParserVersion);
  Feed(h, o.Path);
  Feed(h, base::TrimSpace(o.SourceName));
  Feed(h, std::to_string(o.Metadata.size()));
  for (const auto& [key, value] : o.Metadata) {
    Feed(h, key);
    Feed(h, value);
  }
  for (const std::string* s :
       {&o.AccountHint, &o.MachineID, &o.ProjectPath, &o.RepoRemote, &o.Branch, &o.BlobDir}) {
    Feed(h, *s);
  }
  if (o.Embedder) {
    Feed(h, o.Embedder->Version());
    Feed(h, std::to_string(o.Embedder->Dimensions()));
  } else {
    Feed(h, "");
  }
  return base::HexEncode(h.Sum());
}

}  // namespace

// The sessions of this source as their last complete imports left them.
class Digests {
 public:
  static base::Result<Digests> Load(const RouteArgs& args) {
    Digests d(args);
    auto known = TRY(sqlite::ListSessionImportDigests(args.Store, args.SourceType));
    for (sqlite::SessionImportDigest& r : known) {
      std::string id = r.SessionID;
      d.known_.emplace(std::move(id), std::move(r));
    }
    return d;
  }

  // Whether the session can be passed over; its import is then summed in.
  bool Skip(const parsers::SessionRows& rows, ImportResult& summary) {
    std::string digest = Combined(rows.Digest);
    auto it = known_.find(rows.SessionID);
    if (it != known_.end() && it->second.Digest == digest && BlobPresent(it->second.ArtifactPath)) {
      const sqlite::SessionImportDigest& r = it->second;
      ImportResult one;
      one.Messages = r.Messages;
      one.Events = r.Events;
      one.Chunks = r.Chunks;
      one.Artifacts = r.ArtifactPath.empty() ? 0 : 1;
      one.ParseOffset = rows.ParseOffset;
      AddSummary(summary, one);
      return true;
    }
    // Written now: a later row of the same id (a database without a key
    // on its ids) must not be passed over on the strength of the old record.
    if (it != known_.end()) known_.erase(it);
    // Two rows of one id in the same batch are written one after the other:
    // no record could say which of them the stored rows are, so none is
    // kept and the next walk writes the session again.
    auto [pending, first] = pending_.try_emplace(rows.SessionID, std::move(digest));
    if (!first) pending->second.clear();
    return false;
  }

  // Records the digest of a session the walk asked about, once written.
  base::Status Written(sqlite::Tx& tx, const std::string& session_id, const ImportResult& one,
                       std::string artifact_path) {
    auto it = pending_.find(session_id);
    if (it == pending_.end()) return base::Ok();
    if (it->second.empty()) {
      pending_.erase(it);
      return base::Ok();
    }
    sqlite::SessionImportDigest r;
    r.SessionID = session_id;
    r.SourceType = args_.SourceType;
    r.Digest = std::move(it->second);
    r.Messages = one.Messages;
    r.Events = one.Events;
    r.Chunks = one.Chunks;
    r.ArtifactPath = std::move(artifact_path);
    pending_.erase(it);
    return sqlite::RecordSessionImportDigest(tx, r);
  }

 private:
  explicit Digests(const RouteArgs& args) : args_(args), settings_(SettingsDigest(args)) {}

  std::string Combined(std::string_view rows) const {
    base::Sha256Hasher h;
    Feed(h, settings_);
    Feed(h, rows);
    return base::HexEncode(h.Sum());
  }

  // A write would put the snapshot's blob back if it went missing.
  static bool BlobPresent(const std::string& path) {
    if (path.empty()) return true;
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }

  const RouteArgs& args_;
  std::string settings_;
  std::unordered_map<std::string, sqlite::SessionImportDigest> known_;
  // session id -> digest; empty: the session gets no record
  std::unordered_map<std::string, std::string> pending_;
};

// The other copies of each session, read after what the archive holds of
// it: a writer that writes the session after that read shows in
// RouteSessionHolds, and the session is then read and prepared again.
base::Status RouteBatch::PrepareSome(sqlite::Reader read,
                                     const std::vector<RouteSessionUnit*>& some) {
  const RouteArgs& args = args_;
  if (seen_ != nullptr && !TRY(FileStillSeen(read, args, *seen_))) {
    return base::Fail(ErrPlanMoved);
  }
  std::set<std::string> asked;
  for (RouteSessionUnit* u : some) {
    PreparedRouteSession& p = u->p_;
    TRY(ReadRouteSession(read, p));
    if (p.Stored) asked.insert(p.Given.ID);
  }
  OtherCopies copies = TRY(ReadOtherCopies(args, databases_, std::move(asked)));
  const std::string order = CopyOrder(args, args.Options.Path);
  std::map<std::string_view, int> left;  // sessions of each id still to be handed their copies
  for (RouteSessionUnit* u : some) ++left[u->p_.Given.ID];
  for (RouteSessionUnit* u : some) {
    PreparedRouteSession& p = u->p_;
    const std::string& id = p.Given.ID;
    std::optional<RouteCopies> unite;
    if (copies.Unites(id)) {
      unite.emplace();
      unite->Order = order;
      auto it = copies.BySession.find(id);
      if (it != copies.BySession.end()) {
        // Two rows of one id in a batch each unite with the copies.
        unite->Others = --left[id] == 0 ? std::move(it->second) : it->second;
      }
      unite->KeepStored = copies.Unreadable;
    }
    UniteRouteSession(p, std::move(unite));
    TRY(PrepareRouteSession(read, args, p));
  }
  return base::Ok();
}

base::Result<bool> RouteSessionUnit::Holds(sqlite::Tx& tx) {
  const FileSeen* seen = batch_.seen_;
  if (seen != nullptr && !TRY(FileStillSeen(tx, batch_.args_, *seen))) return false;
  return RouteSessionHolds(tx, p_);
}

base::Status RouteSessionUnit::Write(sqlite::Tx& tx) {
  std::string artifact_path;
  result_ = TRY(CommitRouteSession(tx, batch_.args_, p_, &artifact_path));
  if (batch_.digests_ != nullptr) {
    TRY(batch_.digests_->Written(tx, p_.Given.ID, result_, std::move(artifact_path)));
  }
  return base::Ok();
}

base::Result<RouteRead> ReadDatabase(const RouteArgs& args) {
  RouteRead read;
  read.Matched = true;
  read.Summed = true;
  std::vector<std::string> other_databases;
  // A forced session id would give every session of the database one id.
  if (base::TrimSpace(args.Options.SessionID).empty()) other_databases = TRY(OtherDatabases(args));
  read.Batch = std::make_shared<RouteBatch>(args, std::move(other_databases), nullptr, nullptr);
  std::vector<parsers::ParsedSession> sessions;
  auto start = SteadyClock::now();
  TRY(Walk(
      args, args.Options.Path,
      [&](parsers::ParsedSession parsed) -> base::Status {
        sessions.push_back(std::move(parsed));
        return base::Ok();
      },
      nullptr));
  read.ParseNanos = PhaseSince(start);
  read.Batch->Add(read, std::move(sessions));
  return read;
}

base::Result<ImportResult> WalkDatabase(const RouteArgs& args, const FileSeen& seen) {
  ImportResult summary = SummaryStart(args);
  // A forced session id would give every session of the database one id.
  std::optional<Digests> digests;
  std::vector<std::string> other_databases;
  if (base::TrimSpace(args.Options.SessionID).empty()) {
    digests.emplace(TRY(Digests::Load(args)));
    other_databases = TRY(OtherDatabases(args));
  }

  // Sessions are read into a batch and handed to the committer together:
  // the walk's reads of the agent's database (slow on a busy machine, and
  // the first can take seconds) never hold the archive's write lock, which
  // other writers wait for. A batch is bounded in sessions and in reading
  // time. Each batch is committed before the walk reads on; the last one
  // with the caller's record of the file.
  constexpr size_t kBatchSessions = 64;
  constexpr auto kBatchReading = std::chrono::milliseconds(250);
  std::vector<parsers::ParsedSession> batch;
  auto batch_start = SteadyClock::now();
  int64_t visiting_ns = 0;
  auto walk_start = SteadyClock::now();
  sqlite::CommitLimits limits = sqlite::DefaultCommitLimits();
  limits.StopAtFailure = true;
  auto write_batch = [&](bool last) -> base::Status {
    auto start = SteadyClock::now();
    RouteRead read;
    RouteBatch shared(args, other_databases, &seen, digests ? &*digests : nullptr);
    shared.Add(read, std::move(batch));
    batch.clear();
    auto totals = [&] {
      ImportResult r = summary;
      for (const auto& s : read.Sessions) AddSummary(r, s->Result());
      return r;
    };
    std::optional<RecordUnit> record;
    std::vector<sqlite::Unit*> units;
    for (auto& u : read.Sessions) units.push_back(u.get());
    if (last) {
      record.emplace(args.Options, [&] {
        ImportResult r = totals();
        r.Timings.Parse +=
            std::max<int64_t>(1, PhaseSince(walk_start) - visiting_ns - PhaseSince(start));
        return r;
      });
      units.push_back(&*record);
    }
    std::optional<base::Error> failed;
    sqlite::Commit(
        args.Store, units,
        [&](size_t, const base::Status& st) {
          if (!st && !failed) failed = st.error();
        },
        limits);
    if (failed) return base::Fail(*failed);
    summary = totals();
    visiting_ns += PhaseSince(start);
    if (!last) crashhook::Maybe("importer.walk.between_groups");
    return base::Ok();
  };

  std::function<bool(const parsers::SessionRows&)> skip;
  if (digests) {
    skip = [&](const parsers::SessionRows& rows) { return digests->Skip(rows, summary); };
  }
  base::Status walked = Walk(
      args, args.Options.Path,
      [&](parsers::ParsedSession parsed) -> base::Status {
        if (batch.empty()) batch_start = SteadyClock::now();
        batch.push_back(std::move(parsed));
        if (batch.size() < kBatchSessions && SteadyClock::now() - batch_start < kBatchReading) {
          return base::Ok();
        }
        return write_batch(/*last=*/false);
      },
      std::move(skip));
  if (!walked) return base::Fail(walked.error());
  TRY(write_batch(/*last=*/true));
  summary.Timings.Parse += std::max<int64_t>(1, PhaseSince(walk_start) - visiting_ns);
  return summary;
}

}  // namespace strovia::importer::internal
