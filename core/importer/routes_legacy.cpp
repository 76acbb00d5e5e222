// Session files kept apart from an agent's database (OpenCode's older
// split-JSON storage): one session-info file per import, or its failure
// bundle, read into the unit that keeps such a copy from overwriting the
// same session once it was captured from the database.
#include <utility>

#include "core/importer/routes.h"

namespace strovia::importer::internal {

base::Result<RouteRead> ReadSessionFile(const RouteArgs& args, const FileSeen* seen) {
  auto start = SteadyClock::now();
  parsers::ParsedSession parsed = TRY(args.Agent.SessionFiles->ParseSessionFile(
      args.Options.Path, RouteParseOptions(args.Options, RouteKind::kWalk)));
  if (parsed.ParserVersion.empty()) parsed.ParserVersion = args.ParserVersion;
  std::string prefix_hash = TRY(HashFileWindow(args.Options.Path, parsed.ParseOffset));
  RouteRead read;
  read.Matched = true;
  read.ParseNanos = PhaseSince(start);
  read.Sessions.push_back(std::make_unique<SessionFileUnit>(
      args, std::move(parsed), std::move(prefix_hash), /*raw_file=*/true, seen));
  return read;
}

base::Result<RouteRead> ReadSessionFileFailureBundle(const RouteArgs& args, const FileSeen* seen) {
  const agents::SessionFileOps& files = *args.Agent.SessionFiles;
  auto start = SteadyClock::now();
  parsers::FailureBundleParse bundle =
      files.Bundle.Parse(args.Options.Path, RouteParseOptions(args.Options, RouteKind::kReplay));
  if (!bundle.Sessions) return base::Fail(bundle.Sessions.error());
  if (!bundle.Matched) return RouteRead{};
  // A session file's bundle holds that one session.
  if (bundle.Sessions->size() != 1) {
    return base::Fail(base::Errorf("{} failure bundle holds no session", files.Label));
  }
  RouteRead read;
  read.Matched = true;
  read.ParseNanos = PhaseSince(start);
  read.Sessions.push_back(std::make_unique<SessionFileUnit>(
      args, std::move(bundle.Sessions->front()), "", /*raw_file=*/false, seen));
  return read;
}

}  // namespace strovia::importer::internal
