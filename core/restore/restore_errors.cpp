/*
 * Turns restore failures into errors with fixed texts, and any error back into one short code.
 * Because a plain error carries its code inside its message, restoreErrorCode can recover it by
 * searching the text. Sentinels are tested first, then local write failures, then words, so a full
 * disk is still recorded as a local write when the wrapping text happens to hold a listed word.
 */
#include "core/restore/restore_errors.h"

#include <errno.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include "core/base/sql/sql.h"
#include "core/base/text.h"

namespace strovia::restore {

const base::Error ErrRestoreUnavailable = base::NewSentinel("source-backed restore unavailable");
const base::Error ErrRestoreConflict = base::NewSentinel("source-backed restore conflict");
const base::Error ErrRestoreChecksumMismatch =
    base::NewSentinel("source-backed restore checksum mismatch");

base::Error codeError(const char* code) { return base::NewError(code); }

base::Error codeError(const char* code, const base::Error& cause) {
  return base::WrapMessage(code, cause);
}

base::Error itemFailure(std::string_view id, std::string_view code) {
  return base::Errorf("restore {}: {}", id, code);
}

std::optional<LocalWriteFailure> localWriteFailure(const base::Error& err) {
  if (const auto* p = base::As<base::PathError>(err)) {
    switch (p->code) {
      case ENOSPC:
      case EDQUOT:
      case EFBIG:
      case EROFS:
      case EACCES:
      case EPERM:
        return LocalWriteFailure{p->path, base::ErrnoError(p->op, p->path, p->code).message()};
      // Any other errno, such as ENOENT, leaves the switch and still goes through the database
      // check below.
      default:
        break;
    }
  }
  switch (sql::ErrorCode(err)) {
    case SQLITE_FULL:
    case SQLITE_READONLY:
    case SQLITE_IOERR:
      return LocalWriteFailure{"", sqlite3_errstr(sql::ErrorCode(err))};
    default:
      return std::nullopt;
  }
}

std::string restoreErrorCode(const base::Error& err) {
  if (base::Is(err, ErrRestoreChecksumMismatch)) return kCodeChecksumMismatch;
  if (base::Is(err, ErrRestoreConflict)) return kCodeConflict;
  if (localWriteFailure(err)) return kCodeLocalWrite;
  // The words are looked for in the whole text, ids included: an id holding
  // one of them names that code (the order below breaks ties).
  static constexpr const char* kWords[] = {
      kCodeDownloadExpired,   kCodeDownloadUnavailable,   kCodeStagingLimit,
      kCodeStagingMissing,    kCodeParserVersionMismatch, "parse_restore_source",
      kCodeParserUnsupported, kCodeSourceArchiveInvalid,  kCodeArtifactLimit,
      kCodeSizeMismatch,      kCodeGenerationMissing,     kCodeNotInBackup,
  };
  const std::string text = base::ToLower(err.message());
  // The text "restore a1: size_mismatch", as itemFailure builds it, matches no earlier word and
  // yields size_mismatch.
  for (const char* word : kWords)
    if (text.find(word) != std::string::npos) return word;
  // Codes outside the list end here too: "restore m1: manifest_expired" holds none of the words
  // and is recorded as restore_failed.
  return kCodeRestoreFailed;
}

std::string restoreErrorCode(const base::Status& status) {
  return status ? std::string() : restoreErrorCode(status.error());
}

}  // namespace strovia::restore
