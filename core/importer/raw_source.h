// Raw-source preservation: every imported session keeps a copy of what it
// was imported from in the blob store, recorded as the session's raw-source
// artifact "<session id>:artifact:raw-source".
//   - a transcript or memory file is followed by one mutable raw snapshot per
//     session, which appends what the file gained since the last import and
//     resumes its SHA-256 from the state kept in the artifact's metadata;
//   - a source snapshot attached by a database or replay parser is stored
//     once, content-addressed.
// Both functions only build the artifact; the caller writes it after the
// session transaction. With a blank blob directory nothing is read or
// written and no artifact is returned.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/time.h"
#include "core/parsers/snapshot.h"
#include "core/schema/schema.h"
#include "core/store/sqlite/store.h"

namespace strovia::importer {

inline constexpr std::string_view kRawSourceCodec = "application/x-jsonlines";

// "<session id>:artifact:raw-source".
std::string RawArtifactID(std::string_view session_id);

// The raw snapshot's key: the id with every character other than an ASCII
// letter, digit, "-", "." or "_" replaced by one "-", cut to 80 bytes, then
// "-" and the first 12 hex digits of the SHA-256 of the unchanged id.
std::string SnapshotKey(std::string_view session_id);

// `read` reads the stored artifact: on the store, or in the transaction
// that writes the session (as its writes left it).
base::Result<std::optional<schema::Artifact>> PreserveRawSource(
    sqlite::Reader read, std::string_view blob_dir, std::string_view source_path,
    std::string_view session_id, std::string_view source_type,
    const base::Clock& clock = base::SystemClock());

base::Result<std::optional<schema::Artifact>> PreserveSourceSnapshot(
    sqlite::Reader read, std::string_view blob_dir, std::string_view source_path,
    std::string_view session_id, std::string_view source_type,
    const parsers::SourceSnapshot& snapshot, const base::Clock& clock = base::SystemClock());

}  // namespace strovia::importer
