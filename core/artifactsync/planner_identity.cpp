/*
 * Builds the texts that a backed-up file and its jobs are known by. Paths are normalized before
 * they are compared or hashed, so "/x/../x/a.jsonl" and "/x/a.jsonl" give one source id. A job id
 * hashes a source id together with the session, the generation and, where known, the machine.
 * Checkpoints are colon-separated texts, written without checks by the format functions and read
 * back by a strict parser.
 */
#include "core/artifactsync/planner_identity.h"

#include "core/agents/agents.h"
#include "core/base/encoding.h"
#include "core/base/path.h"
#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/capture/source_config.h"

namespace strovia::artifactsync::internal {

namespace fp = base::filepath;

std::string normalizeLocalPath(std::string_view path) {
  // Trimming only decides whether the path is blank; spaces around a path that is not blank stay
  // part of it.
  if (base::TrimSpace(path).empty()) return "";
  const std::string expanded = capture::ExpandHome(path);
  auto abs = fp::Abs(expanded);
  if (!abs) return fp::Clean(expanded);
  return *abs;
}

bool pathWithin(std::string_view path, std::string_view root) {
  const std::string p = normalizeLocalPath(path);
  const std::string r = normalizeLocalPath(root);
  if (r.empty() || p.empty()) return false;
  if (p == r) return true;
  // A cleaned root ends with "/" only when it is "/" itself.
  if (r.back() == '/') return p.starts_with(r);
  // The slash test keeps siblings apart: "/ab" starts with "/a", but the character after the root
  // is "b", so it is not inside.
  return p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/';
}

std::string sourceIdentity(std::string_view source_type, std::string_view path) {
  std::string text(source_type);
  // push_back is needed because appending the literal "\0" would add nothing. The NUL also keeps
  // the fields apart, so that text cannot move from one to the next and give the same hash.
  text.push_back('\0');
  text += normalizeLocalPath(path);
  return base::HexEncode(base::Sha256(text));
}

std::string artifactJobID(std::string_view source_type, std::string_view source_id,
                          std::string_view source_session_id, uint64_t generation) {
  std::string text(source_type);
  text.push_back('\0');
  text += source_id;
  text.push_back('\0');
  text += source_session_id;
  text.push_back('\0');
  text += std::to_string(generation);
  return "artifact_" + base::HexEncode(base::Sha256(text)).substr(0, 40);
}

std::string machineArtifactJobID(std::string_view source_type, std::string_view source_id,
                                 std::string_view source_session_id, uint64_t generation,
                                 std::string_view machine_id) {
  const std::string_view machine = base::TrimSpace(machine_id);
  // The check uses the trimmed id and so does the hash below, so " m-1 " and "m-1" name the same
  // job.
  if (machine.empty()) return artifactJobID(source_type, source_id, source_session_id, generation);
  std::string text(source_type);
  for (std::string_view part : {source_id, source_session_id}) text.append(1, '\0').append(part);
  text.append(1, '\0').append(std::to_string(generation));
  text.append(1, '\0').append(machine);
  return "artifact_" + base::HexEncode(base::Sha256(text)).substr(0, 40);
}

namespace {

std::string lowerExt(std::string_view path) { return base::ToLower(fp::Ext(path)); }

}  // namespace

bool isDatabaseArtifact(const capture::SourceFile& file) {
  return agents::ArtifactKindFor(file.SourceType, file.Path) == agents::ArtifactKind::kDatabase;
}

bool isGrowingJSONL(const capture::SourceFile& file) {
  return agents::ArtifactKindFor(file.SourceType, file.Path) ==
         agents::ArtifactKind::kGrowingSegments;
}

std::string contentTypeForFile(std::string_view path, std::string_view kind) {
  // The kind is tested before the extension, so a projection of "/a.tar" is still JSON here.
  if (kind == kKindSourceNativeProjection) return "application/json";
  const std::string ext = lowerExt(path);
  if (ext == ".jsonl") return "application/x-ndjson";
  if (ext == ".json") return "application/json";
  if (ext == ".md") return "text/markdown";
  return "application/octet-stream";
}

std::string formatByteCheckpoint(int64_t start, int64_t end, std::string_view prefix_hash,
                                 std::string_view tail_hash) {
  std::string out = fmt::format("bytes:{}:{}:prefix:{}", start, end, prefix_hash);
  if (!tail_hash.empty()) out += fmt::format(":tail:{}", tail_hash);
  return out;
}

std::string formatWholeFileCheckpoint(int64_t size) { return fmt::format("bytes:0:{}", size); }

namespace {

bool isHex64(std::string_view s) { return s.size() == 64 && base::IsHex(s); }

}  // namespace

base::Result<ByteCheckpoint> parseByteCheckpointDetails(std::string_view text) {
  const base::Error invalid = base::NewError("invalid checkpoint");
  const std::vector<std::string_view> parts = base::Split(text, ":");
  // Splitting "bytes:0:10" gives three parts, which is why the whole-file form is refused here.
  if (parts.size() != 5 && parts.size() != 7) return base::Fail(invalid);
  if (parts[0] != "bytes" || parts[3] != "prefix") return base::Fail(invalid);
  if (parts.size() == 7 && parts[5] != "tail") return base::Fail(invalid);
  const auto start = base::ParseInt(parts[1]);
  const auto end = base::ParseInt(parts[2]);
  // An empty range with start equal to end is accepted; a negative start or an end before the
  // start is not.
  if (!start || !end || *start < 0 || *end < *start) return base::Fail(invalid);
  if (!isHex64(parts[4])) return base::Fail(invalid);
  ByteCheckpoint cp{*start, *end, std::string(parts[4]), ""};
  if (parts.size() == 7) {
    if (!isHex64(parts[6])) return base::Fail(invalid);
    cp.tail_hash = std::string(parts[6]);
  }
  return cp;
}

}  // namespace strovia::artifactsync::internal
