// The setup backup cloud client: stores setup bundles in the cloud, lists a
// machine's backups and fetches one back.
//
//   setupbackup::Client c{.Endpoint = endpoint, .Token = token};
//   Record made = TRY(c.Create(ctx, bundle));   // after the user's consent
//   std::vector<Record> all = TRY(c.List(ctx, machine_id));
//   Downloaded d = TRY(c.Download(ctx, all[0].ID));
//   TRY(Restore(...d.Bundle...));
//
// Two kinds of HTTP: JSON calls to the control plane with the bearer token,
// and plain transfers of the encoded bundle to or from the signed URL that
// the control plane hands out. Safety: a transfer carries only the plan's
// required headers, never the token; the token goes only to an https
// endpoint or to plain http on this machine's loopback host, and signed URLs
// must be https or loopback http too; no error shows the token or a URL's
// query. A download is returned only after its size and checksum match what
// the control plane recorded, the bundle validates and its agent agrees.
//
// Redirects are never followed: a 3xx is the answer. Nothing is printed.
// Download asks again, up to Attempts tries in all (RetryBackoff before the
// second, doubled each time), when its transfer breaks (no reply, a dropped
// connection, a stall, a 5xx, from the control plane or from storage): the
// bundle's bytes from the first that did not arrive ("Range"), a plan whose
// signed URL storage refused (a 403: storage may call it expired before the
// expiry it states) anew. List and Create are not retried. Create is not
// atomic: a failure after the backup was announced leaves it announced but
// not completed.
//
// Thread-safety: a Client is a plain value that its calls do not change;
// calls are independent and may run concurrently.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/http/http.h"
#include "core/base/time.h"
#include "core/cloudcall/cloudcall.h"
#include "core/setupbackup/bundle.h"
#include "core/setupbackup/cloud_records.h"

namespace strovia::setupbackup {

// Fixed failure texts, tested by identity. Failures that stem from a
// transport error also unwrap to it.
extern const base::Error ErrInvalidCloudEndpoint;      // "invalid Cloud endpoint"
extern const base::Error ErrInsecureCloudEndpoint;     // not https, nor http to loopback
extern const base::Error ErrCloudRequestUnavailable;   // "setup Cloud request unavailable"
extern const base::Error ErrMissingUploadOperation;    // "missing upload operation"
extern const base::Error ErrInvalidUploadOperation;    // "invalid upload operation"
extern const base::Error ErrUploadUnavailable;         // "setup upload unavailable"
extern const base::Error ErrInvalidBackupMetadata;     // "invalid backup metadata"
extern const base::Error ErrInvalidDownloadOperation;  // "invalid download operation"
extern const base::Error ErrDownloadUnavailable;       // "setup download unavailable"
extern const base::Error ErrDownloadFailed;            // "setup download failed"
extern const base::Error ErrChecksumMismatch;          // "setup backup checksum mismatch"
extern const base::Error ErrAgentMismatch;             // "setup agent mismatch"
// A refused control-plane call reads "setup Cloud request failed (<status>)"
// and a refused upload "setup upload failed (<status>)".

// Control-plane replies are read up to this many bytes.
inline constexpr int64_t kMaxControlReplyBytes = 1 * kMiB;

struct Downloaded {
  setupbackup::Bundle Bundle;  // validated
  Record Backup;               // the plan's record
};

struct Client {
  std::string Endpoint{};  // base URL of the cloud API; trailing "/" ignored
  std::string Token{};     // bearer token of the control-plane calls
  // Used for every call when given; otherwise a client with a 15-minute
  // limit per request, and for a download's bytes one without a total limit
  // that ends a transfer moving nothing for the user's stall time
  // (cloudcall::StallTimeFromEnv).
  std::optional<http::Client> HTTP{};
  // How Download asks again (see the top of this file).
  int Attempts = cloudcall::kTransferAttempts;
  base::Duration RetryBackoff = cloudcall::kTransferRetryBackoff;

  // GET /v1/setup-backups?machineId=<id>, a space escaped as "+".
  base::Result<std::vector<Record>> List(const base::Context& ctx,
                                         std::string_view machine_id) const;
  // Encodes the bundle, announces it, PUTs the bytes to the signed URL and
  // completes the backup with the upload's receipt; returns the completed
  // record.
  base::Result<Record> Create(const base::Context& ctx, const setupbackup::Bundle& bundle) const;
  // Asks for the backup's download plan, GETs the bytes from the signed URL
  // and verifies them (size, checksum, bundle validation, agent).
  base::Result<Downloaded> Download(const base::Context& ctx, std::string_view backup_id) const;
};

}  // namespace strovia::setupbackup
