// Joining the staged segments of a growing transcript into one file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/files.h"
#include "core/base/path.h"
#include "core/restore/runner.h"
#include "core/restore/staging_files.h"

namespace strovia::restore {

namespace fp = base::filepath;

namespace {

// Copies at most `limit` bytes from `in` to `out`; returns how many.
base::Result<int64_t> CopyAtMost(int in, int out, int64_t limit, const std::string& from,
                                 const std::string& to) {
  std::vector<char> buf(1 << 17);
  int64_t copied = 0;
  while (copied < limit) {
    ssize_t n =
        ::read(in, buf.data(), static_cast<size_t>(std::min<int64_t>(limit - copied, buf.size())));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read", from, errno));
    }
    if (n == 0) break;
    TRY(base::WriteAll(out, std::string_view(buf.data(), static_cast<size_t>(n)), to));
    copied += n;
  }
  return copied;
}

// Removes whatever `path` names, so that the next file there is a new one:
// a name left by a killed run may be a second link to a verified file, and
// writing through it would change that file's bytes.
base::Status RemoveName(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return base::Fail(codeError(kCodeStagingUnavailable, base::ErrnoError("unlink", path, errno)));
  return base::Ok();
}

// One file's part of a joined file: all of it, or exactly its first
// `exact` bytes (fewer is a staged file gone short).
struct Part {
  std::string path;
  std::optional<int64_t> exact{};
};

// Writes the parts one after another into a new private file at `out_path`,
// synced, refusing to write more than `max` bytes in all.
base::Status WriteJoined(const std::string& out_path, const std::vector<Part>& parts, int64_t max) {
  TRY(RemoveName(out_path));
  base::UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                            base::kPrivateFileMode));
  if (!out.valid())
    return base::Fail(
        codeError(kCodeStagingUnavailable, base::ErrnoError("open", out_path, errno)));
  int64_t written = 0;
  for (const Part& part : parts) {
    base::UniqueFd in(::open(part.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid())
      return base::Fail(codeError(kCodeStagingMissing, base::ErrnoError("open", part.path, errno)));
    // One byte past the allowance shows that the parts do not fit.
    const int64_t limit = part.exact ? *part.exact : max - written + 1;
    auto copied = CopyAtMost(in.get(), out.get(), limit, part.path, out_path);
    if (!copied) return base::Fail(codeError(kCodeStagingUnavailable, copied.error()));
    if (part.exact && *copied != *part.exact) return base::Fail(codeError(kCodeStagingMissing));
    written += *copied;
    if (::close(in.Release()) != 0 && errno != EINTR)
      return base::Fail(
          codeError(kCodeStagingUnavailable, base::ErrnoError("close", part.path, errno)));
    if (written > max) return base::Fail(codeError(kCodeStagingLimit));
  }
  if (auto st = base::SyncFd(out.get(), out_path); !st)
    return base::Fail(codeError(kCodeStagingUnavailable, st.error()));
  if (::close(out.Release()) != 0 && errno != EINTR)
    return base::Fail(
        codeError(kCodeStagingUnavailable, base::ErrnoError("close", out_path, errno)));
  return base::Ok();
}

}  // namespace

std::string Runner::assembledPath(std::string_view manifest_id, std::string_view key,
                                  const std::vector<Entry>& entries) const {
  const std::string ext = !entries.empty() && entries.back().Artifact
                              ? sourceExtension(*entries.back().Artifact)
                              : std::string(".json");
  return fp::Join(scratchDir(manifest_id), "assembled-" + safeID(key) + ext);
}

base::Result<std::string> Runner::linkStaged(const base::Context& ctx, std::string_view manifest_id,
                                             std::string_view key, const Entry& entry) {
  const std::string out_path = assembledPath(manifest_id, key, {entry});
  TRY(ensureWithin(options_.DataDir, out_path));
  StagedFile staged = TRY(stagedPath(ctx, manifest_id, entry));
  if (auto st = base::MkdirAll(scratchDir(manifest_id), base::kPrivateDirMode); !st)
    return base::Fail(codeError(kCodeStagingUnavailable, st.error()));
  TRY(RemoveName(out_path));
  if (::link(staged.Path.c_str(), out_path.c_str()) == 0) return out_path;
  // Another file system, or one without links: the bytes are copied.
  return assemble(ctx, manifest_id, key, {entry});
}

base::Result<std::string> Runner::assemble(const base::Context& ctx, std::string_view manifest_id,
                                           std::string_view key,
                                           const std::vector<Entry>& entries) {
  const std::string scratch = scratchDir(manifest_id);
  if (auto st = base::MkdirAll(scratch, base::kPrivateDirMode); !st)
    return base::Fail(codeError(kCodeStagingUnavailable, st.error()));
  const std::string out_path = assembledPath(manifest_id, key, entries);
  TRY(ensureWithin(options_.DataDir, out_path));

  std::vector<Part> parts;
  parts.reserve(entries.size());
  for (const Entry& e : entries) {
    StagedFile staged = TRY(stagedPath(ctx, manifest_id, e));
    parts.push_back(Part{.path = std::move(staged.Path)});
  }
  TRY(WriteJoined(out_path, parts, options_.MaxStagingBytes));
  return out_path;
}

base::Result<std::string> Runner::joinHeld(std::string_view manifest_id, std::string_view key,
                                           const std::string& held, int64_t from,
                                           const std::string& rest) {
  const std::string out_path =
      fp::Join(scratchDir(manifest_id), "joined-" + safeID(key) + fp::Ext(rest));
  TRY(ensureWithin(options_.DataDir, out_path));
  // What is held is taken only up to where the rest starts.
  TRY(WriteJoined(out_path, {Part{.path = held, .exact = from}, Part{.path = rest}},
                  options_.MaxStagingBytes));
  return out_path;
}

}  // namespace strovia::restore
