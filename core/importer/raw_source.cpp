/*
 * Copies a session's source into the blob store and builds the artifact record that describes the
 * copy. Both preserving functions derive the same artifact id from the session id and look up the
 * stored record under it, so what one import recorded guides the next. For a growing file, that
 * record supplies the size and hash state to continue from. For an attached snapshot, it supplies
 * the original source path when the preserved copy is itself being imported.
 */
#include "core/importer/raw_source.h"

#include "core/base/encoding.h"
#include "core/base/path.h"
#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/blobstore/blobstore.h"
#include "core/store/tables/artifacts.h"

namespace strovia::importer {
namespace {

namespace filepath = base::filepath;

// A path that cannot be made absolute is recorded as given, so the import does not fail over it.
std::string AbsOrSame(std::string_view path) {
  auto abs = filepath::Abs(path);
  return abs ? *abs : std::string(path);
}

// The stored raw-source artifact, or nullopt when there is none yet.
base::Result<std::optional<schema::Artifact>> StoredArtifact(sqlite::Reader read,
                                                             const std::string& id) {
  return sqlite::IfFound(sqlite::GetArtifact(read, id));
}

// A missing key and an empty value look the same to callers.
std::string MetaOr(const schema::StringMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

}  // namespace

std::string RawArtifactID(std::string_view session_id) {
  return std::string(session_id) + ":artifact:raw-source";
}

// For example, "codex:s1" becomes "codex-s1-" and 12 hex digits. Ids such as "a:b" and "a/b" both
// reduce to "a-b", and the digest of the unchanged id is what tells them apart.
std::string SnapshotKey(std::string_view session_id) {
  std::string key;
  for (size_t i = 0; i < session_id.size();) {
    unsigned char c = static_cast<unsigned char>(session_id[i]);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_';
    if (keep) {
      key.push_back(static_cast<char>(c));
      ++i;
    } else {
      // A character of several bytes, or an invalid byte, becomes one "-".
      key.push_back('-');
      i += static_cast<size_t>(base::DecodeRune(session_id, i).width);
    }
  }
  // Cut before the suffix is added, so the digest survives for long ids and a key has at most 80 +
  // 1 + 12 = 93 bytes. Only ASCII is left by now, so the cut cannot split a character.
  if (key.size() > 80) key.resize(80);
  std::string hex = base::HexEncode(base::Sha256(session_id));
  return key + "-" + hex.substr(0, 12);
}

base::Result<std::optional<schema::Artifact>> PreserveRawSource(
    sqlite::Reader store, std::string_view blob_dir, std::string_view source_path,
    std::string_view session_id, std::string_view source_type, const base::Clock& clock) {
  if (base::TrimSpace(blob_dir).empty()) return std::optional<schema::Artifact>();
  const std::string id = RawArtifactID(session_id);
  auto existing = TRY(StoredArtifact(store, id));

  // Size and hash state belong together: zero and empty mean there is nothing to continue from,
  // and both are replaced only once a stored state has decoded.
  int64_t prev_size = 0;
  std::string prev_state;
  // Records built by PreserveSourceSnapshot lack this mark, so their size is not mistaken for the
  // length of an appendable snapshot.
  if (existing && MetaOr(existing->Metadata, "raw_mutable") == "true") {
    std::string encoded = MetaOr(existing->Metadata, "raw_hash_state");
    if (!encoded.empty()) {
      if (auto decoded = base::Base64Decode(encoded)) {
        prev_size = existing->Bytes;
        prev_state = std::move(*decoded);
      }
    }
  }

  auto snap = TRY(blobstore::AppendSnapshot(blob_dir, source_path, SnapshotKey(session_id),
                                            filepath::Ext(source_path), prev_size, prev_state));
  schema::Artifact a;
  a.ID = id;
  a.SessionID = std::string(session_id);
  a.ContentHash = snap.ContentHash;
  a.LocalPath = snap.Path;
  a.LocalOnly = true;
  a.Bytes = snap.Size;
  a.Codec = std::string(kRawSourceCodec);
  a.CreatedAt = clock.Now().UTC();
  a.Metadata["kind"] = "raw_source";
  a.Metadata["raw_mutable"] = "true";
  a.Metadata["source_path"] = AbsOrSame(source_path);
  a.Metadata["source_type"] = std::string(source_type);
  // Read back by the next call as prev_state. Base64 lets the raw state bytes be kept as metadata
  // text.
  a.Metadata["raw_hash_state"] = base::Base64Encode(snap.HashState);
  return std::optional<schema::Artifact>(std::move(a));
}

base::Result<std::optional<schema::Artifact>> PreserveSourceSnapshot(
    sqlite::Reader store, std::string_view blob_dir, std::string_view source_path,
    std::string_view session_id, std::string_view source_type,
    const parsers::SourceSnapshot& snapshot, const base::Clock& clock) {
  if (base::TrimSpace(blob_dir).empty()) return std::optional<schema::Artifact>();
  // Tested after the blob directory, so an incomplete snapshot is an error only when there is
  // somewhere to store it.
  if (snapshot.Data.empty() || base::TrimSpace(snapshot.Format).empty()) {
    return base::Fail(base::NewError("source snapshot is incomplete"));
  }
  std::string ext = snapshot.Extension.empty() ? ".json" : snapshot.Extension;
  auto blob = TRY(blobstore::PutBytes(blob_dir, snapshot.Data, ext));
  const std::string abs_source = AbsOrSame(source_path);
  const std::string id = RawArtifactID(session_id);
  auto existing = TRY(StoredArtifact(store, id));

  std::string recorded_source = abs_source;
  // Importing the preserved copy itself (as reprocess does once the source is
  // gone) keeps the path of the original source.
  if (existing && filepath::Clean(existing->LocalPath) == filepath::Clean(abs_source)) {
    std::string kept(base::TrimSpace(MetaOr(existing->Metadata, "source_path")));
    if (!kept.empty()) recorded_source = kept;
  }

  schema::Artifact a;
  a.ID = id;
  a.SessionID = std::string(session_id);
  a.ContentHash = blob.ContentHash;
  a.LocalPath = blob.Path;
  a.LocalOnly = true;
  a.Bytes = blob.Bytes;
  // A blank codec is taken as JSON, in line with the ".json" default for the extension.
  a.Codec = base::TrimSpace(snapshot.Codec).empty() ? "application/json" : snapshot.Codec;
  a.CreatedAt = clock.Now().UTC();
  a.Metadata["kind"] = "raw_source";
  a.Metadata["source_path"] = recorded_source;
  a.Metadata["source_type"] = std::string(source_type);
  a.Metadata["source_snapshot_format"] = snapshot.Format;
  return std::optional<schema::Artifact>(std::move(a));
}

}  // namespace strovia::importer
