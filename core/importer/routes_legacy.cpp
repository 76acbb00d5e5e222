// Session files kept apart from an agent's database (OpenCode's older
// split-JSON storage): one session-info file per import, and the check that
// keeps such a copy from overwriting the same session once it was captured
// from the database.
#include <utility>

#include "core/importer/routes.h"

namespace strovia::importer::internal {

base::Result<ImportResult> PersistSessionFileParsed(sqlite::Tx& tx, const RouteArgs& args,
                                                    std::string_view prefix_hash, bool raw_file,
                                                    parsers::ParsedSession& parsed) {
  const agents::SessionFileOps& files = *args.Agent.SessionFiles;
  if (parsed.ParserVersion.empty()) parsed.ParserVersion = std::string(files.ParserVersion);
  // Looked up by the parsed id, before a forced identity applies: the
  // database copy of a session has the same id as its legacy files.
  auto stored = sqlite::GetSession(tx, parsed.Session.ID);
  if (!stored && !base::Is(stored.error(), sqlite::ErrNotFound)) {
    return base::Fail(stored.error());
  }
  if (stored) {
    auto format = stored->Metadata.find("format");
    const bool from_database =
        format != stored->Metadata.end() && format->second == files.DatabaseFormat;
    if (from_database && (stored->MessageCount > 0 || stored->EventCount > 0)) {
      ImportResult skipped;
      skipped.SessionID = stored->ID;
      skipped.SourceType = args.SourceType;
      skipped.ParserVersion = parsed.ParserVersion;
      skipped.ParseOffset = parsed.ParseOffset;
      skipped.Replace = true;
      return skipped;
    }
  }
  return PersistParsedSession(args.Ctx, tx, args.SourceType, FullParsePlan(), prefix_hash, raw_file,
                              args.Options, parsed);
}

base::Result<ImportResult> ImportSessionFile(const RouteArgs& args) {
  auto start = SteadyClock::now();
  parsers::ParsedSession parsed = TRY(args.Agent.SessionFiles->ParseSessionFile(
      args.Options.Path, RouteParseOptions(args.Options, RouteKind::kWalk)));
  if (parsed.ParserVersion.empty()) parsed.ParserVersion = args.ParserVersion;
  const std::string prefix_hash = TRY(HashFileWindow(args.Options.Path, parsed.ParseOffset));
  const int64_t parse_ns = PhaseSince(start);
  sqlite::Tx& tx = *TRY(args.Tx.Open());
  ImportResult r = TRY(PersistSessionFileParsed(tx, args, prefix_hash, /*raw_file=*/true, parsed));
  r.Timings.Parse += parse_ns;
  return r;
}

}  // namespace strovia::importer::internal
