// The control plane's request and reply shapes as they travel, before they
// are checked and turned into the records handed to callers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/artifactsync/client/records.h"
#include "core/base/json/record.h"
#include "core/base/time.h"

namespace strovia::artifactsync::internal {

// One uploaded part as the server acknowledges it; both plans and status replies carry a list of
// these.
struct ReceiptWire {
  int PartNumber = 0;
  std::string ETag;
  int64_t ByteLength = 0;
  // The type is qualified because the member has the same name: an unqualified Checksum would
  // change meaning inside the struct, which C++ does not allow.
  artifactsync::Checksum Checksum;
};

struct OperationWire {
  std::string Operation;
  // Being optional keeps a missing number apart from an explicit 0, which a plain int would merge.
  std::optional<int> PartNumber;  // absent means 1
  std::string URL;
  base::Time ExpiresAt;
  std::map<std::string, std::string> RequiredHeaders;
  int64_t ContentLength = 0;
  artifactsync::Checksum Checksum;
  std::string ContentType;
};

// The reply to Initiate and Resume, taken by value by DecodePlan, which may refuse it.
struct PlanWire {
  ArtifactEnvelope Artifact;
  std::string UploadMode;
  base::Time ExpiresAt;
  std::vector<OperationWire> Operations;
  int64_t PartSize = 0;
  // Numbers and receipts arrive as two separate lists, and nothing in this type makes them agree.
  std::vector<int> AcknowledgedPartNumbers;
  std::vector<ReceiptWire> AcknowledgedPartReceipts;
};

struct ProcessingWire {
  std::string Status;
  bool LexicalReady = false;
  bool SemanticReady = false;
  std::string SemanticModelVersion;
};

// An error reported inside a successful status reply. It has the keys of ArtifactErrorWire except
// "error".
struct SafeErrorWire {
  std::string Code;
  bool Retryable = false;
  std::string Stage;
  std::string ArtifactID;
  uint64_t Generation = 0;
};

struct StatusWire {
  ArtifactEnvelope Artifact;
  std::vector<int> AcknowledgedPartNumbers;
  std::vector<ReceiptWire> AcknowledgedPartReceipts;
  ProcessingWire Processing;
  // Set only when the reply carries an error, so callers can tell none from one with blank fields.
  std::optional<SafeErrorWire> Error;
};

// The body of any non-2xx, non-3xx reply.
struct ArtifactErrorWire {
  std::string Code;
  // The only field that SafeErrorWire lacks.
  std::string Error;
  bool Retryable = false;
  std::string Stage;
  std::string ArtifactID;
  uint64_t Generation = 0;
};

struct InitiateBody {
  artifactsync::Manifest Manifest;
};

struct ResumeBody {
  std::vector<int> MissingPartNumbers;  // omitted when empty: {}
};

struct CompleteBody {
  // Holds the Receipt record that callers already have, not ReceiptWire, so no conversion is
  // needed before sending.
  std::vector<Receipt> Parts;  // null when empty
};

// The pointer only selects the overload by type and is not read. The overloads sit in the
// namespace of their structs, where argument-dependent lookup finds them. A new member needs a
// json::Field here as well, since this tuple is what ties it to a key.
constexpr auto JsonFields(const ReceiptWire*) {
  return std::tuple{
      json::Field{"partNumber", &ReceiptWire::PartNumber},
      json::Field{"etag", &ReceiptWire::ETag},
      json::Field{"byteLength", &ReceiptWire::ByteLength},
      json::Field{"checksum", &ReceiptWire::Checksum},
  };
}

// The strings are the protocol and the member names are not: renaming a member is a local change,
// while altering a key breaks the exchange with the server.
constexpr auto JsonFields(const OperationWire*) {
  return std::tuple{
      json::Field{"operation", &OperationWire::Operation},
      json::Field{"partNumber", &OperationWire::PartNumber},
      json::Field{"url", &OperationWire::URL},
      json::Field{"expiresAt", &OperationWire::ExpiresAt},
      json::Field{"requiredHeaders", &OperationWire::RequiredHeaders},
      json::Field{"contentLength", &OperationWire::ContentLength},
      json::Field{"checksum", &OperationWire::Checksum},
      json::Field{"contentType", &OperationWire::ContentType},
  };
}

constexpr auto JsonFields(const PlanWire*) {
  return std::tuple{
      json::Field{"artifact", &PlanWire::Artifact},
      json::Field{"uploadMode", &PlanWire::UploadMode},
      json::Field{"expiresAt", &PlanWire::ExpiresAt},
      json::Field{"operations", &PlanWire::Operations},
      json::Field{"partSize", &PlanWire::PartSize},
      json::Field{"acknowledgedPartNumbers", &PlanWire::AcknowledgedPartNumbers},
      json::Field{"acknowledgedPartReceipts", &PlanWire::AcknowledgedPartReceipts},
  };
}

constexpr auto JsonFields(const ProcessingWire*) {
  return std::tuple{
      json::Field{"status", &ProcessingWire::Status},
      json::Field{"lexicalReady", &ProcessingWire::LexicalReady},
      json::Field{"semanticReady", &ProcessingWire::SemanticReady},
      json::Field{"semanticModelVersion", &ProcessingWire::SemanticModelVersion},
  };
}

// The key is "artifactId" with a small d, unlike the member ArtifactID.
constexpr auto JsonFields(const SafeErrorWire*) {
  return std::tuple{
      json::Field{"code", &SafeErrorWire::Code},
      json::Field{"retryable", &SafeErrorWire::Retryable},
      json::Field{"stage", &SafeErrorWire::Stage},
      json::Field{"artifactId", &SafeErrorWire::ArtifactID},
      json::Field{"generation", &SafeErrorWire::Generation},
  };
}

// Only "error" is marked kOmitEmpty; the two lists and "processing" have no such option.
constexpr auto JsonFields(const StatusWire*) {
  return std::tuple{
      json::Field{"artifact", &StatusWire::Artifact},
      json::Field{"acknowledgedPartNumbers", &StatusWire::AcknowledgedPartNumbers},
      json::Field{"acknowledgedPartReceipts", &StatusWire::AcknowledgedPartReceipts},
      json::Field{"processing", &StatusWire::Processing},
      json::Field{"error", &StatusWire::Error, json::kOmitEmpty},
  };
}

// Repeats the keys of SafeErrorWire, so a change to a shared key has to be made in both places.
constexpr auto JsonFields(const ArtifactErrorWire*) {
  return std::tuple{
      json::Field{"code", &ArtifactErrorWire::Code},
      json::Field{"error", &ArtifactErrorWire::Error},
      json::Field{"retryable", &ArtifactErrorWire::Retryable},
      json::Field{"stage", &ArtifactErrorWire::Stage},
      json::Field{"artifactId", &ArtifactErrorWire::ArtifactID},
      json::Field{"generation", &ArtifactErrorWire::Generation},
  };
}

// The manifest is nested under a "manifest" key and is not the top-level object itself.
constexpr auto JsonFields(const InitiateBody*) {
  return std::tuple{json::Field{"manifest", &InitiateBody::Manifest}};
}

constexpr auto JsonFields(const ResumeBody*) {
  return std::tuple{
      json::Field{"missingPartNumbers", &ResumeBody::MissingPartNumbers, json::kOmitEmpty}};
}

// An empty list is sent as {"parts":null}. The key stays, unlike in ResumeBody, where an empty
// list removes it and leaves {}.
constexpr auto JsonFields(const CompleteBody*) {
  return std::tuple{json::Field{"parts", &CompleteBody::Parts, json::kNullWhenEmpty}};
}

// Decoding of the replies of Initiate and Resume (which refuses plans that
// break the rules) and of Complete, Status and Cancel (which checks nothing).
base::Result<Plan> DecodePlan(PlanWire wire);
// Returns the record directly and not in a base::Result, so it has no way to report a malformed
// reply.
artifactsync::Status DecodeStatus(StatusWire wire);

// The ClientError of a non-2xx control reply.
base::Error DecodeHTTPError(int status, std::string_view body, bool collection);

}  // namespace strovia::artifactsync::internal
