// How this machine would classify its own archived sessions for a restore,
// from local data only: which sessions the cloud could be offered as
// "backfill_available" because their source file is still present under a
// source root that the sync review covered and the user consented to.
//
// Pure apart from one status query of each session's source file; nothing
// is cached, written or sent. Classification never fails: a path that cannot
// be made absolute lies outside every root, and a source file whose status
// cannot be read counts as absent.
#pragma once

#include <string>
#include <vector>

#include "core/capture/source_config.h"
#include "core/cloudsync/state.h"
#include "core/consent/record.h"
#include "core/restore/records.h"
#include "core/schema/schema.h"

namespace strovia::restore {

// The classification `session` would have here. `source_backed` is the
// caller's knowledge that the cloud holds an artifact for it ("source_backed"
// wins outright). Otherwise "backfill_available" when the session's
// "source_path" file exists, lies in the first of `sources` whose root holds
// it, that source is of the session's type and machine (a blank machine id
// accepts every machine), its root is among the state's reviewed roots
// (cleaned) and the consent's roots (exactly as stored), and `state` is
// enabled with "source_artifacts"; else "normalized_only" for a session with
// an id, "unavailable" without one.
Classification ClassifyLegacySession(bool source_backed,
                                     const std::vector<capture::SourceConfig>& sources,
                                     const consent::Record& consent, const schema::Session& session,
                                     const cloudsync::State& state);

// The ids, trimmed, de-duplicated and sorted by bytes, of the sessions that
// ClassifyLegacySession finds "backfill_available" (blank ids dropped); an
// empty list when there are none.
std::vector<std::string> BackfillAvailableSessionIDs(
    const std::vector<schema::Session>& sessions, const std::vector<capture::SourceConfig>& sources,
    const consent::Record& consent, const cloudsync::State& state);

namespace internal {

// Whether `path` is `root` or lies below it once both are made absolute
// against the working directory, lexically: symbolic links are not resolved
// and "~" is not expanded. False when either cannot be made absolute.
bool pathWithin(const std::string& path, const std::string& root);

// What this machine knows of one session's source file.
struct SourceEvidence {
  bool present = false;      // the file (of any kind) exists
  bool same_source = false;  // sync enabled, type and machine fit the source
  bool reviewed = false;     // the source root is a reviewed root
  bool consented = false;    // the source root is a consented root
  friend bool operator==(const SourceEvidence&, const SourceEvidence&) = default;
};
SourceEvidence localSourceEvidence(const std::vector<capture::SourceConfig>& sources,
                                   const consent::Record& consent, const schema::Session& session,
                                   const cloudsync::State& state);

}  // namespace internal
}  // namespace strovia::restore
