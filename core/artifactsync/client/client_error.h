// ClientError: every failure of the artifact control-plane client as a stable
// code, a retryable flag and a stage. The uploader decides from these three
// values alone whether a job is retried, blocked, re-planned or superseded,
// so the codes below are a contract: never rename one.
//
//   if (const auto* ce = base::As<artifactsync::ClientError>(err)) {
//     if (ce->Retryable) ...
//   }
//
// The error's text is the code alone ("artifact sync failed" for an empty
// code); the underlying failure (transport, JSON, URL) is its cause,
// reachable through base::Is and base::As. No text of a ClientError, cause
// included, ever holds the bearer token or the query of a signed URL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/base/error.h"

namespace strovia::artifactsync {

// Stages.
inline constexpr const char* kStagePlanning = "planning";  // control calls
inline constexpr const char* kStageUpload = "upload";      // direct uploads

// Codes the client itself produces.
inline constexpr const char* kCodeEndpointUnavailable = "endpoint_unavailable";
inline constexpr const char* kCodeControlUnavailable = "control_unavailable";
inline constexpr const char* kCodeControlRedirect = "control_redirect";
inline constexpr const char* kCodeControlProtocol = "control_protocol";
inline constexpr const char* kCodeAuthRequired = "auth_required";
inline constexpr const char* kCodeMachineRevoked = "machine_revoked";
inline constexpr const char* kCodeSyncForbidden = "sync_forbidden";
inline constexpr const char* kCodeNotFound = "not_found";
inline constexpr const char* kCodeQuotaExceeded = "quota_exceeded";
inline constexpr const char* kCodeControlError = "control_error";
inline constexpr const char* kCodeDirectOperationInvalid = "direct_operation_invalid";
inline constexpr const char* kCodeUploadExpired = "upload_expired";
inline constexpr const char* kCodeDirectUploadInvalid = "direct_upload_invalid";
inline constexpr const char* kCodeDirectUploadUnavailable = "direct_upload_unavailable";
inline constexpr const char* kCodeDirectUploadReceiptMissing = "direct_upload_receipt_missing";
inline constexpr const char* kCodeDirectUploadForbidden = "direct_upload_forbidden";
inline constexpr const char* kCodeDirectUploadFailed = "direct_upload_failed";
// A restore manifest whose reply is larger than the client reads: asking
// again gets the same manifest, so it is not retryable.
inline constexpr const char* kCodeRestoreManifestTooLarge = "restore_manifest_too_large";

// The payload of every error this client returns.
struct ClientError {
  std::string Code{};      // a code above, or the one the server sent
  bool Retryable = false;  // whether the same request may succeed later
  std::string Stage{};     // "planning", "upload", or the stage the server named
  // The reply's HTTP status for errors that come from a status and for an
  // undecodable 2xx control reply; 0 otherwise (no reply, a refused plan, a
  // PUT reply without ETag).
  int StatusCode = 0;
  std::string ArtifactID{};  // named by the server's error reply, else empty
  uint64_t Generation = 0;   // named by the server's error reply, else 0

  friend bool operator==(const ClientError&, const ClientError&) = default;
};

// The error carrying `ce`, its text the code, unwrapping to `cause` if given.
base::Error NewClientError(ClientError ce, std::optional<base::Error> cause = std::nullopt);

}  // namespace strovia::artifactsync
