// The desktop share manager: the local API's share operations. It previews
// a session for sharing with the desktop application's draft edits, publishes
// the reviewed preview to the cloud, lists the shares of a session and
// revokes one.
//
//   server.Shares = newDesktopShareManager(data_dir, store);
//
// It writes no files. The cloud login comes from the stored login of the
// data directory only (refreshed when it is about to expire); the
// STROVIA_CLOUD_* variables of the command line are not consulted. What is
// published is the preview's redacted text after the draft edits, so a
// secret that the scanner finds never leaves, acknowledged or not.
//
// Thread-safety: the manager keeps no state of its own and takes no lock;
// the local API calls it from several request threads at once. The stored
// login is read and refreshed under the credentials mutex, and the archive is
// reached through the store.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/internal/api/shares.h"
#include "cli/internal/credentials/resolve.h"
#include "core/shareclient/shareclient.h"
#include "core/sharepreview/sharepreview.h"
#include "core/store/sqlite/store.h"

namespace strovia::daemon {

// Where the web application shows a share of the production cloud: links
// are this followed by "/s/" and the slug.
inline constexpr std::string_view kShareLinkBaseURL = "https://strovia.app";

class desktopShareManager final : public api::ShareOperations {
 public:
  // `store` is not owned and must outlive the manager.
  desktopShareManager(std::string data_dir, sqlite::Store* store)
      : dataDir_(std::move(data_dir)), store_(store) {}

  // Failures: "session id is required" for a blank id (trimmed otherwise).
  base::Result<std::vector<api::DesktopShare>> List(const base::Context& ctx,
                                                    std::string_view session_id) override;
  // The preview without its bundle; it stores the scan's findings.
  base::Result<api::DesktopSharePreview> Preview(
      const base::Context& ctx, std::string_view session_id,
      const sharepreview::MessageRange& range,
      const std::vector<sharepreview::DraftEdit>& edits) override;
  // Checks the visibility ("visibility must be unlisted or public", before
  // anything is read), previews, refuses a preview with blockers
  // ("<ErrShareBlocked>: %d high or critical finding(s) require review",
  // before any login is looked up), then creates the share.
  base::Result<api::DesktopShare> Publish(const base::Context& ctx,
                                          const api::DesktopSharePublishRequest& request) override;
  // Failures: "share slug is required" for a blank slug.
  base::Result<api::DesktopShare> Revoke(const base::Context& ctx, std::string_view slug) override;

  struct BuiltPreview {
    api::DesktopSharePreview preview;
    sharepreview::Bundle bundle;
  };
  // The preview and the bundle it came from. Failures: "session id is
  // required", "message range must be a non-negative inclusive range", the
  // store's (a missing session wraps sqlite::ErrNotFound) and the preview
  // builder's, unchanged.
  base::Result<BuiltPreview> buildPreview(const base::Context& ctx, std::string_view session_id,
                                          const sharepreview::MessageRange& range,
                                          const std::vector<sharepreview::DraftEdit>& edits) const;

  // The stored login: "resolve Cloud login: ..." when it cannot be read or
  // refreshed, api::ErrCloudLoginRequired when there is none.
  base::Result<credentials::CloudCredentials> cloudCredentials(const base::Context& ctx) const;

 private:
  const std::string dataDir_;
  sqlite::Store* const store_;
};

// The manager that `daemon api` puts into its server record.
std::shared_ptr<api::ShareOperations> newDesktopShareManager(std::string data_dir,
                                                             sqlite::Store* store);

// The public link of a share: with the built-in production API's host (letter
// case ignored, any port), kShareLinkBaseURL + "/s/" + slug; otherwise the
// endpoint without trailing "/" + "/v1/public/shares/" + slug. The slug is
// escaped as one path segment.
std::string publicShareURL(std::string_view endpoint, std::string_view slug);

// The share with its public link.
api::DesktopShare desktopShare(shareclient::Share share, std::string_view endpoint);

}  // namespace strovia::daemon
