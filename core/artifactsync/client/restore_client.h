// What the callers of a restore need from the cloud: a manifest for a scope,
// a fresh signed download for one of its artifacts, and the download itself.
// HTTPClient (client.h) is the real one; callers hold these interfaces so
// that tests can put a fake in its place.
//
//   restore::Manifest m = TRY(client.CreateRestoreManifest(ctx, scope, "strovia-restore-<ns>"));
//
// The manifest request and the refresh are JSON exchanges with the control
// plane (bearer token, 10 s, no redirects) whose failures are ClientErrors
// with the stage "planning"; a manifest reply without a manifest id is
// "control_protocol", retryable. A refresh reply is read up to 2 MiB, a
// manifest up to 16 MiB: a larger manifest is "restore_manifest_too_large",
// not retryable, since asking again brings the same manifest. The download
// goes to the signed URL without the bearer token (restore_download.h).
#pragma once

#include <string_view>
#include <vector>

#include "core/artifactsync/client/restore_download.h"
#include "core/artifactsync/client/restore_records.h"
#include "core/base/context.h"
#include "core/base/error.h"

namespace strovia::artifactsync::restore {

// The local API's cloud-restore client: manifests, downloads and refreshes.
class RestoreClient : public Downloader, public DownloadRefresher {
 public:
  // POST /v1/sync/restores with the scope alone. The idempotency key is sent
  // unchanged, and not at all when blank.
  virtual base::Result<Manifest> CreateRestoreManifest(const base::Context& ctx, const Scope& scope,
                                                       std::string_view idempotency_key) = 0;
};

// A client that can also name the local sessions whose source files could be
// backed up again. The local API asks at run time (dynamic_cast) and falls
// back to CreateRestoreManifest when a client is not one.
class BackfillManifestCreator {
 public:
  virtual ~BackfillManifestCreator() = default;
  virtual base::Result<Manifest> CreateRestoreManifestWithBackfill(
      const base::Context& ctx, const Scope& scope, const std::vector<std::string>& session_ids,
      std::string_view idempotency_key) = 0;
};

}  // namespace strovia::artifactsync::restore
