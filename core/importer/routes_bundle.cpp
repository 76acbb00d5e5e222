// Replay of the failure bundles that quarantine keeps for a database or a
// session file that failed to parse.
#include <utility>
#include <vector>

#include "core/importer/routes.h"
#include "core/parsers/storage.h"

namespace strovia::importer::internal {
namespace {

// Persists every session of a bundled database in order, each prepared
// before the lock is taken (in the caller's transaction when the route
// writes in one); a session another writer wrote meanwhile is prepared again
// in the lock. The first failure ends the import, nothing of it written.
base::Result<ImportResult> PersistBundleSessions(const RouteArgs& args,
                                                 std::vector<parsers::ParsedSession>& sessions,
                                                 int64_t parse_ns) {
  ImportResult summary = SummaryStart(args);
  summary.Timings.Parse = parse_ns;
  std::vector<PreparedRouteSession> prepared;
  prepared.reserve(sessions.size());
  for (parsers::ParsedSession& parsed : sessions) {
    if (parsed.ParserVersion.empty()) parsed.ParserVersion = args.ParserVersion;
    PreparedRouteSession& p = prepared.emplace_back(NewRouteSession(args, std::move(parsed)));
    TRY(ReadOutside(args.Tx, args.Store, [&](auto& at) -> base::Status {
      TRY(ReadRouteSession(at, p));
      return PrepareRouteSession(at, args, p);
    }));
  }
  sqlite::Tx& tx = *TRY(args.Tx.Open());
  for (PreparedRouteSession& p : prepared) {
    if (!TRY(RouteSessionHolds(tx, p))) {
      TRY(ReadRouteSession(tx, p));
      TRY(PrepareRouteSession(tx, args, p));
    }
    AddSummary(summary, TRY(CommitRouteSession(tx, args, p)));
  }
  return summary;
}

}  // namespace

base::Result<RouteOutcome> TryDatabaseFailureBundle(const RouteArgs& args) {
  auto start = SteadyClock::now();
  parsers::FailureBundleParse bundle = args.Agent.Database->Bundle->Parse(
      args.Options.Path, RouteParseOptions(args.Options, RouteKind::kReplay));
  // An unreadable file is reported unmatched, with its error.
  if (!bundle.Sessions) return base::Fail(bundle.Sessions.error());
  if (!bundle.Matched) return RouteOutcome{.Matched = false, .Result = {}};
  const int64_t parse_ns = PhaseSince(start);
  RouteOutcome out{.Matched = true, .Result = {}};
  out.Result = TRY(PersistBundleSessions(args, *bundle.Sessions, parse_ns));
  return out;
}

base::Result<RouteOutcome> TrySessionFileFailureBundle(const RouteArgs& args) {
  const agents::SessionFileOps& files = *args.Agent.SessionFiles;
  auto start = SteadyClock::now();
  parsers::FailureBundleParse bundle =
      files.Bundle.Parse(args.Options.Path, RouteParseOptions(args.Options, RouteKind::kReplay));
  if (!bundle.Sessions) return base::Fail(bundle.Sessions.error());
  if (!bundle.Matched) return RouteOutcome{.Matched = false, .Result = {}};
  // A session file's bundle holds that one session.
  if (bundle.Sessions->size() != 1) {
    return base::Fail(base::Errorf("{} failure bundle holds no session", files.Label));
  }
  const int64_t parse_ns = PhaseSince(start);
  RouteOutcome out{.Matched = true, .Result = {}};
  sqlite::Tx& tx = *TRY(args.Tx.Open());
  out.Result =
      TRY(PersistSessionFileParsed(tx, args, "", /*raw_file=*/false, bundle.Sessions->front()));
  out.Result.Timings.Parse += parse_ns;
  return out;
}

}  // namespace strovia::importer::internal
