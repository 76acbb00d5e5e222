// Replay of a source snapshot ("strovia_source_snapshot_v1") that an earlier
// capture or a restore left behind, by the parser of the import's source type.
#include <utility>

#include "core/importer/routes.h"
#include "core/parsers/conductor/conductor.h"
#include "core/parsers/hermes/hermes.h"
#include "core/parsers/opencode/opencode.h"
#include "core/parsers/opencodelegacy/legacy.h"
#include "core/parsers/snapshot.h"
#include "core/parsers/t3code/t3code.h"

namespace strovia::importer::internal {
namespace {

// OpenCode snapshots of either storage share the source type; the envelope's
// parser version tells the older split-JSON storage apart.
bool IsLegacyOpenCodeSnapshot(const parsers::DecodedSourceSnapshot& snapshot) {
  return snapshot.ParserVersion.starts_with("opencode-legacy-json-");
}

base::Result<parsers::ParsedSession> Replay(const RouteArgs& args,
                                            const parsers::DecodedSourceSnapshot& snapshot) {
  const std::string& path = args.Options.Path;
  const parsers::ParseOptions popts = RouteParseOptions(args.Options, RouteKind::kReplay);
  if (args.SourceType == "t3_code") return parsers::t3code::ParseSourceSnapshot(path, snapshot, popts);
  if (args.SourceType == "conductor") {
    return parsers::conductor::ParseSourceSnapshot(path, snapshot, popts);
  }
  if (args.SourceType == "hermes") return parsers::hermes::ParseSourceSnapshot(path, snapshot, popts);
  if (IsLegacyOpenCodeSnapshot(snapshot)) {
    return parsers::opencodelegacy::ParseSourceSnapshot(path, snapshot, popts);
  }
  return parsers::opencode::ParseSourceSnapshot(path, snapshot, popts);
}

}  // namespace

base::Result<RouteOutcome> TrySourceSnapshot(const RouteArgs& args) {
  auto start = SteadyClock::now();
  parsers::SourceSnapshotFile file = TRY(parsers::DecodeSourceSnapshotFile(args.Options.Path));
  if (!file.Found) return RouteOutcome{.Matched = false, .Result = {}};
  parsers::ParsedSession parsed = TRY(Replay(args, file.Snapshot));
  if (parsed.ParserVersion.empty()) parsed.ParserVersion = args.ParserVersion;
  const int64_t parse_ns = PhaseSince(start);

  RouteOutcome out{.Matched = true, .Result = {}};
  if (args.SourceType == "opencode" && IsLegacyOpenCodeSnapshot(file.Snapshot)) {
    out.Result = TRY(PersistOpenCodeLegacyParsed(args, "", /*raw_file=*/false, parsed));
  } else {
    out.Result = TRY(PersistParsedSession(args.Ctx, args.Store, args.SourceType, FullParsePlan(),
                                          "", /*raw_file=*/false, args.Options, parsed));
  }
  out.Result.Timings.Parse += parse_ns;
  return out;
}

}  // namespace strovia::importer::internal
