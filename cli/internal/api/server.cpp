#include "cli/internal/api/server.h"

#include <unistd.h>

#include "cli/internal/api/restore_manifest.h"
#include "cli/internal/apiserve/cookie_rules.h"
#include "cli/internal/apiserve/guard.h"
#include "cli/internal/apiserve/reply.h"
#include "core/base/text.h"
#include "core/store/sqlite/lock_wait.h"

namespace strovia::api {

using apiserve::changesState;
using apiserve::hasControlCharacter;
using apiserve::HttpHandler;
using apiserve::isAllowedWebOrigin;
using apiserve::isCrossSiteRequest;
using apiserve::isDevelopmentOrigin;
using apiserve::isJSONContentType;
using apiserve::isLoopbackRequest;
using apiserve::isSameOriginRequest;
using apiserve::kernelPeerOwner;
using apiserve::peerOwnerKnowable;
using apiserve::Request;
using apiserve::ResponseWriter;
using apiserve::Route;
using apiserve::Router;
using apiserve::validBearerToken;
using apiserve::validLocalSessionCookie;
using apiserve::writeError;

using apiserve::writeNotFound;

HttpHandler withCORS(HttpHandler next) {
  return [next = std::move(next)](Request& r, ResponseWriter& w) {
    const std::string origin = r.headers.Get("Origin");
    if (isAllowedWebOrigin(origin)) {
      w.headers().Set("Access-Control-Allow-Origin", origin);
      w.headers().Set("Vary", "Origin");
      w.headers().Set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
      w.headers().Set("Access-Control-Allow-Headers", "Authorization, Content-Type");
    }
    if (r.method == "OPTIONS") {
      w.WriteHeader(204);
      return;
    }
    next(r, w);
  };
}

HttpHandler Server::withAuth(HttpHandler next) const {
  return [token = std::string(base::TrimSpace(Token)), next = std::move(next)](Request& r,
                                                                               ResponseWriter& w) {
    if (token.empty()) {
      writeError(w, 401, "unauthorized");
    } else if (validBearerToken(r, token)) {
      next(r, w);
    } else if (!validLocalSessionCookie(r, token)) {
      writeError(w, 401, "unauthorized");
    } else if (!changesState(r) && isCrossSiteRequest(r)) {
      writeError(w, 403, "cross-origin request refused");
    } else if (changesState(r) && !isSameOriginRequest(r)) {
      writeError(w, 403, "cross-origin request refused");
    } else if (changesState(r) && !isJSONContentType(r)) {
      writeError(w, 415, "content type must be application/json");
    } else {
      next(r, w);
    }
  };
}

HttpHandler Server::withNoAuthRules(HttpHandler next) const {
  return [next = std::move(next)](Request& r, ResponseWriter& w) {
    if (!isLoopbackRequest(r)) {
      // A page whose own name was made to point at this machine.
      writeError(w, 403, "local API is only available on loopback");
    } else if (isCrossSiteRequest(r) && !isDevelopmentOrigin(r)) {
      writeError(w, 403, "cross-origin request refused");
    } else if (changesState(r) && !isJSONContentType(r)) {
      writeError(w, 415, "content type must be application/json");
    } else {
      next(r, w);
    }
  };
}

HttpHandler Server::Handler() const { return Handler(routeTable()); }

HttpHandler Server::Handler(std::vector<Route> routes) const {
  Server copy = *this;
  if (!copy.eventStreams) copy.eventStreams = std::make_shared<EventStreamSlots>(kMaxEventStreams);
  if (!copy.restoreManifests) copy.restoreManifests = std::make_shared<restoreManifestCache>();
  auto self = std::make_shared<const Server>(std::move(copy));
  auto router = std::make_shared<const Router>(std::move(routes));
  HttpHandler api = [self, router](Request& r, ResponseWriter& w) {
    // The desktop application waits for the reply: a route waits for the
    // archive's write lock a few seconds at most, then fails naming who
    // holds it.
    sqlite::LockWaitLimit limit;
    router->Serve(*self, r, w);
  };
  api = self->AuthDisabled ? self->withNoAuthRules(std::move(api)) : self->withAuth(std::move(api));
  const bool serve_app = !base::TrimSpace(self->AppDir).empty();
  return withCORS([self, api, serve_app](Request& r, ResponseWriter& w) {
    // Neither the application nor a reply of the API may be shown inside
    // another page, which could then lead the user to act in it.
    w.headers().Set("X-Frame-Options", "DENY");
    w.headers().Set("Content-Security-Policy", "frame-ancestors 'none'");
    // Before any route or file is looked up: a NUL would end the file name
    // early and serve one file typed as another.
    if (hasControlCharacter(r.path)) {
      writeNotFound(w);
    } else if (base::HasPrefix(r.path, "/api/")) {
      api(r, w);
    } else if (serve_app) {
      self->localAppHandler(r, w);
    } else {
      writeNotFound(w);
    }
  });
}

bool Server::peerIsOwnUser(const Request& r) const {
  if (!PeerOwner && !peerOwnerKnowable()) return true;
  // The transport learned it once for the connection; a request made in a
  // test is looked up here.
  const std::optional<uid_t> owner = PeerOwner            ? PeerOwner(r)
                                     : r.peer_owner_known ? r.peer_owner
                                                          : kernelPeerOwner(r);
  return owner.has_value() && *owner == ::geteuid();
}

std::string Server::dataDir() const {
  if (base::TrimSpace(DataDir).empty()) return ".";
  return DataDir;
}

CloudSession Server::cloudSession(const base::Context& ctx) const {
  if (!ResolveCloudSession) return CloudSession{std::string(kCloudSessionSignedOut), "", "", ""};
  return ResolveCloudSession(ctx);
}

std::string reportedCloudSessionState(std::string_view state) {
  for (std::string_view known :
       {kCloudSessionActive, kCloudSessionExpired, kCloudSessionRevoked, kCloudSessionSignedOut}) {
    if (state == known) return std::string(known);
  }
  return std::string(kCloudSessionSignedOut);
}

sqlite::Store* requireStore(const Server& s, ResponseWriter& w) {
  if (s.Store == nullptr) writeError(w, 500, "store is required");
  return s.Store;
}

}  // namespace strovia::api
