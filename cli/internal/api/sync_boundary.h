// The sync boundary routes: the review of what cloud sync would cover, the
// switch that turns it on for exactly the reviewed scope, the local-only
// chats, and the switch that turns it off. The decisions are the sync
// boundary's and the cloud-sync state's (core/syncboundary, core/cloudsync);
// these handlers add the records, the status codes, and the enabled source
// roots that every call reviews. No call reaches the cloud: the login is
// only looked up in the credentials store, never refreshed or checked.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "cli/internal/apiserve/http.h"
#include "core/base/error.h"
#include "core/base/json/record.h"

namespace strovia::api {

struct Server;

struct syncBoundaryEnableRequest {
  std::string reviewId;
  std::vector<std::string> excludedSessionIds;
};
constexpr auto JsonFields(const syncBoundaryEnableRequest*) {
  using R = syncBoundaryEnableRequest;
  return std::tuple{json::Field{"reviewId", &R::reviewId},
                    json::Field{"excludedSessionIds", &R::excludedSessionIds}};
}

struct syncBoundaryExclusionRequest {
  std::string reviewId;
  std::string projectKey;
  std::vector<std::string> sessionIds;
  bool excluded = false;
};
constexpr auto JsonFields(const syncBoundaryExclusionRequest*) {
  using R = syncBoundaryExclusionRequest;
  return std::tuple{
      json::Field{"reviewId", &R::reviewId}, json::Field{"projectKey", &R::projectKey},
      json::Field{"sessionIds", &R::sessionIds}, json::Field{"excluded", &R::excluded}};
}

struct syncBoundaryDisableRequest {
  bool confirmRetainRemote = false;
};
constexpr auto JsonFields(const syncBoundaryDisableRequest*) {
  return std::tuple{
      json::Field{"confirmRetainRemote", &syncBoundaryDisableRequest::confirmRetainRemote}};
}

struct syncBoundarySessionDTO {
  std::string id;
  std::string sourceType;
  std::string sourceSessionId;
  std::string title;
  std::string projectPath;
  std::string repoRemote;
  std::string updatedAt;  // UTC, RFC 3339 with the fraction's trailing zeros dropped
  bool syncExcluded = false;
};
constexpr auto JsonFields(const syncBoundarySessionDTO*) {
  using D = syncBoundarySessionDTO;
  return std::tuple{json::Field{"id", &D::id},
                    json::Field{"sourceType", &D::sourceType},
                    json::Field{"sourceSessionId", &D::sourceSessionId},
                    json::Field{"title", &D::title},
                    json::Field{"projectPath", &D::projectPath},
                    json::Field{"repoRemote", &D::repoRemote},
                    json::Field{"updatedAt", &D::updatedAt},
                    json::Field{"syncExcluded", &D::syncExcluded}};
}

struct syncBoundaryReviewDTO {
  std::string reviewId;
  std::string account;  // "logged_in" or "logged_out"
  bool syncEnabled = false;
  std::vector<std::string> sourceRoots;
  std::vector<syncBoundarySessionDTO> sessions;
  std::vector<std::string> dataClasses;
  std::string backupBoundary;
  std::string cloudProcessingBoundary;
  std::string searchRestoreBehavior;
  std::string temporarySpoolBehavior;
  std::string remoteRetentionPolicy;
};
constexpr auto JsonFields(const syncBoundaryReviewDTO*) {
  using D = syncBoundaryReviewDTO;
  return std::tuple{json::Field{"reviewId", &D::reviewId},
                    json::Field{"account", &D::account},
                    json::Field{"syncEnabled", &D::syncEnabled},
                    json::Field{"sourceRoots", &D::sourceRoots},
                    json::Field{"sessions", &D::sessions},
                    json::Field{"dataClasses", &D::dataClasses},
                    json::Field{"backupBoundary", &D::backupBoundary},
                    json::Field{"cloudProcessingBoundary", &D::cloudProcessingBoundary},
                    json::Field{"searchRestoreBehavior", &D::searchRestoreBehavior},
                    json::Field{"temporarySpoolBehavior", &D::temporarySpoolBehavior},
                    json::Field{"remoteRetentionPolicy", &D::remoteRetentionPolicy}};
}

struct syncBoundaryEnableResponse {
  bool enabled = false;
  std::vector<std::string> excludedSessionIds;
};
constexpr auto JsonFields(const syncBoundaryEnableResponse*) {
  using D = syncBoundaryEnableResponse;
  return std::tuple{json::Field{"enabled", &D::enabled},
                    json::Field{"excludedSessionIds", &D::excludedSessionIds}};
}

struct syncBoundaryExclusionResponse {
  std::string reviewId;
  std::vector<std::string> excludedSessionIds;
};
constexpr auto JsonFields(const syncBoundaryExclusionResponse*) {
  using D = syncBoundaryExclusionResponse;
  return std::tuple{json::Field{"reviewId", &D::reviewId},
                    json::Field{"excludedSessionIds", &D::excludedSessionIds}};
}

struct syncBoundaryDisableResponse {
  bool enabled = false;
};
constexpr auto JsonFields(const syncBoundaryDisableResponse*) {
  return std::tuple{json::Field{"enabled", &syncBoundaryDisableResponse::enabled}};
}

// The roots ("~" expanded) of the enabled capture sources, in the order of
// the source settings, repeats kept; fails only when sources.json exists but
// cannot be read.
base::Result<std::vector<std::string>> enabledSourceRoots(const Server& s);

// GET /api/sync/review: 200 syncBoundaryReviewDTO; every failure (a missing
// store, the roots, the review, "load Cloud login: ...") is 409.
void handleSyncBoundaryReview(const Server& s, apiserve::Request& r, apiserve::ResponseWriter& w);
// POST /api/sync/enable {"reviewId", "excludedSessionIds"}: 500 "store is
// required"; 401 "Cloud login required before sync enable" (checked before
// the body); 400 "invalid sync enable request"; a refusal containing "stale"
// is 409, any other 400.
void handleSyncBoundaryEnable(const Server& s, apiserve::Request& r, apiserve::ResponseWriter& w);
// POST /api/sync/disable {"confirmRetainRemote": true}: 400 "confirm that
// existing Cloud records remain until explicit deletion" otherwise; a state
// never recorded stays unrecorded; always {"enabled": false} on success.
void handleSyncBoundaryDisable(const Server& s, apiserve::Request& r, apiserve::ResponseWriter& w);
// POST /api/sync/exclusions {"reviewId", "projectKey", "sessionIds",
// "excluded"}: 500 "store is required"; 400 "invalid sync exclusion request";
// refusals as for enable.
void handleSyncBoundaryExclusions(const Server& s, apiserve::Request& r,
                                  apiserve::ResponseWriter& w);

}  // namespace strovia::api
