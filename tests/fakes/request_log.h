// What the cloud stand-in saw: every request, in arrival order, with the
// endpoint it was routed to.
//
//   for (const LoggedRequest& r : cloud.Requests(endpoints::kStorageUpload))
//     EXPECT_FALSE(HasAuthorization(r));
//   EXPECT_TRUE(CarriesBearer(cloud.Requests(endpoints::kArtifactsStatus)[0], token));
//
// The Authorization header is kept apart from the other headers and is
// reachable only through the helpers below, which answer questions about it
// without returning it: printing a LoggedRequest (a failed expectation, a
// log line) never shows a token.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace strovia::fakes {

class LoggedRequest {
 public:
  std::string endpoint{};  // the endpoint's name; empty when no route matched
  std::string method{};
  std::string path{};   // raw, as sent (percent-escapes kept)
  std::string query{};  // raw, without the "?"; empty when none
  // Every header but Authorization, in arrival order.
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // The client's port: the requests that came over one connection share it.
  int remote_port = 0;
  // Bytes of the reply's body sent at a throttle's pace so far: what a slow
  // link carried, whatever the time it took on this machine.
  int64_t paced_bytes = 0;

  // The first value of a header (name without regard to ASCII case); empty
  // when absent. Authorization is never returned: use the helpers below.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;

  void SetAuthorization(std::string value) {
    has_authorization_ = true;
    authorization_ = std::move(value);
  }

 private:
  friend bool HasAuthorization(const LoggedRequest& r);
  friend bool CarriesBearer(const LoggedRequest& r, std::string_view token);
  friend std::string AuthorizationScheme(const LoggedRequest& r);
  bool has_authorization_ = false;
  std::string authorization_{};
};

// Whether the request carried an Authorization header at all.
bool HasAuthorization(const LoggedRequest& r);
// Whether it carried exactly "Bearer <token>".
bool CarriesBearer(const LoggedRequest& r, std::string_view token);
// The scheme word of the Authorization header ("Bearer"); empty when absent.
std::string AuthorizationScheme(const LoggedRequest& r);

// "POST /v1/sync/artifacts?x (artifacts.initiate) Authorization: <redacted>"
// and the other headers; the body is left out. Also GoogleTest's printer.
std::string Describe(const LoggedRequest& r);
void PrintTo(const LoggedRequest& r, std::ostream* os);

}  // namespace strovia::fakes
