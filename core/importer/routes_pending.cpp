// The database, source-snapshot and failure-bundle routes are not built yet:
// each reports so plainly instead of guessing at the file. Their real
// versions replace the functions of this file one for one.
#include "core/importer/internal.h"

namespace strovia::importer::internal {

base::Result<RouteOutcome> TrySourceSnapshot(const RouteArgs& args) {
  return base::Fail(
      base::Errorf("import of {} source snapshots is not supported yet", args.SourceType));
}

base::Result<RouteOutcome> TryT3CodeFailureBundle(const RouteArgs&) {
  return base::Fail(base::NewError("import of t3_code failure bundles is not supported yet"));
}

base::Result<RouteOutcome> TryOpenCodeFailureBundle(const RouteArgs&) {
  return base::Fail(base::NewError("import of opencode failure bundles is not supported yet"));
}

base::Result<RouteOutcome> TryOpenCodeLegacyFailureBundle(const RouteArgs&) {
  return base::Fail(
      base::NewError("import of opencode legacy failure bundles is not supported yet"));
}

base::Result<ImportResult> ImportOpenCodeLegacySession(const RouteArgs&) {
  return base::Fail(
      base::NewError("import of opencode legacy session files is not supported yet"));
}

base::Result<ImportResult> WalkDatabase(const RouteArgs& args) {
  return base::Fail(base::Errorf("import of {} databases is not supported yet", args.SourceType));
}

}  // namespace strovia::importer::internal
