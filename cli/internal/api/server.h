// The local API: the Server record that carries everything the handlers
// need, and the one request handler built from it.
//
// Every request passes these layers, outermost first: the cross-origin rule
// (withCORS: allowed loopback origins get the CORS headers, OPTIONS gets 204
// without authentication), the plain 404 for a path holding a control
// character (before any file or route is looked up), the split between
// "/api/" and the desktop
// application's files (the page only for the user who runs the API),
// authentication (withAuth: bearer header or session cookie, compared in
// constant time; a cookie-only request that changes state must also be JSON
// from the API's own origin, and one that reads must not come from another
// site, cookie_rules.h), and the route table (routes.cpp), which reads a
// route's body only then, up to the route's limit.
//
// Adding a route: write its handler as a function of (const Server&,
// Request&, ResponseWriter&) in a file of its own, declare it in that file's
// header, and add one line to routeTable() in routes.cpp with the method, the
// pattern and the body limit. Authentication, CORS, 404, 405, HEAD for GET and
// the body limit are the frame's; the handler replies with writeJSON /
// writeError (reply.h) and reads its body with decodeJSONBody.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/api/event_stream.h"
#include "cli/internal/apiserve/http.h"
#include "cli/internal/apiserve/peer_owner.h"
#include "cli/internal/apiserve/router.h"
#include "core/base/context.h"
#include "core/base/json/json.h"
#include "core/base/time.h"

namespace strovia::sqlite {
class Store;
}
namespace strovia::events {
class Bus;
}

namespace strovia::api {

// The user's cloud login as one request sees it. Never leaves the process.
struct CloudSession {
  // "active", "expired", "revoked" or "signed_out"; handlers that report it
  // show any other value as "signed_out".
  std::string State;
  std::string Endpoint;  // set when "active"
  std::string Token;     // set when "active"
  std::string Failure;   // why the session is not usable; may be blank
};

inline constexpr std::string_view kCloudSessionActive = "active";
inline constexpr std::string_view kCloudSessionExpired = "expired";
inline constexpr std::string_view kCloudSessionRevoked = "revoked";
inline constexpr std::string_view kCloudSessionSignedOut = "signed_out";

// Yields the cloud session for a request's context; called once per request
// that needs the cloud, never cached. Must be thread-safe.
using CloudSessionResolver = std::function<CloudSession(const base::Context&)>;

// The restore handlers' way to the cloud, and the share routes' operations;
// declared with the records they use by the code that implements them.
class CloudRestoreClient;
class ShareOperations;
class restoreManifestCache;

struct Server {
  // The archive; not owned, and it must outlive every request. Absent: the
  // handlers that read it answer 500 "store is required".
  sqlite::Store* Store = nullptr;
  // The data directory, through dataDir().
  std::string DataDir;
  // The bearer token, always used trimmed of white space.
  std::string Token;
  // The desktop application's production build; blank after trimming: no
  // application is served.
  std::string AppDir;
  // Switches authentication off for every route and stops the session cookie.
  bool AuthDisabled = false;
  // The bus the event stream subscribes to; not owned. Absent: each stream
  // makes a private bus.
  events::Bus* EventBus = nullptr;
  // Period of the event stream's revision poll; zero or negative means 15 s.
  base::Duration eventPollInterval = 0;
  // Absent: handlers act as if it returned a session in state "signed_out".
  CloudSessionResolver ResolveCloudSession;
  // Absent: the restore handlers build the cloud artifact HTTP client from
  // the resolved session's endpoint and token.
  std::shared_ptr<::strovia::api::CloudRestoreClient> CloudRestoreClient;
  // Absent: every share route answers 503.
  std::shared_ptr<::strovia::api::ShareOperations> Shares;
  // Who owns the client's end of a connection, asked before the application
  // page (and its cookie), or a file that not every account may read, is
  // served. Absent: the kernel's socket diagnostics where the platform has
  // them (kernelPeerOwner), else no check.
  apiserve::PeerOwnerLookup PeerOwner;
  // The open event streams' slots; Handler() makes one shared set of
  // kMaxEventStreams for the requests it serves. Absent: streams are not
  // counted.
  std::shared_ptr<EventStreamSlots> eventStreams;
  // The backup screen's last restore preview manifest; Handler() makes one
  // shared cache for the requests it serves. Absent: every preview asks the
  // cloud for a new manifest.
  std::shared_ptr<restoreManifestCache> restoreManifests;

