// Test helpers: a loopback cloud that records every request and answers each
// with one canned reply, and readers of ClientError outcomes.
#pragma once

#include <string>
#include <vector>

#include "core/artifactsync/client/client.h"
#include "core/base/http/http_testing.h"

namespace strovia::artifactsync::testing {

using SeenRequest = http::testing::SeenRequest;
using CannedReply = http::testing::CannedReply;

// The cloud: it answers every request with 200 and no body until told
// otherwise.
class FakeCloud : public http::testing::RecordingServer {
 public:
  FakeCloud() : RecordingServer(200, "") {}
};

// The ClientError on err's chain; a default one (code "<none>") when absent,
// so that comparisons fail readably.
inline ClientError ClientErrorOf(const base::Error& err) {
  if (const ClientError* ce = base::As<ClientError>(err)) return *ce;
  return ClientError{.Code = "<none>"};
}

// Every text on err's chain, causes included.
inline std::string AllText(const base::Error& err) {
  std::string out = err.message();
  for (const base::Error& cause : err.causes()) out += "\n" + AllText(cause);
  return out;
}

// A port on 127.0.0.1 where nothing listens (a server that has just closed).
inline int ClosedPort() {
  http::testing::FakeServer gone;
  gone.Start();
  return gone.port();
}

}  // namespace strovia::artifactsync::testing
