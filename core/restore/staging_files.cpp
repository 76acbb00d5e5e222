/*
 * Derives names for restore's files from ids and artifact metadata, and decides whether a path or
 * a file on disk is acceptable. The functions keep no state between calls and report failure
 * through their results. Staging passes its own directories and part file through ensureWithin
 * before creating them, and hands out a staged file only after verifyFile has accepted its bytes.
 */
#include "core/restore/staging_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include "core/agents/agents.h"
#include "core/base/encoding.h"
#include "core/base/path.h"
#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/restore/restore_errors.h"

namespace strovia::restore {

namespace fp = base::filepath;

std::string safeID(std::string_view text) {
  base::Sha256Digest digest = base::Sha256(text);
  // Hex encoding turns the 16 bytes into 32 characters from 0-9 and a-f, so slashes and dots in
  // the text cannot reach the file name.
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 16));
}

std::string sourceExtension(const Artifact& artifact) {
  // The first matching rule wins, so the order matters: a tar whose source format says "jsonl"
  // must still get ".tar".
  if (base::EqualFold(artifact.ContentType, "application/x-tar")) return ".tar";
  const std::string format = base::ToLower(base::TrimSpace(artifact.SourceFormat));
  if (format.find("jsonl") != std::string::npos || format.find("json-lines") != std::string::npos)
    return ".jsonl";
  if (format.find("sqlite") != std::string::npos || artifact.ArtifactKind == "sqlite_snapshot")
    return ".db";
  // A whole file backed up as it is carries the media type of its name, and
  // the importer tells an agent's memory notes (".md") and documents
  // (".json") from its transcripts by the name alone.
  const std::string media = base::ToLower(base::TrimSpace(artifact.ContentType));
  if (media == "text/markdown") return ".md";
  if (media == "application/x-ndjson") return ".jsonl";
  // Without this rule a whole JSON document from an agent with record-based detection, such as
  // "cursor", would fall through to ".jsonl" below.
  if (media == "application/json" && artifact.ArtifactKind == "immutable_file") return ".json";
  // An agent whose transcripts are JSON lines is one that detection knows by
  // its records.
  const agents::Agent* agent = agents::Find(artifact.SourceType);
  // An unknown source type gives a null agent and ends at ".json".
  if (agent != nullptr && !agent->Detection.ByRecord.empty()) return ".jsonl";
  return ".json";
}

base::Status ensureWithin(std::string_view base_dir, std::string_view path) {
  auto base_abs = fp::Abs(base_dir);
  auto path_abs = fp::Abs(path);
  if (!base_abs || !path_abs) return base::Fail(codeError(kCodePathScope));
  auto rel = fp::Rel(*base_abs, *path_abs);
  // Comparing whole path elements keeps siblings out: "/data2/x" relative to "/data" is
  // "../data2/x" and is refused, while a child whose name merely begins with two dots, like "..x",
  // passes.
  if (!rel || *rel == ".." || rel->starts_with("../")) return base::Fail(codeError(kCodePathScope));
  return base::Ok();
}

base::Result<base::FileInfo> regularFile(std::string_view path) {
  base::FileInfo info = TRY(base::Lstat(path));
  if (!info.IsRegular()) return base::Fail(base::NewError("not a regular local restore file"));
  return info;
}

base::Status verifyFile(std::string_view path, int64_t size, std::string_view checksum) {
  const std::string p(path);
  base::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(base::ErrnoError("open", p, errno));
  struct stat st;
  // The size is read from the open descriptor, so it belongs to the same file that is hashed
  // below, and a wrong size is refused without reading anything.
  if (::fstat(fd.get(), &st) != 0 || st.st_size != size)
    return base::Fail(ErrRestoreChecksumMismatch);

  base::Sha256Hasher hasher;
  std::vector<char> buf(1 << 17);
  // One byte more than expected shows a file that grew since its size was read.
  int64_t left = size < std::numeric_limits<int64_t>::max() ? size + 1 : size;
  // At the largest int64_t the extra byte is left out, since size + 1 would overflow.
  while (left > 0) {
    ssize_t n =
        ::read(fd.get(), buf.data(), static_cast<size_t>(std::min<int64_t>(left, buf.size())));
    if (n < 0) {
      // A signal that interrupts the read is no failure: nothing was consumed, so the same read is
      // tried again.
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read", p, errno));
    }
    if (n == 0) break;
    hasher.Write(buf.data(), static_cast<size_t>(n));
    left -= n;
  }
  // Catches a file that changed after fstat: for a size of 15, one that shrank yields fewer bytes
  // and one that grew yields 16.
  if (static_cast<int64_t>(hasher.BytesWritten()) != size)
    return base::Fail(ErrRestoreChecksumMismatch);

  std::string_view expected = base::TrimSpace(checksum);
  // The prefix is removed before lower-casing, so only its lower-case spelling is recognised.
  // "sha256:" alone is 7 characters long and leaves an empty digest, which is refused below.
  if (expected.size() > 6 && expected.starts_with("sha256:")) expected.remove_prefix(7);
  const std::string want = base::ToLower(expected);
  if (want.empty() || want != base::HexEncode(hasher.Sum()))
    return base::Fail(ErrRestoreChecksumMismatch);
  return base::Ok();
}

}  // namespace strovia::restore
