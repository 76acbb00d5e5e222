// Replay of the failure bundles that quarantine keeps for a database (T3 Code,
// OpenCode) or a legacy OpenCode session that failed to parse.
#include <utility>

#include "core/importer/routes.h"
#include "core/parsers/opencode/opencode.h"
#include "core/parsers/opencodelegacy/legacy.h"
#include "core/parsers/t3code/t3code.h"

namespace strovia::importer::internal {
namespace {

// Persists every session of a bundled database in order; the first failure
// ends the import, leaving the sessions before it written.
base::Result<ImportResult> PersistBundleSessions(const RouteArgs& args,
                                                 std::vector<parsers::ParsedSession>& sessions,
                                                 int64_t parse_ns) {
  ImportResult summary = SummaryStart(args);
  summary.Timings.Parse = parse_ns;
  for (parsers::ParsedSession& parsed : sessions) {
    if (parsed.ParserVersion.empty()) parsed.ParserVersion = args.ParserVersion;
    AddSummary(summary, TRY(PersistRouteSession(args, args.SourceType, parsed)));
  }
  return summary;
}

template <typename BundleParse>
base::Result<RouteOutcome> PersistDatabaseBundle(const RouteArgs& args, BundleParse bundle,
                                                 SteadyClock::time_point start) {
  // An unreadable file is reported unmatched, with its error.
  if (!bundle.Sessions) return base::Fail(bundle.Sessions.error());
  if (!bundle.Matched) return RouteOutcome{.Matched = false, .Result = {}};
  const int64_t parse_ns = PhaseSince(start);
  RouteOutcome out{.Matched = true, .Result = {}};
  out.Result = TRY(PersistBundleSessions(args, *bundle.Sessions, parse_ns));
  return out;
}

}  // namespace

base::Result<RouteOutcome> TryT3CodeFailureBundle(const RouteArgs& args) {
  auto start = SteadyClock::now();
  return PersistDatabaseBundle(
      args,
      parsers::t3code::ParseFailureBundleFile(args.Options.Path,
                                              RouteParseOptions(args.Options, RouteKind::kReplay)),
      start);
}

base::Result<RouteOutcome> TryOpenCodeFailureBundle(const RouteArgs& args) {
  auto start = SteadyClock::now();
  return PersistDatabaseBundle(
      args,
      parsers::opencode::ParseFailureBundleFile(args.Options.Path,
                                                RouteParseOptions(args.Options, RouteKind::kReplay)),
      start);
}

base::Result<RouteOutcome> TryOpenCodeLegacyFailureBundle(const RouteArgs& args) {
  auto start = SteadyClock::now();
  parsers::opencodelegacy::FailureBundleParse bundle =
      parsers::opencodelegacy::ParseFailureBundleFile(
          args.Options.Path, RouteParseOptions(args.Options, RouteKind::kReplay));
  if (!bundle.Session) return base::Fail(bundle.Session.error());
  if (!bundle.Matched) return RouteOutcome{.Matched = false, .Result = {}};
  if (!bundle.Session->has_value()) {
    return base::Fail(base::NewError("legacy OpenCode failure bundle holds no session"));
  }
  const int64_t parse_ns = PhaseSince(start);
  RouteOutcome out{.Matched = true, .Result = {}};
  out.Result = TRY(PersistOpenCodeLegacyParsed(args, "", /*raw_file=*/false, **bundle.Session));
  out.Result.Timings.Parse += parse_ns;
  return out;
}

}  // namespace strovia::importer::internal
