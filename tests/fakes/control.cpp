// The test-control routes under /_standin/, for tests that reach the
// stand-in only over HTTP (the cloud_standin executable in end-to-end
// tests). They are not cloud endpoints: they are neither logged nor faulted.
//
//   POST /_standin/tokens    {"account","machineId","lifetimeSeconds"} -> {"token"}
//   POST /_standin/approve   {"userCode","account"} (no user code: every pending login)
//   POST /_standin/faults    {"endpoint","kind","status","code","retryable","stallMs","times"}
//                            kind: status, drop, stall, expired, quota, machine_revoked,
//                            drop_after and stall_after ("bytes" of the body first), more_follows,
//                            throttle (the body at "rate" bytes a second)
//   POST /_standin/redaction-rules {"needle","ruleId"}: record sync refuses text holding needle
//   POST /_standin/generated-sessions {"id","messages","messageBytes","pageMessages"}: a long
//                            session whose snapshot pages are made up when asked for
//   POST /_standin/manifest-rewrites {"field","prefix"}: the next restore manifest names its
//                            entries' field with prefix before it (a hostile cloud); the
//                            field "dropGeneration" leaves out the artifacts of generation
//                            `prefix` (a backup that lost one)
//   GET  /_standin/requests  the log; the Authorization header only by its scheme, and
//                            the reply's bytes sent at a throttle's pace ("pacedBytes")
//   GET  /_standin/artifacts the artifacts held, each with its identity, state and the
//                            length and SHA-256 of its assembled object
#include <httplib.h>

#include <string>
#include <vector>

#include "core/base/encoding.h"
#include "core/base/sha256.h"
#include "tests/fakes/cloud_standin.h"
#include "tests/fakes/service.h"
#include "tests/fakes/state.h"

