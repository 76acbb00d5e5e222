// Where the planner hands work to the source-native projections and the
// upload spool. Those are not built yet: until they are, Cline task files,
// OpenCode session files and database sessions are passed over without a
// job, and no spool file is ever written, so there is nothing to clean.
// Each function keeps the contract its later form will fill.
#include "core/artifactsync/planner.h"

namespace strovia::artifactsync::internal {

base::Result<std::vector<sqlite::ArtifactUpload>> planner::planDatabaseFile(
    const base::Context&, const capture::SourceFile&, const capture::SourceConfig&,
    const sessionIndex&) {
  return std::vector<sqlite::ArtifactUpload>{};
}

base::Result<std::optional<sqlite::ArtifactUpload>> planner::planProjectionFile(
    const base::Context&, const capture::SourceFile&, const capture::SourceConfig&,
    const schema::Session&, const std::string&, const std::optional<sqlite::ArtifactUpload>&) {
  return std::optional<sqlite::ArtifactUpload>();
}

base::Status planner::cleanupSpool(const base::Context&, bool) { return base::Ok(); }

}  // namespace strovia::artifactsync::internal
