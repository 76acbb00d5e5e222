// The route table of the local API. One line per route: method, pattern,
// handler, request-body limit (kNoBody for routes that never read one). Every
// route needs authentication unless the server's AuthDisabled is set.
#include "cli/internal/api/event_stream.h"
#include "cli/internal/api/reply.h"
#include "cli/internal/api/server.h"

namespace strovia::api {

std::vector<Route> routeTable() {
  return {
      {"GET", "/api/health", handleHealth, kNoBody},
      {"GET", "/api/events", handleEvents, kNoBody},
  };
}

void handleHealth(const Server&, Request&, ResponseWriter& w) {
  writeJSON(w, 200, healthResponse{"ok"});
}

}  // namespace strovia::api