namespace strovia::fakes {

namespace {

// The reply to this carries a token for the account and machine named here. An empty Account
// stands for kDefaultAccount, filled in by ServeControl, while MachineID and LifetimeSeconds go to
// IssueToken as they arrive.
struct TokenRequest {
  std::string Account{}, MachineID{};
  int64_t LifetimeSeconds = 0;
};
// The unnamed pointer is never read; its type alone selects the overload, so one JsonFields per
// struct can stand side by side. The names in the tuple are the JSON keys tests send, so renaming
// a member leaves the wire unchanged, but renaming a key breaks callers.
constexpr auto JsonFields(const TokenRequest*) {
  return std::tuple{json::Field{"account", &TokenRequest::Account},
                    json::Field{"machineId", &TokenRequest::MachineID},
                    json::Field{"lifetimeSeconds", &TokenRequest::LifetimeSeconds}};
}

struct TokenReply {
  std::string Token{};
};
constexpr auto JsonFields(const TokenReply*) {
  return std::tuple{json::Field{"token", &TokenReply::Token}};
}

// An empty UserCode is a meaningful request, not an error: it approves the logins pending at that
// moment.
struct ApproveRequest {
  std::string UserCode{}, Account{};
};
constexpr auto JsonFields(const ApproveRequest*) {
  return std::tuple{json::Field{"userCode", &ApproveRequest::UserCode},
                    json::Field{"account", &ApproveRequest::Account}};
}

// One flat struct for all kinds of fault. FaultOf picks the kind by Kind and reads the fields that
// kind needs, so a value sent for another kind, such as a rate with "drop", has no effect.
struct FaultRequest {
  std::string Endpoint{}, Kind{}, Code{};
  // Times starts at 1 so that a request that leaves it alone faults a single call. Rate starts at
  // 0, which FaultOf refuses for a throttle, so a throttle has to state its pace.
  int64_t Status = 0, StallMs = 0, Times = 1, Bytes = 0, Rate = 0;
  bool Retryable = false;
};
constexpr auto JsonFields(const FaultRequest*) {
  using R = FaultRequest;
  return std::tuple{json::Field{"endpoint", &R::Endpoint},
                    json::Field{"kind", &R::Kind},
                    json::Field{"code", &R::Code},
                    json::Field{"status", &R::Status},
                    json::Field{"stallMs", &R::StallMs},
                    json::Field{"times", &R::Times},
                    json::Field{"retryable", &R::Retryable},
                    json::Field{"bytes", &R::Bytes},
                    json::Field{"rate", &R::Rate}};
}

struct RuleRequest {
  std::string Needle{}, RuleID{};
};
constexpr auto JsonFields(const RuleRequest*) {
  return std::tuple{json::Field{"needle", &RuleRequest::Needle},
                    json::Field{"ruleId", &RuleRequest::RuleID}};
}

// ID must be set and the first two counts must not be negative; ServeControl checks this before it
// registers the session. Zero messages is allowed and gives an empty session.
struct GeneratedRequest {
  std::string ID{};
  int64_t Messages = 0, MessageBytes = 0, PageMessages = 0;
};
constexpr auto JsonFields(const GeneratedRequest*) {
  using R = GeneratedRequest;
  return std::tuple{json::Field{"id", &R::ID}, json::Field{"messages", &R::Messages},
                    json::Field{"messageBytes", &R::MessageBytes},
                    json::Field{"pageMessages", &R::PageMessages}};
}

struct RewriteRequest {
  std::string Field{}, Prefix{};
};
constexpr auto JsonFields(const RewriteRequest*) {
  return std::tuple{json::Field{"field", &RewriteRequest::Field},
                    json::Field{"prefix", &RewriteRequest::Prefix}};
}

// A copy of LoggedRequest in JSON form, kept apart from it so that the log's own type needs no
// JSON keys and the Authorization value can be cut down on the way out.
struct LoggedWire {
  std::string Endpoint{}, Method{}, Path{}, Query{};
  std::map<std::string, std::string> Headers{};
  std::string Authorization{};  // the scheme only
  std::string Body{};
  int64_t PacedBytes = 0;
};
constexpr auto JsonFields(const LoggedWire*) {
  using R = LoggedWire;
  return std::tuple{
      json::Field{"endpoint", &R::Endpoint}, json::Field{"method", &R::Method},
      json::Field{"path", &R::Path},         json::Field{"query", &R::Query},
      json::Field{"headers", &R::Headers},   json::Field{"authorization", &R::Authorization},
      json::Field{"body", &R::Body},         json::Field{"pacedBytes", &R::PacedBytes}};
}

// State and Completed are reported separately, so a test can see both the artifact's named state
// and whether its object has been assembled.
struct ArtifactWire {
  std::string ID{}, State{}, MachineID{}, SourceType{}, SourceSessionID{}, SessionID{};
  bool Completed = false;
  int64_t ByteLength = 0;
  std::string SHA256{};  // of the assembled object; empty until completed
};
constexpr auto JsonFields(const ArtifactWire*) {
  using A = ArtifactWire;
  return std::tuple{json::Field{"id", &A::ID},
                    json::Field{"state", &A::State},
                    json::Field{"machineId", &A::MachineID},
                    json::Field{"sourceType", &A::SourceType},
                    json::Field{"sourceSessionId", &A::SourceSessionID},
                    json::Field{"sessionId", &A::SessionID},
                    json::Field{"completed", &A::Completed},
                    json::Field{"byteLength", &A::ByteLength},
                    json::Field{"sha256", &A::SHA256}};
}

// Turns a request into a fault, or into nullopt when the kind is unknown or its numbers are out of
// range. A known kind with a bad number matches no later line either: "status" with Status 700
// fails the first test, falls through the others and ends at nullopt, which the caller answers
// with 400.
std::optional<Fault> FaultOf(const FaultRequest& r) {
  // The range check comes before the cast to int, so the narrowing cannot change the value.
  if (r.Kind == "status" && r.Status >= 100 && r.Status <= 599)
    return Fault::Status(static_cast<int>(r.Status), r.Code, r.Retryable);
  if (r.Kind == "drop") return Fault::Drop();
  // The wire carries milliseconds, and base::Duration is reached by multiplying with the unit:
  // stallMs 250 becomes 250 * kMillisecond.
  if (r.Kind == "stall") return Fault::Stall(r.StallMs * base::kMillisecond);
  if (r.Kind == "expired") return Fault::Expired();
  if (r.Kind == "quota") return Fault::QuotaExceeded();
  if (r.Kind == "machine_revoked") return Fault::MachineRevoked();
  if (r.Kind == "drop_after") return Fault::DropAfter(r.Bytes);
  if (r.Kind == "stall_after") return Fault::StallAfter(r.Bytes, r.StallMs * base::kMillisecond);
  if (r.Kind == "more_follows") return Fault::MoreFollows();
  // A rate of 0 or less is refused here, although Fault::Throttle would raise it to 1; a test that
  // forgets the rate gets a 400 instead of a reply trickling at one byte a second.
  if (r.Kind == "throttle" && r.Rate > 0) return Fault::Throttle(r.Rate);
  if (r.Kind == "range_elsewhere") return Fault::RangeElsewhere();
  if (r.Kind == "range_of_newer") return Fault::RangeOfNewer();
  return std::nullopt;
}

// Each control reply with a body goes through here; the successful routes without one set status
// 204 themselves.
template <typename T>
void Send(httplib::Response& res, int status, const T& value) {
  res.status = status;
  // If marshalling fails, the body falls back to an empty JSON object, so the client still gets
  // parseable JSON, with the status left as chosen by the caller.
  res.set_content(json::Marshal(value).value_or("{}"), "application/json");
}

// Uses the same wire::ErrorBody type for each refusal, with just the message filled in.
void Refuse(httplib::Response& res, int status, std::string_view message) {
  Send(res, status, wire::ErrorBody{.Message = std::string(message)});
}

}  // namespace

void CloudStandin::ServeControl(const httplib::Request& req, httplib::Response& res) {
  if (req.method == "GET" && req.path == "/_standin/requests") {
    std::vector<LoggedWire> out;
    for (const LoggedRequest& r : Requests()) {
      LoggedWire w{.Endpoint = r.endpoint,
                   .Method = r.method,
                   .Path = r.path,
                   .Query = r.query,
                   .Authorization = AuthorizationScheme(r),
                   .Body = r.body,
                   .PacedBytes = r.paced_bytes};
      // emplace does not overwrite, so if a header name occurs twice the first value met is the
      // one reported.
      for (const auto& [k, v] : r.headers) w.Headers.emplace(k, v);
      out.push_back(std::move(w));
    }
    return Send(res, 200, out);
  }
  if (req.method == "GET" && req.path == "/_standin/artifacts") {
    std::vector<ArtifactWire> out;
    {
      // mu_ guards the artifact map while it is walked. The inner block ends before Send, so the
      // lock is released before the list is marshalled, which works because `out` holds copies.
      std::lock_guard<std::mutex> lock(mu_);
      for (const auto& [id, a] : state_->artifacts) {
        // A reference into the map, valid just while the lock is held; the strings are copied into
        // the ArtifactWire below.
        const wire::Identity& who = a.Manifest.Identity;
        // The digest depends on Completed, so an artifact still waiting for its upload shows an
        // empty sha256 and not the digest of an empty object. The byte length is the size of
        // whatever Object holds at this moment.
        out.push_back(
            ArtifactWire{.ID = a.ID,
                         .State = a.State,
                         .MachineID = who.MachineID,
                         .SourceType = who.SourceType,
                         .SourceSessionID = who.SourceSessionID,
                         .SessionID = who.SessionID,
                         .Completed = a.Completed,
                         .ByteLength = static_cast<int64_t>(a.Object.size()),
                         .SHA256 = a.Completed ? base::HexEncode(base::Sha256(a.Object)) : ""});
      }
    }
    return Send(res, 200, out);
  }
  // Has to stand after the GET routes. Another method on a known path, such as PUT on
  // /_standin/tokens, gets the same 404 as an unknown path.
  if (req.method != "POST") return Refuse(res, 404, "no such control route");

  if (req.path == "/_standin/tokens") {
    TokenRequest t;
    if (!json::Unmarshal(req.body, t)) return Refuse(res, 400, "bad token request");
    std::string account = t.Account.empty() ? std::string(kDefaultAccount) : t.Account;
    // The lifetime is converted from whole seconds: 90 is passed as 90 * kSecond.
    return Send(res, 200,
                TokenReply{IssueToken(account, t.MachineID, t.LifetimeSeconds * base::kSecond)});
  }
  if (req.path == "/_standin/approve") {
    ApproveRequest a;
    if (!json::Unmarshal(req.body, a)) return Refuse(res, 400, "bad approval");
    std::string account = a.Account.empty() ? std::string(kDefaultAccount) : a.Account;
    // The codes are gathered in a local vector before the first approval, so the loop does not
    // depend on the set of pending logins, which approvals may change. With nothing pending the
    // vector is empty and the answer is still 204.
    std::vector<std::string> codes =
        a.UserCode.empty() ? PendingUserCodes() : std::vector{a.UserCode};
    // Stops at the first code that cannot be approved and keeps what was done before. With codes
    // A, B and C, if B fails, A stays approved, C is not tried and the reply is 404 with B's
    // error.
    for (const std::string& code : codes)
      if (auto st = ApproveDevice(code, account); !st)
        return Refuse(res, 404, st.error().message());
    res.status = 204;
    return;
  }
  if (req.path == "/_standin/faults") {
    FaultRequest f;
    if (!json::Unmarshal(req.body, f)) return Refuse(res, 400, "bad fault");
    std::optional<Fault> fault = FaultOf(f);
    // Both conditions share one message. The endpoint is checked here because FaultOf looks at the
    // kind and its numbers alone.
    if (!fault || f.Endpoint.empty()) return Refuse(res, 400, "unknown fault kind or no endpoint");
    InjectFault(f.Endpoint, *fault, static_cast<int>(f.Times));
    res.status = 204;
    return;
  }
  if (req.path == "/_standin/redaction-rules") {
    RuleRequest r;
    // An empty needle is contained in any text, so such a rule would make record sync refuse
    // everything. An empty rule id is accepted.
    if (!json::Unmarshal(req.body, r) || r.Needle.empty())
      return Refuse(res, 400, "bad redaction rule");
    AddRedactionRule(RedactionRule{.needle = r.Needle, .rule_id = r.RuleID});
    res.status = 204;
    return;
  }
  if (req.path == "/_standin/generated-sessions") {
    GeneratedRequest g;
    if (!json::Unmarshal(req.body, g) || g.ID.empty() || g.Messages < 0 || g.MessageBytes < 0)
      return Refuse(res, 400, "bad generated session");
    AddGeneratedSession(GeneratedSession{.id = g.ID,
                                         .messages = g.Messages,
                                         .message_bytes = g.MessageBytes,
                                         .page_messages = g.PageMessages});
    res.status = 204;
    return;
  }
  if (req.path == "/_standin/manifest-rewrites") {
    RewriteRequest r;
    // The field must be named, but the prefix may be empty.
    if (!json::Unmarshal(req.body, r) || r.Field.empty())
      return Refuse(res, 400, "bad manifest rewrite");
    AddManifestRewrite(ManifestRewrite{.field = r.Field, .prefix = r.Prefix});
    res.status = 204;
    return;
  }
  // Reached by a POST whose path matched none of the routes above.
  Refuse(res, 404, "no such control route");
}

}  // namespace strovia::fakes
