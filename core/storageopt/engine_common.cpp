#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "core/base/encoding.h"
#include "core/base/path.h"
#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/storageopt/engine_internal.h"
#include "core/storageopt/lineage.h"
#include "core/store/cloudledger/source_offloads.h"

namespace strovia::storageopt {

namespace internal {

base::Time engineNow(const Engine& engine) {
  return (engine.Now != nullptr ? engine.Now->Now() : base::Now()).UTC();
}

std::string actorOr(std::string_view actor, std::string_view fallback) {
  return std::string(base::TrimSpace(actor).empty() ? fallback : actor);
}

base::Result<std::string> randomLifecycleID() {
  unsigned char bytes[16];
  if (auto st = base::SecureRandom(bytes, sizeof bytes); !st) {
    return base::Fail(base::Wrap(st.error(), "generate lifecycle id"));
  }
  return "offload_audit_" +
         base::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

void audit(const Engine& engine, const sqlite::SourceOffload& row, std::string_view action,
           std::string_view actor, std::string_view code) {
  auto id = randomLifecycleID();
  if (!id) return;
  sqlite::SourceOffloadAudit a;
  a.ID = std::move(*id);
  a.SessionID = row.SessionID;
  a.Action = std::string(action);
  a.Actor = std::string(actor);
  a.Bytes = row.SourceBytes;
  a.CreatedAt = engineNow(engine);
  a.ErrorCode = std::string(code);
  (void)sqlite::InsertSourceOffloadAudit(*engine.Store, a);  // an audit row never decides a step
}

void syncParent(std::string_view path) {
  (void)base::SyncDir(base::filepath::Dir(path));  // best effort, as the steps around it re-check
}

Look look(std::string_view path) {
  Look out;
  auto info = base::Lstat(path);
  if (!info) {
    (base::Is(info.error(), base::ErrNotExist) ? out.missing : out.failed) = true;
    return out;
  }
  out.info = *info;
  out.regular = info->IsRegular();
  return out;
}

bool fileMatches(std::string_view path, int64_t size, std::string_view checksum) {
  Look l = look(path);
  if (!l.regular || l.info.size != size) return false;
  auto hash = hashRegularFile(std::string(path));
  return hash && sameChecksum(*hash, checksum);
}

base::Status restorePendingSource(std::string_view pending_path, std::string_view source_path) {
  if (pending_path.empty() || source_path.empty()) {
    return base::Fail(base::NewError("restore path is incomplete"));
  }
  auto at_source = base::Lstat(source_path);
  if (at_source) return base::Fail(base::NewError("restore destination already exists"));
  if (!base::Is(at_source.error(), base::ErrNotExist)) return base::Fail(at_source.error());
  const std::string from(pending_path);
  const std::string to(source_path);
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return base::Fail(base::ErrnoError("rename", from, errno));
  }
  return base::Ok();
}

}  // namespace internal

base::Error WithRestoreFailureCode(const base::Error& err, std::string code) {
  return base::WithPayload(err.message(), RestoreFailureCode{std::move(code)}, err);
}

std::string pendingSourcePath(std::string_view source_path, std::string_view session_id) {
  const base::Sha256Digest digest = base::Sha256(session_id);
  const std::string prefix =
      base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 8));
  return base::filepath::Join(
      base::filepath::Dir(source_path),
      "." + base::filepath::Base(source_path) + ".strovia-offload-" + prefix + ".pending");
}

std::string storageErrorCode(const base::Error* err) {
  if (err == nullptr) return "";
  static constexpr std::string_view kCodes[] = {"candidate_invalid",
                                                "candidate_busy",
                                                "source_unavailable",
                                                "source_path_unsafe",
                                                "source_session_unavailable",
                                                "source_recent",
                                                "source_changed_during_offload",
                                                "pending_path_conflict",
                                                "source_stage_failed",
                                                "source_offload_remove_failed"};
  const std::string text = base::ToLower(err->message());
  for (std::string_view code : kCodes) {
    if (base::Contains(text, code)) return std::string(code);
  }
  return "offload_failed";
}

}  // namespace strovia::storageopt
