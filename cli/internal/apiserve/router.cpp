/*
 * Sends a request to the handler of the route that best fits its path and method. Patterns are
 * split into segments once, at construction, and Serve compares them with the request's segments
 * one by one. A path that fits no route gets 404, and one that fits only under other methods gets
 * 405 with the permitted ones. Before the handler runs, wildcard values are stored in the request
 * and the body is read under the route's limit; when that step fails, the handler is not called.
 */
#include "cli/internal/apiserve/router.h"

#include <algorithm>
#include <map>
#include <set>

#include "cli/internal/apiserve/reply.h"
#include "core/base/encoding.h"
#include "core/base/text.h"

namespace strovia::apiserve {
namespace {

// The segments after the leading "/" ("/a/b" gives a, b; "/a/" gives a, "").
std::vector<std::string_view> SplitPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return base::Split(path, "/");
}

bool IsWildcard(std::string_view segment) {
  // At least one character must stand between the braces, so "{}" is a literal segment.
  return segment.size() >= 3 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

Router::Router(std::vector<Route> routes) {
  for (Route& route : routes) {
    Compiled c;
    // The segments are copied out of the pattern before the next line moves the route that owns
    // it.
    for (std::string_view s : SplitPath(route.pattern)) c.segments.emplace_back(s);
    c.route = std::move(route);
    routes_.push_back(std::move(c));
  }
}

void Router::Serve(const api::Server& server, Request& r, ResponseWriter& w) const {
  std::vector<std::string> segments;
  // Splitting the raw path before decoding keeps an escaped slash inside its segment: "/a/b%2Fc"
  // gives "a" and "b/c".
  for (std::string_view s : SplitPath(r.raw_path.empty() ? r.path : r.raw_path)) {
    segments.push_back(r.raw_path.empty() ? std::string(s) : base::PercentDecode(s));
  }

  const bool head = r.method == "HEAD";
  const Compiled* best = nullptr;
  std::set<std::string> allowed;
  for (const Compiled& c : routes_) {
    if (c.segments.size() != segments.size()) continue;
    bool match = true;
    for (size_t i = 0; i < segments.size() && match; ++i) {
      // A wildcard needs a non-empty segment, so "/a/" does not match "/a/{id}".
      match = IsWildcard(c.segments[i]) ? !segments[i].empty() : c.segments[i] == segments[i];
    }
    if (!match) continue;
    // Recorded before the method is checked, so that a 405 can list the methods of the routes
    // whose path fits.
    allowed.insert(c.route.method);
    if (c.route.method == "GET") allowed.insert("HEAD");
    const bool method_ok = c.route.method == r.method || (head && c.route.method == "GET");
    if (!method_ok) continue;
    if (best == nullptr) {
      best = &c;
      continue;
    }
    // The literal segment that comes first wins.
    for (size_t i = 0; i < segments.size(); ++i) {
      const bool mine = !IsWildcard(c.segments[i]);
      const bool theirs = !IsWildcard(best->segments[i]);
      // For "/a/b", the pattern "/a/b" beats "/a/{x}" at the second segment. With no difference
      // the earlier route stays, which also decides between a GET and a HEAD route of one pattern
      // on a HEAD request.
      if (mine != theirs) {
        if (mine) best = &c;
        break;
      }
    }
  }

  if (best == nullptr) {
    if (allowed.empty()) {
      writeNotFound(w);
      return;
    }
    // The set has sorted the methods and removed duplicates, giving for example "GET, HEAD".
    std::vector<std::string> methods(allowed.begin(), allowed.end());
    w.headers().Set("Allow", base::Join(methods, ", "));
    w.headers().Set("Content-Type", "text/plain; charset=utf-8");
    w.headers().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(405);
    w.Write("Method Not Allowed\n");
    return;
  }

  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string& p = best->segments[i];
    // "{id}" is stored under "id"; if a pattern repeats a name, the last segment wins.
    if (IsWildcard(p)) r.path_values[p.substr(1, p.size() - 2)] = segments[i];
  }
  const size_t limit = best->route.body_limit;
  if (limit == kNoBody) {
    // Such a route's handler sees an empty body, and read_body is not called.
    r.body = {};
  } else if (!readRouteBody(r, limit, w)) {
    return;
  }
  best->route.handler(server, r, w);
}

bool readRouteBody(Request& r, size_t limit, ResponseWriter& w) {
  BodyStatus status = BodyStatus::kRead;
  bool encoded = false;
  // The header may repeat and may hold a list, so "identity, gzip" counts as encoded, while blank
  // items and "identity" in any letter case do not.
  for (const std::string& coding : r.headers.Values("Content-Encoding")) {
    for (std::string_view c : base::Split(coding, ",")) {
      c = base::TrimSpace(c);
      if (!c.empty() && !base::EqualFold(c, "identity")) encoded = true;
    }
  }
  // Checked before anything is read, and only when there is a body; the header alone is not
  // refused.
  if (encoded && (r.body_framing != BodyFraming::kNone || !r.body.empty())) {
    status = BodyStatus::kEncoded;
  } else if (r.read_body) {
    ReadBody got = r.read_body(limit);
    status = got.status;
    if (status == BodyStatus::kRead) {
      // The bytes move into the request first because r.body is only a view of them and must stay
      // valid while the handler runs.
      r.body_bytes = std::move(got.bytes);
      r.body = r.body_bytes ? std::string_view(*r.body_bytes) : std::string_view();
    }
  } else if (r.body.size() > limit) {
    status = BodyStatus::kTooLarge;
  }
  switch (status) {
    case BodyStatus::kRead:
      return true;
    case BodyStatus::kTooLarge:
      writeError(w, 413, kBodyTooLargeText);
      return false;
    case BodyStatus::kBusy:
      writeError(w, 503, kBodiesBusyText);
      return false;
    case BodyStatus::kEncoded:
      writeError(w, 415, kBodyEncodedText);
      return false;
    case BodyStatus::kDeferred:
      return false;  // no reply: the request comes again with its body
    case BodyStatus::kInvalid:
      // Leaves the switch for the 400 reply below.
      break;
  }
  writeError(w, 400, kBodyUnreadableText);
  return false;
}

}  // namespace strovia::apiserve
