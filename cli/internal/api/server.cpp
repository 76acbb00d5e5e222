#include "cli/internal/api/server.h"

#include "cli/internal/api/guard.h"
#include "cli/internal/api/reply.h"
#include "core/base/text.h"

namespace strovia::api {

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
  return [token = std::string(base::TrimSpace(Token)), next = std::move(next)](
             Request& r, ResponseWriter& w) {
    if (!token.empty() && (validBearerToken(r, token) || validLocalSessionCookie(r, token))) {
      next(r, w);
      return;
    }
    writeError(w, 401, "unauthorized");
  };
}

HttpHandler Server::Handler() const { return Handler(routeTable()); }

HttpHandler Server::Handler(std::vector<Route> routes) const {
  auto self = std::make_shared<const Server>(*this);
  auto router = std::make_shared<const Router>(std::move(routes));
  HttpHandler api = [self, router](Request& r, ResponseWriter& w) {
    router->Serve(*self, r, w);
  };
  if (!self->AuthDisabled) api = self->withAuth(std::move(api));
  const bool serve_app = !base::TrimSpace(self->AppDir).empty();
  return withCORS([self, api, serve_app](Request& r, ResponseWriter& w) {
    if (base::HasPrefix(r.path, "/api/")) {
      api(r, w);
    } else if (serve_app) {
      self->localAppHandler(r, w);
    } else {
      writeNotFound(w);
    }
  });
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
  for (std::string_view known : {kCloudSessionActive, kCloudSessionExpired, kCloudSessionRevoked,
                                 kCloudSessionSignedOut}) {
    if (state == known) return std::string(known);
  }
  return std::string(kCloudSessionSignedOut);
}

sqlite::Store* requireStore(const Server& s, ResponseWriter& w) {
  if (s.Store == nullptr) writeError(w, 500, "store is required");
  return s.Store;
}

}  // namespace strovia::api
