// Replay of the failure bundles that quarantine keeps for a database or a
// session file that failed to parse.
#include <memory>
#include <utility>
#include <vector>

#include "core/importer/routes.h"
#include "core/parsers/storage.h"

namespace strovia::importer::internal {

// Every session of a bundled database in order, prepared together (the
// other databases read once for them all); the first failure ends the
// import, nothing of it written. The bundle is no database of its own:
// its sessions are united with no other database's.
base::Result<RouteRead> ReadDatabaseFailureBundle(const RouteArgs& args, const FileSeen* seen) {
  auto start = SteadyClock::now();
  parsers::FailureBundleParse bundle = args.Agent.Database->Bundle->Parse(
      args.Options.Path, RouteParseOptions(args.Options, RouteKind::kReplay));
  // An unreadable file is reported unmatched, with its error.
  if (!bundle.Sessions) return base::Fail(bundle.Sessions.error());
  if (!bundle.Matched) return RouteRead{};
  RouteRead read;
  read.Matched = true;
  read.Summed = true;
  read.ParseNanos = PhaseSince(start);
  read.Batch = std::make_shared<RouteBatch>(args, std::vector<std::string>{}, seen, nullptr);
  read.Batch->Add(read, std::move(*bundle.Sessions));
  return read;
}

}  // namespace strovia::importer::internal
