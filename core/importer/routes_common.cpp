// Parser options and summed results of the routes that read databases,
// snapshots and failure bundles.
#include "core/importer/routes.h"

namespace strovia::importer::internal {

parsers::ParseOptions RouteParseOptions(const ImportOptions& options, RouteKind kind) {
  parsers::ParseOptions p;
  if (kind == RouteKind::kReplay) p.CodexTitles = options.CodexTitles;
  if (kind != RouteKind::kIdentityWalk) {
    p.AccountHint = options.AccountHint;
    p.MachineID = options.MachineID;
  }
  p.ProjectPath = options.ProjectPath;
  p.RepoRemote = options.RepoRemote;
  p.Branch = options.Branch;
  return p;
}

ImportResult SummaryStart(const RouteArgs& args) {
  ImportResult r;
  r.SourceType = args.SourceType;
  r.ParserVersion = args.ParserVersion;
  r.Replace = true;
  return r;
}

void AddSummary(ImportResult& summary, const ImportResult& one) {
  summary.Sessions += 1;
  summary.Messages += one.Messages;
  summary.Events += one.Events;
  summary.Chunks += one.Chunks;
  summary.Redactions += one.Redactions;
  summary.Artifacts += one.Artifacts;
  summary.ParseOffset = std::max(summary.ParseOffset, one.ParseOffset);
  summary.Timings.Add(one.Timings);
}

}  // namespace strovia::importer::internal
