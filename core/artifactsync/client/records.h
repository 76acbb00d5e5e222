// Records of the artifact control plane: what one artifact generation is
// (Manifest), the remote artifact (ArtifactEnvelope), the upload plan with
// its signed operations, a part's receipt, and the artifact's status.
//
// Manifest and its members, ArtifactEnvelope and Receipt travel as JSON with
// the keys declared beside them; Plan, Operation and Status are decoded from
// the replies and carry no keys of their own. Times are RFC 3339 on the
// wire; on reading, unknown keys are ignored and absent keys leave a member
// zero or empty.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/base/json/record.h"
#include "core/base/time.h"

namespace strovia::artifactsync {

struct Checksum {
  std::string Algorithm{};
  std::string Value{};
  friend bool operator==(const Checksum&, const Checksum&) = default;
};

struct Identity {
  std::string MachineID{};
  std::string SourceType{};
  std::string SourceID{};
  std::string SourceSessionID{};  // omitted when empty
  std::string SessionID{};        // omitted when empty
  friend bool operator==(const Identity&, const Identity&) = default;
};

struct Coverage {
  std::string Mode{};
  std::string Checkpoint{};
  // Omitted when absent; an absent value is distinct from 0 and from false.
  std::optional<uint64_t> ParentGeneration{};
  std::optional<bool> Final{};
  friend bool operator==(const Coverage&, const Coverage&) = default;
};

struct ParserHint {
  std::string ParserKey{};
  std::string ParserVersion{};  // omitted when empty, as are the two below
  std::string SourceFormat{};
  std::string Encoding{};
  friend bool operator==(const ParserHint&, const ParserHint&) = default;
};

// One artifact generation, written with its keys in declaration order.
struct Manifest {
  artifactsync::Identity Identity{};
  std::string ArtifactKind{};
  uint64_t Generation = 0;
  artifactsync::Coverage Coverage{};
  int64_t ByteLength = 0;
  artifactsync::Checksum Checksum{};
  base::Time CapturedAt{};
  artifactsync::ParserHint ParserHint{};
  std::string ContentType{};
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The remote artifact.
struct ArtifactEnvelope {
  std::string ArtifactID{};
  artifactsync::Manifest Manifest{};
  std::string State{};
  base::Time CreatedAt{};
  base::Time UpdatedAt{};
  std::optional<base::Time> VerifiedAt{};
  std::optional<base::Time> SearchableAt{};
  friend bool operator==(const ArtifactEnvelope&, const ArtifactEnvelope&) = default;
};

// The proof that the object store holds one part. Written with the member
// names as keys ("PartNumber", "ETag", "ByteLength", "Checksum").
struct Receipt {
  int PartNumber = 0;
  std::string ETag{};
  int64_t ByteLength = 0;
  artifactsync::Checksum Checksum{};  // left empty by Upload, for the caller to fill
  friend bool operator==(const Receipt&, const Receipt&) = default;
};

// One signed direct upload, as decoded from a plan.
struct Operation {
  std::string Kind{};    // the server's "operation" text
  std::string URL{};     // signed: its query is a credential, never shown
  std::string Method{};  // always "PUT" after decoding
  int PartNumber = 1;    // at least 1
  base::Time ExpiresAt{};
  std::map<std::string, std::string> RequiredHeaders{};  // possibly empty
  int64_t ContentLength = 0;                             // never negative
  artifactsync::Checksum Checksum{};
  std::string ContentType{};
  friend bool operator==(const Operation&, const Operation&) = default;
};

// The reply of Initiate and Resume.
struct Plan {
  ArtifactEnvelope Artifact{};
  std::string UploadMode{};
  base::Time ExpiresAt{};
  std::vector<Operation> Operations{};
  int64_t PartSize = 0;
  std::vector<int> AcknowledgedPartNumbers{};
  std::vector<Receipt> AcknowledgedParts{};
  friend bool operator==(const Plan&, const Plan&) = default;
};

struct ProcessingStatus {
  std::string Status{};
  bool LexicalReady = false;
  bool SemanticReady = false;
  std::string SemanticModelVersion{};
  friend bool operator==(const ProcessingStatus&, const ProcessingStatus&) = default;
};

// An error the server reports about the artifact inside a status reply.
struct SafeError {
  std::string Code{};
  bool Retryable = false;
  std::string Stage{};
  std::string ArtifactID{};
  uint64_t Generation = 0;
  friend bool operator==(const SafeError&, const SafeError&) = default;
};

// The reply of Complete, Status and Cancel.
struct Status {
  ArtifactEnvelope Artifact{};
  std::vector<int> AcknowledgedPartNumbers{};
  std::vector<Receipt> AcknowledgedParts{};
  ProcessingStatus Processing{};
  std::optional<SafeError> Error{};
  friend bool operator==(const Status&, const Status&) = default;
};

// ---- JSON declarations ----

constexpr auto JsonFields(const Checksum*) {
  return std::tuple{json::Field{"algorithm", &Checksum::Algorithm},
                    json::Field{"value", &Checksum::Value}};
}

constexpr auto JsonFields(const Identity*) {
  return std::tuple{
      json::Field{"machineId", &Identity::MachineID},
      json::Field{"sourceType", &Identity::SourceType},
      json::Field{"sourceId", &Identity::SourceID},
      json::Field{"sourceSessionId", &Identity::SourceSessionID, json::kOmitEmpty},
      json::Field{"sessionId", &Identity::SessionID, json::kOmitEmpty},
  };
}

constexpr auto JsonFields(const Coverage*) {
  return std::tuple{
      json::Field{"mode", &Coverage::Mode},
      json::Field{"checkpoint", &Coverage::Checkpoint},
      json::Field{"parentGeneration", &Coverage::ParentGeneration, json::kOmitEmpty},
      json::Field{"final", &Coverage::Final, json::kOmitEmpty},
  };
}

constexpr auto JsonFields(const ParserHint*) {
  return std::tuple{
      json::Field{"parserKey", &ParserHint::ParserKey},
      json::Field{"parserVersion", &ParserHint::ParserVersion, json::kOmitEmpty},
      json::Field{"sourceFormat", &ParserHint::SourceFormat, json::kOmitEmpty},
      json::Field{"encoding", &ParserHint::Encoding, json::kOmitEmpty},
  };
}

constexpr auto JsonFields(const Manifest*) {
  return std::tuple{
      json::Field{"identity", &Manifest::Identity},
      json::Field{"artifactKind", &Manifest::ArtifactKind},
      json::Field{"generation", &Manifest::Generation},
      json::Field{"coverage", &Manifest::Coverage},
      json::Field{"byteLength", &Manifest::ByteLength},
      json::Field{"checksum", &Manifest::Checksum},
      json::Field{"capturedAt", &Manifest::CapturedAt},
      json::Field{"parserHint", &Manifest::ParserHint},
      json::Field{"contentType", &Manifest::ContentType},
  };
}

constexpr auto JsonFields(const ArtifactEnvelope*) {
  return std::tuple{
      json::Field{"artifactId", &ArtifactEnvelope::ArtifactID},
      json::Field{"manifest", &ArtifactEnvelope::Manifest},
      json::Field{"state", &ArtifactEnvelope::State},
      json::Field{"createdAt", &ArtifactEnvelope::CreatedAt},
      json::Field{"updatedAt", &ArtifactEnvelope::UpdatedAt},
      json::Field{"verifiedAt", &ArtifactEnvelope::VerifiedAt, json::kOmitEmpty},
      json::Field{"searchableAt", &ArtifactEnvelope::SearchableAt, json::kOmitEmpty},
  };
}

constexpr auto JsonFields(const Receipt*) {
  return std::tuple{
      json::Field{"PartNumber", &Receipt::PartNumber},
      json::Field{"ETag", &Receipt::ETag},
      json::Field{"ByteLength", &Receipt::ByteLength},
      json::Field{"Checksum", &Receipt::Checksum},
  };
}

}  // namespace strovia::artifactsync
