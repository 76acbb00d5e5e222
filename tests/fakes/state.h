// What the cloud stand-in remembers, in memory: accounts and their logins,
// machines and heartbeats, artifacts with their parts, signed URLs, restore
// manifests, record-sync sessions, shares and setup backups. Plain data; the
// stand-in guards all of it with one mutex, and every handler runs under it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/base/json/node.h"
#include "core/base/time.h"
#include "tests/fakes/cloud_standin.h"
#include "tests/fakes/wire.h"

namespace strovia::fakes::internal {

struct MachineRecord {
  std::string ID{}, Label{};
  base::Time RegisteredAt{};
  std::optional<base::Time> LastSeenAt{}, RevokedAt{};
  bool revoked() const { return RevokedAt.has_value(); }
};

// One login: the access tokens issued to it and its current refresh token.
struct LoginSession {
  std::string ID{}, Account{}, MachineID{};
  std::string RefreshToken{};  // current; empty for a seeded token
  bool Revoked = false;        // logged out
};

struct AccessToken {
  std::string Session{};
  base::Time ExpiresAt{};  // zero: never
};

struct DeviceCode {
  std::string Code{}, UserCode{}, ClientName{}, MachineID{}, MachineLabel{};
  base::Time ExpiresAt{};
  std::string ApprovedAccount{};  // empty while pending
  bool Consumed = false;          // tokens were handed out
};

struct StoredPart {
  std::string Bytes{}, ETag{}, Sha256{};
};

struct StoredArtifact {
  std::string ID{}, Account{}, IdempotencyKey{}, ManifestJSON{};
  wire::ArtifactManifest Manifest{};
  std::string State = "planned";
  base::Time CreatedAt{}, UpdatedAt{};
  std::optional<base::Time> VerifiedAt{}, SearchableAt{};
  int64_t PartSize = 0;  // 0: one part holds the whole object
  int PartCount = 1;
  std::map<int, StoredPart> Parts{};
  std::string Object{};  // the parts joined, once completed
  bool Completed = false;
  std::optional<wire::SafeError> Error{};
};

// A signed URL: its signature is the key it is found by.
struct Grant {
  enum class Kind { kArtifactPart, kArtifactObject, kSetupUpload, kSetupObject };
  Kind kind = Kind::kArtifactPart;
  std::string Path{};    // the raw path the signature covers
  std::string Target{};  // artifact or setup backup id
  int Part = 1;
  int64_t ContentLength = 0;
  base::Time ExpiresAt{};
  std::map<std::string, std::string> RequiredHeaders{};
};

struct StoredManifest {
  std::string Account{}, IdempotencyKey{};
  wire::RestoreManifest Manifest{};
};

// A session as record sync delivered it: the records kept as sent.
struct RecordSession {
  std::string ClientID{};
  json::Node Session{};
  std::map<std::string, json::Node> Messages{}, Chunks{}, Findings{};
};

struct RecordStream {
  std::string Watermark{};  // empty until a batch is accepted
  int Accepted = 0;
};

struct StoredShare {
  std::string Account{};
  wire::Share Share{};
  std::vector<json::Node> Messages{};
};

struct StoredSetupBackup {
  std::string Account{};
  wire::SetupBackup Backup{};
  std::string Bytes{}, ETag{};
};

struct State {
  std::map<std::string, Account> accounts{};
  // account -> machine id -> machine
  std::map<std::string, std::map<std::string, MachineRecord>> machines{};
  std::map<std::string, LoginSession> sessions{};
  std::map<std::string, AccessToken> access_tokens{};
  std::map<std::string, std::string> refresh_tokens{};  // current token -> session
  std::set<std::string> rotated_refresh_tokens{};       // refused when presented again
  std::map<std::string, DeviceCode> device_codes{};     // by device code
  std::vector<HeartbeatView> heartbeats{};

  std::map<std::string, StoredArtifact> artifacts{};
  std::map<std::string, Grant> grants{};
  std::map<std::string, StoredManifest> manifests{};

  // account -> session id -> records; (account, client id) -> stream
  std::map<std::string, std::map<std::string, RecordSession>> records{};
  std::map<std::pair<std::string, std::string>, RecordStream> streams{};
  // (account, idempotency key) -> the accepted reply, replayed as sent
  std::map<std::pair<std::string, std::string>, std::string> batch_replies{};
  std::vector<RedactionRule> redaction_rules{};
  std::map<std::string, GeneratedSession> generated_sessions{};  // by id
  std::vector<ManifestRewrite> manifest_rewrites{};  // applied to the next manifest made

  std::map<std::string, StoredShare> shares{};
  std::map<std::string, StoredSetupBackup> setup_backups{};

  int64_t next_id = 1;  // for ids that need only be unique
};

}  // namespace strovia::fakes::internal
