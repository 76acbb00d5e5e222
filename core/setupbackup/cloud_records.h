// Records of the cloud's setup backups: one backup as the cloud keeps it,
// the control plane's plan for a transfer, and the signed object-storage
// operation and part receipt that the plan and its completion carry.
//
// Plain data without behaviour. On reading, unknown keys are ignored and
// absent keys leave a member zero or empty; times are RFC 3339.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "core/base/json/record.h"
#include "core/base/time.h"

namespace strovia::setupbackup {

// The kind of a signed operation; its values are the cloud's.
using OperationKind = std::string;

// One transfer that object storage accepts without the bearer token. URL is
// a credential (its query carries the signature): it never goes into an
// error or a log.
struct SignedOperation {
  std::string URL{};
  std::string Method{};  // what it was signed for; transfers use PUT or GET regardless
  base::Time ExpiresAt{};
  OperationKind Operation{};
  std::string ArtifactID{};
  uint64_t Generation = 0;
  int PartNumber = 0;  // omitted when 0
  int64_t ContentLength = 0;
  std::string ContentType{};
  std::string Checksum{};                                // omitted when empty
  std::map<std::string, std::string> RequiredHeaders{};  // omitted when empty
  friend bool operator==(const SignedOperation&, const SignedOperation&) = default;
};

// The confirmation of one uploaded part; its keys are the member names.
struct PartReceipt {
  int PartNumber = 0;
  std::string ETag{};
  std::string Checksum{};
  int64_t Size = 0;
  friend bool operator==(const PartReceipt&, const PartReceipt&) = default;
};

// One setup backup as the cloud lists it.
struct Record {
  std::string ID{};
  std::string Agent{};
  std::string MachineID{};
  std::string MachineLabel{};  // omitted when empty
  base::Time CreatedAt{};
  int64_t ByteLength = 0;  // of the encoded bundle
  std::string Checksum{};  // "sha256:" and 64 hex digits
  std::string State{};     // the cloud's; not interpreted here
  friend bool operator==(const Record&, const Record&) = default;
};

// The control plane's answer to a create or download request.
struct Plan {
  Record Backup{};
  std::optional<SignedOperation> Operation{};  // absent or null when none is given
  friend bool operator==(const Plan&, const Plan&) = default;
};

constexpr auto JsonFields(const SignedOperation*) {
  return std::tuple{
      json::Field{"url", &SignedOperation::URL},
      json::Field{"method", &SignedOperation::Method},
      json::Field{"expiresAt", &SignedOperation::ExpiresAt},
      json::Field{"operation", &SignedOperation::Operation},
      json::Field{"artifactId", &SignedOperation::ArtifactID},
      json::Field{"generation", &SignedOperation::Generation},
      json::Field{"partNumber", &SignedOperation::PartNumber, json::kOmitEmpty},
      json::Field{"contentLength", &SignedOperation::ContentLength},
      json::Field{"contentType", &SignedOperation::ContentType},
      json::Field{"checksum", &SignedOperation::Checksum, json::kOmitEmpty},
      json::Field{"requiredHeaders", &SignedOperation::RequiredHeaders, json::kOmitEmpty},
  };
}

constexpr auto JsonFields(const PartReceipt*) {
  return std::tuple{
      json::Field{"PartNumber", &PartReceipt::PartNumber}, json::Field{"ETag", &PartReceipt::ETag},
      json::Field{"Checksum", &PartReceipt::Checksum}, json::Field{"Size", &PartReceipt::Size}};
}

constexpr auto JsonFields(const Record*) {
  return std::tuple{
      json::Field{"id", &Record::ID},
      json::Field{"agent", &Record::Agent},
      json::Field{"machineId", &Record::MachineID},
      json::Field{"machineLabel", &Record::MachineLabel, json::kOmitEmpty},
      json::Field{"createdAt", &Record::CreatedAt},
      json::Field{"byteLength", &Record::ByteLength},
      json::Field{"checksum", &Record::Checksum},
      json::Field{"state", &Record::State},
  };
}

constexpr auto JsonFields(const Plan*) {
  return std::tuple{json::Field{"backup", &Plan::Backup},
                    json::Field{"operation", &Plan::Operation}};
}

}  // namespace strovia::setupbackup
