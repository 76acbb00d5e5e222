// What a restore of a manifest would leave out, told before anything is
// downloaded: the preview lists it beside each artifact.
//
//   std::vector<std::string> skips = TRY(restore::PreviewSkips(store, manifest, {}));
//   // skips[i] is "" for manifest.Entries[i] when the run restores it
//
// Read-only: it reads the archive's sessions and nothing else, and decides
// from the artifacts' byte offsets alone (a run also checks the bytes).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/restore/records.h"
#include "core/store/sqlite/store.h"

namespace strovia::restore {

struct PreviewOptions {
  // As the runner's (runner.h); <= 0 means its default.
  int64_t MaxArtifactBytes = 0;
  // Whether the run brings the generations a selection continues
  // (Options::EarlierGenerations); without, a selection that begins after a
  // session's first byte is left out.
  bool BringsEarlierGenerations = true;
};

// For each entry of the manifest, in its order, the code of why the run
// would leave it out, or "" when it would restore it (and for entries that
// carry no artifact): "manifest_id_invalid", "artifact_limit",
// "parser_unsupported", "generation_missing" (past a gap in its session's
// generations), "already_restored" (the archive holds that version of its
// session, or a newer one). A source-backed artifact listed twice is
// restored once: its second listing is "duplicate". Fails only on the
// archive's read errors.
base::Result<std::vector<std::string>> PreviewSkips(sqlite::Store& store, const Manifest& manifest,
                                                    const PreviewOptions& options);

}  // namespace strovia::restore
