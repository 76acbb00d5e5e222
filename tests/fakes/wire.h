// The JSON shapes of the cloud protocol as the stand-in reads and writes
// them: the artifact description and its remote envelope, the restore
// manifest, shares and setup backups. Declared here, on the cloud's side of
// the wire, rather than borrowed from the clients, so that a key a client
// gets wrong is not silently agreed with. Reading is lenient (keys without
// regard to case, unknown keys ignored), as a real service's would be.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/base/json/record.h"
#include "core/base/time.h"

namespace strovia::fakes::wire {

// ---- errors ----

// The one error body of every endpoint: an artifact client reads `code`
// (then `error`), the machines command reads `message`.
struct ErrorBody {
  std::string Code{};
  std::string Error{};  // the code again: a client that reads `error` gets a code, not prose
  std::string Message{};
  bool Retryable = false;
  std::string Stage{};
};
// The unnamed pointer only selects the overload for a type; its value is never read. The table
// pairs each key with a member pointer, so renaming a C++ member leaves the wire alone, while a
// member without an entry here never reaches it. All five keys carry kOmitEmpty, so a body with
// only a code set stays small.
constexpr auto JsonFields(const ErrorBody*) {
  return std::tuple{json::Field{"code", &ErrorBody::Code, json::kOmitEmpty},
                    json::Field{"error", &ErrorBody::Error, json::kOmitEmpty},
                    json::Field{"message", &ErrorBody::Message, json::kOmitEmpty},
                    json::Field{"retryable", &ErrorBody::Retryable, json::kOmitEmpty},
                    json::Field{"stage", &ErrorBody::Stage, json::kOmitEmpty}};
}

// ---- artifacts ----

struct Checksum {
  // A checksum is an object with two texts here. The restore and setup records further down carry
  // theirs as one plain string under the same key, so the two shapes must not be swapped.
  std::string Algorithm{};
  std::string Value{};
};
// Neither key has the omit mark, so both belong to the object even when their texts are empty.
constexpr auto JsonFields(const Checksum*) {
  return std::tuple{json::Field{"algorithm", &Checksum::Algorithm},
                    json::Field{"value", &Checksum::Value}};
}

// This group is nested under "identity" in an artifact's description, whereas RestoreArtifact
// carries the same five values directly among its own keys.
struct Identity {
  std::string MachineID{};
  std::string SourceType{};
  std::string SourceID{};
  std::string SourceSessionID{};
  std::string SessionID{};
};
// Keys end in "Id" although the members end in "ID". Reading ignores case, but the spelling here
// is the one clients receive, and a strict client depends on it.
constexpr auto JsonFields(const Identity*) {
  return std::tuple{json::Field{"machineId", &Identity::MachineID},
                    json::Field{"sourceType", &Identity::SourceType},
                    json::Field{"sourceId", &Identity::SourceID},
                    json::Field{"sourceSessionId", &Identity::SourceSessionID, json::kOmitEmpty},
                    json::Field{"sessionId", &Identity::SessionID, json::kOmitEmpty}};
}

struct Coverage {
  std::string Mode{};
  std::string Checkpoint{};
  // Optional, so that "no parent" stays distinct from a parent generation numbered 0.
  std::optional<uint64_t> ParentGeneration{};
  // Three states: true, false and not stated. A plain bool would turn a key the client left out
  // into false.
  std::optional<bool> Final{};
};
// RestoreCoverage has the same four keys under its own type, so a change to this shape does not
// carry over to restores by itself.
constexpr auto JsonFields(const Coverage*) {
  return std::tuple{json::Field{"mode", &Coverage::Mode},
                    json::Field{"checkpoint", &Coverage::Checkpoint},
                    json::Field{"parentGeneration", &Coverage::ParentGeneration, json::kOmitEmpty},
                    json::Field{"final", &Coverage::Final, json::kOmitEmpty}};
}

struct ParserHint {
  std::string ParserKey{};
  std::string ParserVersion{};
  std::string SourceFormat{};
  std::string Encoding{};
};
// Only the parser key is free of the omit mark; the other three are details that may be absent.
constexpr auto JsonFields(const ParserHint*) {
  return std::tuple{json::Field{"parserKey", &ParserHint::ParserKey},
                    json::Field{"parserVersion", &ParserHint::ParserVersion, json::kOmitEmpty},
                    json::Field{"sourceFormat", &ParserHint::SourceFormat, json::kOmitEmpty},
                    json::Field{"encoding", &ParserHint::Encoding, json::kOmitEmpty}};
}

// What one artifact generation is, as the client describes it on initiate.
struct ArtifactManifest {
  // The wire:: prefix is needed because the member has the same name as its type: inside the
  // struct, a plain Identity would change meaning once the member is declared, which compilers may
  // reject. The same goes for the other members written this way below.
  wire::Identity Identity{};
  std::string ArtifactKind{};
  uint64_t Generation = 0;
  wire::Coverage Coverage{};
  // Signed like the other lengths and counts here, so a negative number from a client can be held
  // and then refused, rather than wrapping to a huge size.
  int64_t ByteLength = 0;
  wire::Checksum Checksum{};
  base::Time CapturedAt{};
  wire::ParserHint ParserHint{};
  std::string ContentType{};
};
// No key has the omit mark at this level, so the description shows all nine; what may be left out
// is decided inside the nested records.
constexpr auto JsonFields(const ArtifactManifest*) {
  using R = ArtifactManifest;
  return std::tuple{
      json::Field{"identity", &R::Identity},      json::Field{"artifactKind", &R::ArtifactKind},
      json::Field{"generation", &R::Generation},  json::Field{"coverage", &R::Coverage},
      json::Field{"byteLength", &R::ByteLength},  json::Field{"checksum", &R::Checksum},
      json::Field{"capturedAt", &R::CapturedAt},  json::Field{"parserHint", &R::ParserHint},
      json::Field{"contentType", &R::ContentType}};
}

// Wraps the client's description with what the cloud adds to it. UploadPlan and ArtifactStatus
// both embed this record under "artifact", so a change here alters both answers.
struct ArtifactEnvelope {
  std::string ArtifactID{};
  ArtifactManifest Manifest{};
  std::string State{};
  base::Time CreatedAt{};
  base::Time UpdatedAt{};
  // This time and the next are optional because they have no value until they are set. The empty
  // optional drops the key, where a plain base::Time would put a default time on the wire.
  std::optional<base::Time> VerifiedAt{};
  std::optional<base::Time> SearchableAt{};
};
constexpr auto JsonFields(const ArtifactEnvelope*) {
  using R = ArtifactEnvelope;
  return std::tuple{json::Field{"artifactId", &R::ArtifactID},
                    json::Field{"manifest", &R::Manifest},
                    json::Field{"state", &R::State},
                    json::Field{"createdAt", &R::CreatedAt},
                    json::Field{"updatedAt", &R::UpdatedAt},
                    json::Field{"verifiedAt", &R::VerifiedAt, json::kOmitEmpty},
                    json::Field{"searchableAt", &R::SearchableAt, json::kOmitEmpty}};
}

// Ties a part number to the tag, length and checksum recorded for it. Lists of these appear in
// both the upload plan and the status answer.
struct PartReceipt {
  int PartNumber = 0;
  // The key for this is "etag", all in lower case.
  std::string ETag{};
  int64_t ByteLength = 0;
  wire::Checksum Checksum{};
};
constexpr auto JsonFields(const PartReceipt*) {
  return std::tuple{json::Field{"partNumber", &PartReceipt::PartNumber},
                    json::Field{"etag", &PartReceipt::ETag},
                    json::Field{"byteLength", &PartReceipt::ByteLength},
                    json::Field{"checksum", &PartReceipt::Checksum}};
}

struct UploadOperation {
  std::string Operation{};
  // Starts at 1, unlike the part numbers in PartReceipt and SignedOperation, which start at 0. An
  // operation whose number is never set therefore still names part 1.
  int PartNumber = 1;
  std::string URL{};
  base::Time ExpiresAt{};
  std::map<std::string, std::string> RequiredHeaders{};
  int64_t ContentLength = 0;
  wire::Checksum Checksum{};
  std::string ContentType{};
};
// The headers have no omit mark, so a client finds "requiredHeaders" even when the map is empty.
// DownloadOperation and SignedOperation do mark theirs, and a client of those must cope without
// the key.
constexpr auto JsonFields(const UploadOperation*) {
  using R = UploadOperation;
  return std::tuple{json::Field{"operation", &R::Operation},
                    json::Field{"partNumber", &R::PartNumber},
                    json::Field{"url", &R::URL},
                    json::Field{"expiresAt", &R::ExpiresAt},
                    json::Field{"requiredHeaders", &R::RequiredHeaders},
                    json::Field{"contentLength", &R::ContentLength},
                    json::Field{"checksum", &R::Checksum, json::kOmitEmpty},
                    json::Field{"contentType", &R::ContentType, json::kOmitEmpty}};
}

// The answer that tells a client what to send: the artifact as the cloud holds it, plus one
// operation for each request to make.
struct UploadPlan {
  ArtifactEnvelope Artifact{};
  std::string UploadMode{};
  base::Time ExpiresAt{};
  std::vector<UploadOperation> Operations{};
  int64_t PartSize = 0;
  // The numbers and the receipts are separate lists, and nothing here derives one from the other.
  // Code that fills a plan or a status has to keep them in step, for instance numbers 1 and 2
  // beside receipts for parts 1 and 2.
  std::vector<int> AcknowledgedPartNumbers{};
  std::vector<PartReceipt> AcknowledgedPartReceipts{};
};
// Empty lists are not marked for omission, so a plan with nothing acknowledged still shows both of
// its keys.
constexpr auto JsonFields(const UploadPlan*) {
  using R = UploadPlan;
  return std::tuple{json::Field{"artifact", &R::Artifact},
                    json::Field{"uploadMode", &R::UploadMode},
                    json::Field{"expiresAt", &R::ExpiresAt},
                    json::Field{"operations", &R::Operations},
                    json::Field{"partSize", &R::PartSize},
                    json::Field{"acknowledgedPartNumbers", &R::AcknowledgedPartNumbers},
                    json::Field{"acknowledgedPartReceipts", &R::AcknowledgedPartReceipts}};
}

// The two readiness flags are independent: nothing in the record makes one follow from the other
// or from the status text.
struct Processing {
  std::string Status{};
  bool LexicalReady = false;
  bool SemanticReady = false;
  std::string SemanticModelVersion{};
};
// Both flags lack the omit mark, so false is stated outright instead of being implied by a missing
// key.
constexpr auto JsonFields(const Processing*) {
  return std::tuple{json::Field{"status", &Processing::Status},
                    json::Field{"lexicalReady", &Processing::LexicalReady},
                    json::Field{"semanticReady", &Processing::SemanticReady},
                    json::Field{"semanticModelVersion", &Processing::SemanticModelVersion}};
}

// Unlike ErrorBody, which is a whole response, this one sits inside a status and names the
// artifact and generation it concerns.
struct SafeError {
  std::string Code{};
  bool Retryable = false;
  std::string Stage{};
  std::string ArtifactID{};
  uint64_t Generation = 0;
};
// No key is marked for omission, so "retryable" appears as false here, while ErrorBody leaves a
// false one out.
constexpr auto JsonFields(const SafeError*) {
  return std::tuple{
      json::Field{"code", &SafeError::Code}, json::Field{"retryable", &SafeError::Retryable},
      json::Field{"stage", &SafeError::Stage}, json::Field{"artifactId", &SafeError::ArtifactID},
      json::Field{"generation", &SafeError::Generation}};
}

struct ArtifactStatus {
  ArtifactEnvelope Artifact{};
  std::vector<int> AcknowledgedPartNumbers{};
  std::vector<PartReceipt> AcknowledgedPartReceipts{};
  wire::Processing Processing{};
  // Absent unless an error is set, so a client can take the mere presence of the key as the sign
  // of a failure.
  std::optional<SafeError> Error{};
};
// The first three keys are spelled as in UploadPlan, which lets a client read the acknowledged
// parts the same way from either answer.
constexpr auto JsonFields(const ArtifactStatus*) {
  using R = ArtifactStatus;
  return std::tuple{json::Field{"artifact", &R::Artifact},
                    json::Field{"acknowledgedPartNumbers", &R::AcknowledgedPartNumbers},
                    json::Field{"acknowledgedPartReceipts", &R::AcknowledgedPartReceipts},
                    json::Field{"processing", &R::Processing},
                    json::Field{"error", &R::Error, json::kOmitEmpty}};
}

// ---- restores ----

struct Scope {
  std::string Mode{};
  // Both activity bounds are text rather than base::Time, so reading a scope does not parse them.
  // A malformed bound arrives unchanged, and an empty one means that none was given.
  std::string ActivityFrom{};
  std::string ActivityTo{};
  std::vector<std::string> MachineIDs{};
  std::vector<std::string> SessionIDs{};
  std::vector<std::string> ArtifactIDs{};
  bool AllowPartial = false;
  std::string ParserVersionPolicy{};
  std::string ConflictPolicy{};
};
// "mode" is the only key without the omit mark. A false "allowPartial" is left out, so leaving it
// out and sending false mean the same.
constexpr auto JsonFields(const Scope*) {
  using R = Scope;
  return std::tuple{json::Field{"mode", &R::Mode},
                    json::Field{"activityFrom", &R::ActivityFrom, json::kOmitEmpty},
                    json::Field{"activityTo", &R::ActivityTo, json::kOmitEmpty},
                    json::Field{"machineIds", &R::MachineIDs, json::kOmitEmpty},
                    json::Field{"sessionIds", &R::SessionIDs, json::kOmitEmpty},
                    json::Field{"artifactIds", &R::ArtifactIDs, json::kOmitEmpty},
                    json::Field{"allowPartial", &R::AllowPartial, json::kOmitEmpty},
                    json::Field{"parserVersionPolicy", &R::ParserVersionPolicy, json::kOmitEmpty},
                    json::Field{"conflictPolicy", &R::ConflictPolicy, json::kOmitEmpty}};
}

struct RestoreCoverage {
  std::string Mode{};
  std::string Checkpoint{};
  // An empty value here means not stated. RestoreArtifact has a "parentGeneration" of its own, one
  // level up, which uses 0 for that instead.
  std::optional<uint64_t> ParentGeneration{};
  std::optional<bool> Final{};
};
constexpr auto JsonFields(const RestoreCoverage*) {
  using R = RestoreCoverage;
  return std::tuple{json::Field{"mode", &R::Mode}, json::Field{"checkpoint", &R::Checkpoint},
                    json::Field{"parentGeneration", &R::ParentGeneration, json::kOmitEmpty},
                    json::Field{"final", &R::Final, json::kOmitEmpty}};
}

// A flat form of the artifact description: identity and parser values are direct members, and only
// the coverage stays nested. An ArtifactManifest cannot be copied over as a whole; each value has
// to be moved to its place.
struct RestoreArtifact {
  base::Time LastActivityAt{};
  std::string ArtifactID{};
  std::string MachineID{};
  std::string SourceType{};
  std::string SourceID{};
  std::string SourceSessionID{};
  std::string SessionID{};
  uint64_t Generation = 0;
  // Being a plain number with the omit mark, 0 and "no parent" are the same thing on the wire.
  uint64_t ParentGeneration = 0;
  std::string ArtifactKind{};
  RestoreCoverage Coverage{};
  std::string ParserKey{};
  std::string ParserVersion{};
  std::string SourceFormat{};
  std::string Encoding{};
  std::string ContentType{};
  int64_t ByteLength = 0;
  // One string, not the algorithm and value pair that ArtifactManifest uses.
  std::string Checksum{};
  base::Time CapturedAt{};
  std::string State{};
};
// Four of the keys here, "machineId", "sourceType", "sourceId" and "parserKey", are unmarked just
// as in the nested records, and the optional ones match as well, so both forms agree on what may
// be missing.
constexpr auto JsonFields(const RestoreArtifact*) {
  using R = RestoreArtifact;
  return std::tuple{json::Field{"lastActivityAt", &R::LastActivityAt},
                    json::Field{"artifactId", &R::ArtifactID},
                    json::Field{"machineId", &R::MachineID},
                    json::Field{"sourceType", &R::SourceType},
                    json::Field{"sourceId", &R::SourceID},
                    json::Field{"sourceSessionId", &R::SourceSessionID, json::kOmitEmpty},
                    json::Field{"sessionId", &R::SessionID, json::kOmitEmpty},
                    json::Field{"generation", &R::Generation},
                    json::Field{"parentGeneration", &R::ParentGeneration, json::kOmitEmpty},
                    json::Field{"artifactKind", &R::ArtifactKind},
                    json::Field{"coverage", &R::Coverage},
                    json::Field{"parserKey", &R::ParserKey},
                    json::Field{"parserVersion", &R::ParserVersion, json::kOmitEmpty},
                    json::Field{"sourceFormat", &R::SourceFormat, json::kOmitEmpty},
                    json::Field{"encoding", &R::Encoding, json::kOmitEmpty},
                    json::Field{"contentType", &R::ContentType},
                    json::Field{"byteLength", &R::ByteLength},
                    json::Field{"checksum", &R::Checksum},
                    json::Field{"capturedAt", &R::CapturedAt},
                    json::Field{"state", &R::State}};
}

// Describes a session by its titles, times and counts alone. It has no artifact, checksum or
// length, so nothing in it can be used to check a download.
struct LegacySession {
  std::string SessionID{};
  std::string MachineID{};
  std::string SourceType{};
  std::string SourceSessionID{};
  std::string Title{};
  base::Time StartedAt{};
  base::Time UpdatedAt{};
  int64_t MessageCount = 0;
  int64_t EventCount = 0;
};
// The counts are unmarked, so a session with 0 messages says so. The machine and source keys may
// be missing, though Identity requires the first two of them.
constexpr auto JsonFields(const LegacySession*) {
  using R = LegacySession;
  return std::tuple{json::Field{"sessionId", &R::SessionID},
                    json::Field{"machineId", &R::MachineID, json::kOmitEmpty},
                    json::Field{"sourceType", &R::SourceType, json::kOmitEmpty},
                    json::Field{"sourceSessionId", &R::SourceSessionID, json::kOmitEmpty},
                    json::Field{"title", &R::Title, json::kOmitEmpty},
                    json::Field{"startedAt", &R::StartedAt},
                    json::Field{"updatedAt", &R::UpdatedAt},
                    json::Field{"messageCount", &R::MessageCount},
                    json::Field{"eventCount", &R::EventCount}};
}

// Differs from UploadOperation in three ways: it names its method, has no part number, and holds
// its checksum as a string.
struct DownloadOperation {
  std::string URL{};
  std::string Method{};
  base::Time ExpiresAt{};
  std::map<std::string, std::string> RequiredHeaders{};
  int64_t ContentLength = 0;
  std::string Checksum{};
  std::string ContentType{};
};
constexpr auto JsonFields(const DownloadOperation*) {
  using R = DownloadOperation;
  return std::tuple{json::Field{"url", &R::URL},
                    json::Field{"method", &R::Method},
                    json::Field{"expiresAt", &R::ExpiresAt},
                    json::Field{"requiredHeaders", &R::RequiredHeaders, json::kOmitEmpty},
                    json::Field{"contentLength", &R::ContentLength},
                    json::Field{"checksum", &R::Checksum},
                    json::Field{"contentType", &R::ContentType}};
}

// The three optional parts are independent as far as the type goes; it does not force an entry to
// have either an artifact or a session. Code that builds or reads one has to test each before
// using it.
struct RestoreEntry {
  std::optional<RestoreArtifact> Artifact{};
  std::optional<LegacySession> Session{};
  std::string Classification{};
  std::string Reason{};
  std::optional<DownloadOperation> Download{};
};
// "classification" is the only key sure to be there, so a client has to start from it.
constexpr auto JsonFields(const RestoreEntry*) {
  using R = RestoreEntry;
  return std::tuple{json::Field{"artifact", &R::Artifact, json::kOmitEmpty},
                    json::Field{"session", &R::Session, json::kOmitEmpty},
                    json::Field{"classification", &R::Classification},
                    json::Field{"reason", &R::Reason, json::kOmitEmpty},
                    json::Field{"download", &R::Download, json::kOmitEmpty}};
}

struct RestoreManifest {
  // Maps one text to another, and is left out when there are no labels.
  std::map<std::string, std::string> MachineLabels{};
  std::string ManifestID{};
  base::Time CreatedAt{};
  base::Time ExpiresAt{};
  // Carried inside the manifest with the same type, so the scope appears there with the same keys
  // and omissions as on its own.
  wire::Scope Scope{};
  std::vector<RestoreEntry> Entries{};
  // The four counts are stored, not worked out from Entries. Whoever adds or reclassifies an entry
  // must update them, or the totals will disagree with the list.
  int64_t SourceBackedCount = 0;
  int64_t NormalizedOnlyCount = 0;
  int64_t BackfillAvailableCount = 0;
  int64_t UnavailableCount = 0;
  bool Partial = false;
};
// The counts and "partial" are unmarked, so zeros and false reach the client explicitly; only the
// labels can be missing.
constexpr auto JsonFields(const RestoreManifest*) {
  using R = RestoreManifest;
  return std::tuple{json::Field{"machineLabels", &R::MachineLabels, json::kOmitEmpty},
                    json::Field{"manifestId", &R::ManifestID},
                    json::Field{"createdAt", &R::CreatedAt},
                    json::Field{"expiresAt", &R::ExpiresAt},
                    json::Field{"scope", &R::Scope},
                    json::Field{"entries", &R::Entries},
                    json::Field{"sourceBackedCount", &R::SourceBackedCount},
                    json::Field{"normalizedOnlyCount", &R::NormalizedOnlyCount},
                    json::Field{"backfillAvailableCount", &R::BackfillAvailableCount},
                    json::Field{"unavailableCount", &R::UnavailableCount},
                    json::Field{"partial", &R::Partial}};
}

// ---- shares ----

struct MessageRange {
  int64_t Start = 0;
  int64_t End = 0;
  bool Applied = false;
};
// All three keys are unmarked: a start of 0 is a real position and has to be visible, as does an
// "applied" of false.
constexpr auto JsonFields(const MessageRange*) {
  return std::tuple{json::Field{"start", &MessageRange::Start},
                    json::Field{"end", &MessageRange::End},
                    json::Field{"applied", &MessageRange::Applied}};
}

struct Share {
  std::string Slug{};
  std::string SessionID{};
  std::string Title{};
  std::string Visibility{};
  wire::MessageRange MessageRange{};
  base::Time CreatedAt{};
  // No value means no key, so a client sees a share without an expiry rather than one that ran out
  // at some default time. The revocation time works the same way.
  std::optional<base::Time> ExpiresAt{};
  std::optional<base::Time> RevokedAt{};
};
constexpr auto JsonFields(const Share*) {
  using R = Share;
  return std::tuple{json::Field{"slug", &R::Slug},
                    json::Field{"sessionId", &R::SessionID},
                    json::Field{"title", &R::Title},
                    json::Field{"visibility", &R::Visibility},
                    json::Field{"messageRange", &R::MessageRange},
                    json::Field{"createdAt", &R::CreatedAt},
                    json::Field{"expiresAt", &R::ExpiresAt, json::kOmitEmpty},
                    json::Field{"revokedAt", &R::RevokedAt, json::kOmitEmpty}};
}

// ---- setup backups ----

struct SetupBackup {
  std::string ID{};
  std::string Agent{};
  std::string MachineID{};
  std::string MachineLabel{};
  base::Time CreatedAt{};
  int64_t ByteLength = 0;
  // A plain string, as in the restore records, not a Checksum object.
  std::string Checksum{};
  std::string State{};
};
// Only the label may be missing; a reader that wants a name to show needs the machine's id to fall
// back on.
constexpr auto JsonFields(const SetupBackup*) {
  using R = SetupBackup;
  return std::tuple{json::Field{"id", &R::ID},
                    json::Field{"agent", &R::Agent},
                    json::Field{"machineId", &R::MachineID},
                    json::Field{"machineLabel", &R::MachineLabel, json::kOmitEmpty},
                    json::Field{"createdAt", &R::CreatedAt},
                    json::Field{"byteLength", &R::ByteLength},
                    json::Field{"checksum", &R::Checksum},
                    json::Field{"state", &R::State}};
}

// One shape that serves more than one kind of request, since method and operation are both plain
// text values. It overlaps with the upload and download operations but is a separate type with its
// own rules for omission.
struct SignedOperation {
  std::string URL{};
  std::string Method{};
  base::Time ExpiresAt{};
  std::string Operation{};
  std::string ArtifactID{};
  uint64_t Generation = 0;
  // 0 stands for no part number, and the omit mark then drops the key. A real part must therefore
  // be numbered from 1.
  int PartNumber = 0;
  int64_t ContentLength = 0;
  std::string ContentType{};
  std::string Checksum{};
  std::map<std::string, std::string> RequiredHeaders{};
};
constexpr auto JsonFields(const SignedOperation*) {
  using R = SignedOperation;
  return std::tuple{json::Field{"url", &R::URL},
                    json::Field{"method", &R::Method},
                    json::Field{"expiresAt", &R::ExpiresAt},
                    json::Field{"operation", &R::Operation},
                    json::Field{"artifactId", &R::ArtifactID},
                    json::Field{"generation", &R::Generation},
                    json::Field{"partNumber", &R::PartNumber, json::kOmitEmpty},
                    json::Field{"contentLength", &R::ContentLength},
                    json::Field{"contentType", &R::ContentType},
                    json::Field{"checksum", &R::Checksum, json::kOmitEmpty},
                    json::Field{"requiredHeaders", &R::RequiredHeaders, json::kOmitEmpty}};
}

// Pairs a backup's record with the request that goes with it, if there is one.
struct SetupPlan {
  SetupBackup Backup{};
  // Code must test this before using it: a plan without an operation is valid and has no
  // "operation" key.
  std::optional<SignedOperation> Operation{};
};
constexpr auto JsonFields(const SetupPlan*) {
  return std::tuple{json::Field{"backup", &SetupPlan::Backup},
                    json::Field{"operation", &SetupPlan::Operation, json::kOmitEmpty}};
}

}  // namespace strovia::fakes::wire
