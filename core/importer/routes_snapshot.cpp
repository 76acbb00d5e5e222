// Replay of a source snapshot ("strovia_source_snapshot_v1") that an earlier
// capture or a restore left behind, by the agent's own replay.
#include <utility>

#include "core/importer/routes.h"
#include "core/parsers/snapshot.h"

namespace strovia::importer::internal {
namespace {

// The agent's session files when the envelope's parser version says the
// snapshot was taken from them (OpenCode's older split-JSON storage shares
// the source type with its database).
const agents::SessionFileOps* SessionFilesOf(const RouteArgs& args,
                                             const parsers::DecodedSourceSnapshot& snapshot) {
  const agents::SessionFileOps* files = args.Agent.SessionFiles;
  if (files != nullptr && snapshot.ParserVersion.starts_with(files->VersionFamily)) return files;
  return nullptr;
}

base::Result<parsers::ParsedSession> Replay(const RouteArgs& args,
                                            const parsers::DecodedSourceSnapshot& snapshot) {
  const parsers::ParseOptions popts = RouteParseOptions(args.Options, RouteKind::kReplay);
  if (const agents::SessionFileOps* files = SessionFilesOf(args, snapshot)) {
    return files->ParseSourceSnapshot(args.Options.Path, snapshot, popts);
  }
  return args.Agent.Database->ParseSourceSnapshot(args.Options.Path, snapshot, popts);
}

}  // namespace

base::Result<RouteRead> ReadSourceSnapshot(const RouteArgs& args, const FileSeen* seen) {
  auto start = SteadyClock::now();
  parsers::SourceSnapshotFile file = TRY(parsers::DecodeSourceSnapshotFile(args.Options.Path));
  if (!file.Found) return RouteRead{};
  parsers::ParsedSession parsed = TRY(Replay(args, file.Snapshot));
  if (parsed.ParserVersion.empty()) parsed.ParserVersion = args.ParserVersion;
  RouteRead read;
  read.Matched = true;
  read.ParseNanos = PhaseSince(start);
  if (SessionFilesOf(args, file.Snapshot) != nullptr) {
    read.Sessions.push_back(
        std::make_unique<SessionFileUnit>(args, std::move(parsed), "", /*raw_file=*/false, seen));
  } else {
    read.Sessions.push_back(
        std::make_unique<PlainSessionUnit>(args, std::move(parsed), "", /*raw_file=*/false, seen));
  }
  return read;
}

}  // namespace strovia::importer::internal