  // The one request handler of the API over the route table of routes.cpp.
  // It keeps its own copy of this record: later changes to the record do not
  // reach it. Thread-safe: requests may run concurrently.
  apiserve::HttpHandler Handler() const;
  // The same frame around another route table (tests, or a narrower API).
  apiserve::HttpHandler Handler(std::vector<apiserve::Route> routes) const;

  // The layers. withAuth compares against Token trimmed; a blank token lets
  // nothing through (401 {"error":"unauthorized"}). A request that changes
  // state with the cookie alone must also come from the API's own origin (403
  // {"error":"cross-origin request refused"}) and carry JSON (415
  // {"error":"content type must be application/json"}); one that reads with
  // the cookie alone must not be marked cross-site by the browser (403, the
  // same text), and is refused before its route runs (an event stream takes
  // no slot). Every reply of Handler() forbids framing ("X-Frame-Options:
  // DENY", "Content-Security-Policy: frame-ancestors 'none'").
  apiserve::HttpHandler withAuth(apiserve::HttpHandler next) const;
  // In place of withAuth when AuthDisabled (a development mode): no
  // credentials, but the rules a cookie request is held to that keep other
  // sites out: the Host must be a loopback name (403 {"error":"local API is
  // only available on loopback"}), a request the browser marks as made for
  // another site is refused (403 {"error":"cross-origin request refused"})
  // unless it comes from a development front end's origin
  // (isDevelopmentOrigin), and one that changes state must carry JSON (415). Clients that are not
  // browsers send no such marks and pass.
  apiserve::HttpHandler withNoAuthRules(apiserve::HttpHandler next) const;
  // Serves AppDir (application.cpp).
  void localAppHandler(apiserve::Request& r, apiserve::ResponseWriter& w) const;

  // Whether the application page may go to this request's peer: owned by the
  // user running the API (PeerOwner, else what the transport learned of the
  // connection, else kernelPeerOwner); true where the platform cannot tell.
  bool peerIsOwnUser(const apiserve::Request& r) const;

  // DataDir when it is not blank after trimming (as given), else ".".
  std::string dataDir() const;
  // The resolved cloud session, or "signed_out" without a resolver.
  CloudSession cloudSession(const base::Context& ctx) const;
};

// The state shown to the desktop application: one of the four states, any
// other value as "signed_out".
std::string reportedCloudSessionState(std::string_view state);

// The archive of a handler that reads it, or nullptr after answering 500
// {"error":"store is required"}.
sqlite::Store* requireStore(const Server& s, apiserve::ResponseWriter& w);

// The cross-origin rule, for every request whatever its path: allowed
// origins (isAllowedWebOrigin) get "Access-Control-Allow-Origin" (the Origin
// as received), "Vary: Origin", "Access-Control-Allow-Methods: GET, POST,
// OPTIONS" and "Access-Control-Allow-Headers: Authorization, Content-Type";
// OPTIONS is answered 204 with an empty body.
apiserve::HttpHandler withCORS(apiserve::HttpHandler next);

struct healthResponse {
  std::string status;
};
constexpr auto JsonFields(const healthResponse*) {
  return std::tuple{json::Field{"status", &healthResponse::status}};
}

// GET /api/health: always 200 {"status":"ok"}; reads nothing.
void handleHealth(const Server& s, apiserve::Request& r, apiserve::ResponseWriter& w);

// The API's route table.
std::vector<apiserve::Route> routeTable();

}  // namespace strovia::api
