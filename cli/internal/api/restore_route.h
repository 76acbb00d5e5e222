// POST /api/backup-restore: restores sessions from the user's cloud backup
// into the archive for a scope chosen in the desktop application. It asks the
// cloud for a manifest of that scope, restores the manifest's source-backed
// artifacts through the restore runner (download, checksum, re-parse), then
// the normalized cloud copy of every session listed as "normalized_only" or
// "backfill_available" (restore::RestoreLegacySessions), and answers with
// the counts of both.
//
// The request is checked whole (body, activity window, conflict and parser
// policies) before anything is asked of the cloud, so a refused request
// leaves no manifest at the cloud and no machine labels in the archive. Every
// accepted request asks for a new manifest under a fresh idempotency key.
//
// Replies: 200 restoreResultDTO; 400 "invalid restore request", the window
// check's text, "restore conflict policy is invalid" or "restore parser
// version policy is invalid"; 401 "An active Cloud session is required for
// restore"; a cloud failure by cloudRestoreStatus with "Cloud restore is
// temporarily unavailable: ..." or "Local restore could not be applied:
// ..." (400 for a selection that names what the backup lacks); 500 "store
// is required", "could not persist source machine names", "Local restore
// could not be initialized".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "cli/internal/apiserve/http.h"
#include "core/base/error.h"
#include "core/base/json/record.h"
#include "core/restore/records.h"

namespace strovia::api {

struct Server;

// The requested scope; every key optional, the keys of the restore Scope.
struct restoreScopeDTO {
  std::string ActivityFrom;  // RFC 3339, taken as sent
  std::string ActivityTo;
  std::string Mode;  // "whole" or "selective"; blank: chosen from the id lists
  std::vector<std::string> MachineIDs;
  std::vector<std::string> SessionIDs;
  std::vector<std::string> ArtifactIDs;
  bool AllowPartial = false;
  std::string ParserVersionPolicy;  // blank: "reparse_current"
  std::string ConflictPolicy;       // blank: "reject"
};
constexpr auto JsonFields(const restoreScopeDTO*) {
  using D = restoreScopeDTO;
  return std::tuple{
      json::Field{"activityFrom", &D::ActivityFrom},
      json::Field{"activityTo", &D::ActivityTo},
      json::Field{"mode", &D::Mode},
      json::Field{"machineIds", &D::MachineIDs},
      json::Field{"sessionIds", &D::SessionIDs},
      json::Field{"artifactIds", &D::ArtifactIDs},
      json::Field{"allowPartial", &D::AllowPartial},
      json::Field{"parserVersionPolicy", &D::ParserVersionPolicy},
      json::Field{"conflictPolicy", &D::ConflictPolicy},
  };
}

struct restoreRequestDTO {
  std::optional<restoreScopeDTO> Scope;  // absent or null: everything
};
constexpr auto JsonFields(const restoreRequestDTO*) {
  return std::tuple{json::Field{"scope", &restoreRequestDTO::Scope}};
}

// The reply on success; every key always written.
struct restoreResultDTO {
  int64_t Sessions = 0;  // source-backed plus normalized restores
  int64_t Messages = 0;
  int64_t Chunks = 0;
  int64_t RedactionFindings = 0;  // always 0
  int64_t RawSourceFilesRestored = 0;
  int64_t SourceBackedArtifacts = 0;
  int64_t NormalizedOnly = 0;
  int64_t BackfillAvailable = 0;
  int64_t Unavailable = 0;  // the runner's, plus legacy sessions not fetched
  int64_t Conflicts = 0;    // the runner's, plus legacy sessions not restored
  bool Partial = false;
  // What the source-backed restore left out, one item each with its code:
  // what it passed over under allowPartial, and the groups it found held
  // already ("already_restored") or has no reader for; [] when none.
  std::vector<::strovia::restore::ItemError> Skipped;
};
constexpr auto JsonFields(const restoreResultDTO*) {
  using D = restoreResultDTO;
  return std::tuple{
      json::Field{"sessions", &D::Sessions},
      json::Field{"messages", &D::Messages},
      json::Field{"chunks", &D::Chunks},
      json::Field{"redactionFindings", &D::RedactionFindings},
      json::Field{"rawSourceFilesRestored", &D::RawSourceFilesRestored},
      json::Field{"sourceBackedArtifacts", &D::SourceBackedArtifacts},
      json::Field{"normalizedOnly", &D::NormalizedOnly},
      json::Field{"backfillAvailable", &D::BackfillAvailable},
      json::Field{"unavailable", &D::Unavailable},
      json::Field{"conflicts", &D::Conflicts},
      json::Field{"partial", &D::Partial},
      json::Field{"skipped", &D::Skipped},
  };
}

// The request's scope: none for an empty body (or only white space);
// malformed JSON, a wrong type, an unknown key at any level and a value cut
// off by the route's limit fail.
base::Result<std::optional<restoreScopeDTO>> decodeRestoreRequest(const apiserve::Request& r);

// Without a scope: "whole", "reparse_current", "reject". Otherwise the
// window as sent, the mode and policies trimmed, the id lists through
// normalizedRestoreIDs; a blank mode is "selective" when any id is left,
// else "whole"; blank policies take their defaults. Nothing is validated.
restore::Scope restoreScopeFromRequest(const std::optional<restoreScopeDTO>& requested);

// Trimmed, blanks and repeats dropped, sorted by bytes.
std::vector<std::string> normalizedRestoreIDs(const std::vector<std::string>& ids);

// The activity window, then the conflict policy ("reject" or "replace") and
// the parser version policy ("reparse_current" or "require_manifest"),
// exactly: the window check's text, "restore conflict policy is invalid",
// "restore parser version policy is invalid".
base::Status validateRestoreScope(const restore::Scope& scope);

// The reply status of a failed manifest request or restore, from the first
// cloud client error in its chain: "unauthorized" and "forbidden" 401,
// "conflict" 409, "bad_request" 400; any other code, or no client error, 503.
// The client reports every 401 of the cloud as "auth_required", so an expired
// cloud login answers 503 here. Every route that asks the cloud for a
// restore answers with this one mapping.
int cloudRestoreStatus(const base::Error& err);

// POST /api/backup-restore.
void handleRestore(const Server& s, apiserve::Request& r, apiserve::ResponseWriter& w);

}  // namespace strovia::api
