/*
 * Checks how a Router picks a route, limits request bodies and refuses what it cannot serve, using
 * a small table of echo routes whose replies show which handler ran and what it received. Requests
 * go straight to Router::Serve, so the origin and login checks that Server::Handler puts in front
 * take no part. A body reaches the router either as text already in the request or through the
 * read_body callback, and both ways are covered. The last test leaves the router out and feeds
 * bodies to decodeJSONBody and firstJSONValue directly.
 */
#include "cli/internal/apiserve/router.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/internal/api/server.h"
#include "cli/internal/apiserve/apiserve_testing.h"
#include "cli/internal/apiserve/reply.h"

namespace strovia::api {

using apiserve::BodyStatus;
using apiserve::decodeJSONBody;
using apiserve::firstJSONValue;
using apiserve::ReadBody;
using apiserve::Request;
using apiserve::ResponseWriter;
using apiserve::Route;
using apiserve::RouteHandler;
using apiserve::Router;

namespace {

// Each test route answers with its own name, its path values and the body it saw.
RouteHandler Echo(std::string name) {
  // The name is captured by value because the handler outlives this call's parameter.
  return [name](const Server&, Request& r, ResponseWriter& w) {
    std::string out = name;
    for (const auto& [k, v] : r.path_values) out += " " + k + "=" + v;
    // The label is written even for an empty body, so a body withheld by the router shows as
    // "body=" with nothing after it.
    out += " body=" + std::string(r.body);
    w.Write(out);
  };
}

// The {id} route stands before the literal "latest", so the tests pass only if a literal segment
// wins over a placeholder that comes earlier in the table. The fourth value is the body limit in
// bytes; a route that omits it takes no body.
std::vector<Route> TestRoutes() {
  return {
      {"GET", "/api/sessions", Echo("list")},
      {"GET", "/api/sessions/{id}", Echo("detail")},
      {"GET", "/api/sessions/latest", Echo("latest")},
      {"POST", "/api/shares/{slug}/revoke", Echo("revoke")},
      {"POST", "/api/shares/preview", Echo("preview"), 16},
      {"GET", "/api/local-machines", Echo("machines-get")},
      {"POST", "/api/local-machines", Echo("machines-post"), 64},
  };
}

struct Reply {
  int status;
  std::string body;
  // Empty when the reply has no Allow header.
  std::string allow;
};

Reply Call(const Router& router, std::string method, std::string raw_path,
           std::string_view body = "") {
  Request r;
  r.method = std::move(method);
  r.raw_path = raw_path;
  // Both forms get the still encoded text, so a decoded path value in a reply must come from the
  // router.
  r.path = raw_path;
  r.body = body;
  ResponseWriter w;
  router.Serve(Server{}, r, w);
  return {w.status(), w.body(), w.headers().Get("Allow")};
}

TEST(RouterTest, SelectsRoutesByMethodAndSegments) {
  const Router router(TestRoutes());
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string body;
    std::string allow;
  };
  // Segments are split before they are decoded: "a%2Fb%20c" is one segment and fills {id} with
  // "a/b c". A placeholder needs a non-empty segment: if it took an empty one, GET
  // /api/shares//revoke would match the POST route and answer 405 instead of 404. A 405 means that
  // the path matched under another method, and Allow then lists the methods of the matching
  // routes, with HEAD beside GET because GET routes serve it.
  const std::vector<Case> cases = {
      {"GET", "/api/sessions", 200, "list body=", ""},
      {"HEAD", "/api/sessions", 200, "list body=", ""},
      {"GET", "/api/sessions/abc", 200, "detail id=abc body=", ""},
      {"GET", "/api/sessions/a%2Fb%20c", 200, "detail id=a/b c body=", ""},
      {"GET", "/api/sessions/latest", 200, "latest body=", ""},
      {"POST", "/api/shares/s-1/revoke", 200, "revoke slug=s-1 body=", ""},
      {"GET", "/api/local-machines", 200, "machines-get body=", ""},
      {"POST", "/api/local-machines", 200, "machines-post body=", ""},
      {"GET", "/api/sessions/", 404, "404 page not found\n", ""},
      {"GET", "/api/sessions/abc/more", 404, "404 page not found\n", ""},
      {"GET", "/api/shares//revoke", 404, "404 page not found\n", ""},
      {"GET", "/api/unknown", 404, "404 page not found\n", ""},
      {"POST", "/api/sessions/abc", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"GET", "/api/shares/s-1/revoke", 405, "Method Not Allowed\n", "POST"},
      {"PUT", "/api/local-machines", 405, "Method Not Allowed\n", "GET, HEAD, POST"},
      {"DELETE", "/api/local-machines", 405, "Method Not Allowed\n", "GET, HEAD, POST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Reply got = Call(router, c.method, c.path);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.allow, c.allow);
  }
}

// The limit is inclusive: 16 bytes pass a limit of 16, and 17 get a 413. A route without a limit
// still runs when a body is sent, but sees it as empty.
TEST(RouterTest, BodiesOverTheRouteLimitAreRefusedAndWithheldFromRoutesWithoutOne) {
  const Router router(TestRoutes());
  EXPECT_EQ(Call(router, "POST", "/api/shares/preview", "0123456789abcdef").body,
            "preview body=0123456789abcdef");
  Reply over = Call(router, "POST", "/api/shares/preview", "0123456789abcdefX");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "{\"error\":\"request body too large\"}\n");
  EXPECT_EQ(Call(router, "POST", "/api/shares/x/revoke", "{\"a\":1}").body, "revoke slug=x body=");
}

// The fake read_body records the limit it was asked for and reports the case's outcome, which the
// router must turn into the reply.
TEST(RouterTest, ABodyStillOnTheConnectionIsReadOnlyForARouteThatTakesOne) {
  const Router router(TestRoutes());
  struct Case {
    std::string name;
    std::string path;
    BodyStatus status;
    int want_status;
    std::string want_body;
    size_t want_limit;  // 0: read_body is never called
  };
  const std::vector<Case> cases = {
      {"read", "/api/shares/preview", BodyStatus::kRead, 200, "preview body=abc", 16},
      {"too large", "/api/shares/preview", BodyStatus::kTooLarge, 413,
       "{\"error\":\"request body too large\"}\n", 16},
      {"busy", "/api/local-machines", BodyStatus::kBusy, 503,
       "{\"error\":\"too many request bodies at once\"}\n", 64},
      {"unreadable", "/api/local-machines", BodyStatus::kInvalid, 400,
       "{\"error\":\"request body could not be read\"}\n", 64},
      {"route without a body", "/api/shares/x/revoke", BodyStatus::kRead, 200,
       "revoke slug=x body=", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays 0 unless read_body runs, since the routes here that take a body have limits of 16 and
    // 64.
    size_t asked = 0;
    Request r;
    r.method = "POST";
    // raw_path is left unset here, so the router has only this form to match.
    r.path = c.path;
    r.read_body = [&](size_t limit) {
      asked = limit;
      // Text comes only with kRead; the other outcomes carry a null pointer, which the router must
      // not dereference.
      return ReadBody{c.status, c.status == BodyStatus::kRead
                                    ? std::make_shared<const std::string>("abc")
                                    : nullptr};
    };
    ResponseWriter w;
    router.Serve(Server{}, r, w);
    EXPECT_EQ(w.status(), c.want_status);
    EXPECT_EQ(w.body(), c.want_body);
    EXPECT_EQ(asked, c.want_limit);
  }
}

struct DeviceRequest {
  std::string name;
  std::vector<std::string> tags;
};
// The pointer only selects the overload and is never read. A key missing from this list, such as
// "nmae", makes the decode fail.
constexpr auto JsonFields(const DeviceRequest*) {
  return std::tuple{json::Field{"name", &DeviceRequest::name},
                    json::Field{"tags", &DeviceRequest::tags}};
}

TEST(RouterTest, RequestBodiesDecodeOneStrictJsonValue) {
  struct Case {
    const char* name;
    std::string body;
    // Bytes of the body that are kept; 1024 leaves every body but the last whole.
    size_t limit;
    bool ok;
    std::string want_name;
  };
  // Only the first value counts, so text after it is ignored even when it is not JSON. Cutting the
  // last body at 12 bytes leaves {"name":"a l, a string without an end, which fails like any other
  // unterminated value.
  const std::vector<Case> cases = {
      {"object", "{\"name\":\"mac\",\"tags\":[\"a\"]}", 1024, true, "mac"},
      {"keys without regard to case", "{\"NAME\":\"mac\"}", 1024, true, "mac"},
      {"null is a record with every key absent", "null", 1024, true, ""},
      {"leading white space", " \n\t{\"name\":\"x\"}", 1024, true, "x"},
      {"what follows the value is not read", "{\"name\":\"x\"} trailing {garbage", 1024, true, "x"},
      {"braces inside strings", "{\"name\":\"}{\\\"]\"}{", 1024, true, "}{\"]"},
      {"empty", "", 1024, false, ""},
      {"white space only", "   \n", 1024, false, ""},
      {"malformed", "{\"name\":}", 1024, false, ""},
      {"unterminated", "{\"name\":\"x\"", 1024, false, ""},
      {"unknown key", "{\"name\":\"x\",\"nmae\":\"y\"}", 1024, false, ""},
      {"wrong type", "{\"name\":7}", 1024, false, ""},
      {"not an object", "[1]", 1024, false, ""},
      {"cut off by the limit", "{\"name\":\"a long device name\"}", 12, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    // A view into the case's own text, which must outlive the decode.
    r.body = std::string_view(c.body).substr(0, c.limit);
    DeviceRequest got;
    base::Status st = decodeJSONBody(r, got);
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().message());
    // What a failed decode leaves in got is not checked, so nothing is promised about it here.
    if (c.ok) {
      EXPECT_EQ(got.name, c.want_name);
    }
  }
  // The result is a prefix of the input: leading white space stays, and the scan stops where the
  // first value ends. In the string check the escaped quote does not close the string, so the cut
  // falls after the next quote.
  EXPECT_EQ(firstJSONValue(" 12 34"), " 12");
  EXPECT_EQ(firstJSONValue("true false"), "true");
  EXPECT_EQ(firstJSONValue("\"a\\\"b\" x"), "\"a\\\"b\"");
}

}  // namespace
}  // namespace strovia::api
