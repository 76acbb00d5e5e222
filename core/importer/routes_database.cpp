// The walks of the OpenCode, T3 Code, Conductor and Hermes databases: every
// session the walker yields is persisted as soon as it comes, and the
// results are summed into one for the database file.
#include <utility>

#include "core/base/text.h"
#include "core/importer/routes.h"
#include "core/parsers/conductor/conductor.h"
#include "core/parsers/hermes/hermes.h"
#include "core/parsers/opencode/opencode.h"
#include "core/parsers/t3code/t3code.h"

namespace strovia::importer::internal {
namespace {

base::Status Walk(const RouteArgs& args, const parsers::SessionVisitor& visitor) {
  const std::string& path = args.Options.Path;
  if (args.SourceType == "opencode") {
    return parsers::opencode::WalkDatabase(path, path, visitor,
                                           RouteParseOptions(args.Options, RouteKind::kWalk));
  }
  if (args.SourceType == "t3_code") {
    return parsers::t3code::WalkDatabase(path, path, visitor,
                                         RouteParseOptions(args.Options, RouteKind::kWalk));
  }
  if (args.SourceType == "conductor") {
    return parsers::conductor::WalkDatabase(path, path, visitor,
                                            RouteParseOptions(args.Options, RouteKind::kWalk));
  }
  if (args.SourceType == "hermes") {
    return parsers::hermes::WalkDatabaseWithProgress(
        path, visitor, args.Options.Progress,
        RouteParseOptions(args.Options, RouteKind::kHermesWalk));
  }
  return base::Fail(base::Errorf("unsupported source {}", base::Quote(args.SourceType)));
}

}  // namespace

base::Result<ImportResult> WalkDatabase(const RouteArgs& args) {
  ImportResult summary = SummaryStart(args);
  // The Conductor and Hermes walkers stamp their own version.
  const bool stamp = args.SourceType == "opencode" || args.SourceType == "t3_code";
  int64_t visiting_ns = 0;
  auto walk_start = SteadyClock::now();
  base::Status walked = Walk(args, [&](parsers::ParsedSession parsed) -> base::Status {
    auto start = SteadyClock::now();
    if (stamp && parsed.ParserVersion.empty()) parsed.ParserVersion = args.ParserVersion;
    auto one = PersistRouteSession(args, args.SourceType, parsed);
    visiting_ns += PhaseSince(start);
    if (!one) return base::Fail(one.error());
    AddSummary(summary, *one);
    return base::Ok();
  });
  if (!walked) return base::Fail(walked.error());
  summary.Timings.Parse += std::max<int64_t>(1, PhaseSince(walk_start) - visiting_ns);
  return summary;
}

}  // namespace strovia::importer::internal
