/*
 * Answers session searches and session reads from the cloud API by translating between the tool's
 * arguments and results and the API's JSON. Both calls check their required argument, build a
 * request and hand it to Do, which uses Send for the exchange and then decodes the reply into one
 * of the local structs. One shared policy decides which endpoints are allowed, how long to wait,
 * how much to read and how each status or fault becomes an error. The decoded structs are scratch
 * data, so their larger strings are moved into the results.
 */
#include "cli/internal/mcp/cloud.h"

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "cli/internal/mcp/arguments.h"
#include "core/base/json/record.h"
#include "core/base/time.h"
#include "core/cloudcall/cloudcall.h"

namespace strovia::mcp {

const base::Error ErrCloudLoginRequired =
    base::NewSentinel("cloud MCP mode requires a login: run strovia login");

namespace {

constexpr base::Duration kDefaultCloudTimeout = 30 * base::kSecond;

struct cloudSearchRequest {
  int64_t Limit = 0;
  std::string Query{};
};
// Members are written in the order listed here, so the body reads {"limit":10,"query":"deploy"};
// the tests compare it as exact text.
constexpr auto JsonFields(const cloudSearchRequest*) {
  return std::tuple{json::Field{"limit", &cloudSearchRequest::Limit},
                    json::Field{"query", &cloudSearchRequest::Query}};
}

// A key missing from the reply leaves its default and an unknown key is ignored, but a value of
// the wrong type, such as 1.5 for msgStart, fails the whole reply.
struct cloudSearchHit {
  std::string SessionID{};
  std::string ChunkID{};
  int64_t MsgStart = 0;
  int64_t MsgEnd = 0;
  std::string Snippet{};
  double Score = 0;
  int64_t LexicalRank = 0;
  int64_t DenseRank = 0;
};
constexpr auto JsonFields(const cloudSearchHit*) {
  return std::tuple{json::Field{"sessionId", &cloudSearchHit::SessionID},
                    json::Field{"chunkId", &cloudSearchHit::ChunkID},
                    json::Field{"msgStart", &cloudSearchHit::MsgStart},
                    json::Field{"msgEnd", &cloudSearchHit::MsgEnd},
                    json::Field{"snippet", &cloudSearchHit::Snippet},
                    json::Field{"score", &cloudSearchHit::Score},
                    json::Field{"lexicalRank", &cloudSearchHit::LexicalRank},
                    json::Field{"denseRank", &cloudSearchHit::DenseRank}};
}

// A missing or null "hits" leaves the list empty and is not an error.
struct cloudSearchResponse {
  std::string QueryKind{};
  std::vector<cloudSearchHit> Hits{};
};
constexpr auto JsonFields(const cloudSearchResponse*) {
  return std::tuple{json::Field{"queryKind", &cloudSearchResponse::QueryKind},
                    json::Field{"hits", &cloudSearchResponse::Hits}};
}

struct cloudSession {
  std::string ID{};
  std::string SourceType{};
  std::string Title{};
};
constexpr auto JsonFields(const cloudSession*) {
  return std::tuple{json::Field{"id", &cloudSession::ID},
                    json::Field{"sourceType", &cloudSession::SourceType},
                    json::Field{"title", &cloudSession::Title}};
}

struct cloudMessage {
  std::string ID{};
  int64_t Seq = 0;
  std::string Role{};
  std::string Text{};
};
constexpr auto JsonFields(const cloudMessage*) {
  return std::tuple{json::Field{"id", &cloudMessage::ID}, json::Field{"seq", &cloudMessage::Seq},
                    json::Field{"role", &cloudMessage::Role},
                    json::Field{"text", &cloudMessage::Text}};
}

struct cloudSessionDetail {
  cloudSession Session{};
  std::vector<cloudMessage> Messages{};
};
constexpr auto JsonFields(const cloudSessionDetail*) {
  return std::tuple{json::Field{"session", &cloudSessionDetail::Session},
                    json::Field{"messages", &cloudSessionDetail::Messages}};
}

// "/", "?", "#" and "%" are not in the kept set, so an id holding them cannot start a new segment,
// a query or a fragment, nor pass for an escape already made.
bool KeptInPathSegment(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // The view ends before the literal's terminating zero, so a zero byte is not found and is
  // escaped as %00.
  return std::string_view("-._~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

namespace internal {

std::string EscapePathSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // libcurl removes "." and ".." segments from a URL's path, which would send
  // the request to another resource of the API.
  bool only_dots = !segment.empty() && segment.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  out.reserve(segment.size());
  // Bytes are taken as unsigned: with a signed char, values from 0x80 up would be negative and the
  // shift below would index outside kHex.
  for (unsigned char c : segment) {
    if (KeptInPathSegment(c) && !(only_dots && c == '.')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High half first: "/" is 0x2F and becomes "%2F".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace internal

namespace {

// The token is sent on every request, and only to https or to plain http on
// this machine; the reply is read up to 32 MiB.
const cloudcall::Policy& CloudPolicy() {
  // Built once, on first use. Initialising a local static is thread-safe, which concurrent calls
  // on a backend rely on.
  static const cloudcall::Policy policy{
      .Endpoint = cloudcall::EndpointRule::kCloudAPI,
      .Token = cloudcall::TokenRule::kAlways,
      .MaxReplyBytes = kMaxCloudResponseBytes,
      .DefaultTimeout = kDefaultCloudTimeout,
      .Status = [](const cloudcall::Call& call, const http::Response& r) -> base::Status {
        // 200 alone counts as success: 201 and 204 fail too, since the callers need a body in the
        // expected form.
        switch (r.status) {
          case 200:
            return base::Ok();
          case 401:
            return base::Fail(base::Wrap(ErrCloudLoginRequired, "cloud auth failed (status 401)"));
          case 404:
            return base::Fail(base::Errorf("not found: {}", call.Path));
          default:
            return base::Fail(
                base::Errorf("cloud request {} returned status {}", call.Path, r.status));
        }
      },
      .Error = [](const cloudcall::Fault& f) -> base::Error {
        if (f.Kind == cloudcall::Failure::kTransport)
          return base::Wrapf(f.Cause, "cloud request {}", f.Path);
        return f.Cause;
      },
  };
  return policy;
}

}  // namespace

// The part of Do that does not depend on the result type, kept out of the template.
base::Result<std::string> CloudBackend::Send(const base::Context& ctx, std::string_view method,
                                             std::string_view path,
                                             const std::optional<std::string>& body) const {
  cloudcall::Call call{.Method = std::string(method), .Path = std::string(path)};
  // No body differs from an empty one: with nullopt the call's Body is left unset, and a GET goes
  // out without a Content-Type.
  if (body) call.Body = cloudcall::Text(*body);
  http::Response resp = TRY(cloudcall::Send(
      ctx, CloudPolicy(), {.Endpoint = Endpoint, .Token = Token, .HTTP = HTTPClient.get()}, call));
  // A member of a local is not moved implicitly; without std::move up to 32 MiB would be copied.
  return std::move(resp.body);
}

base::Result<std::vector<SessionSearchResult>> CloudBackend::searchSessions(
    const base::Context& ctx, const json::Node& arguments) const {
  // A limit that is not usable falls back to 10 as a missing one does; the tests show this for -2.
  cloudSearchRequest request{.Limit = intArg(arguments, "limit", 10),
                             .Query = stringArg(arguments, "query")};
  if (request.Query.empty()) return base::Fail(base::Errorf("query is required"));
  std::string body = TRY(json::Marshal(request));

  cloudSearchResponse found;
  TRY(Do(ctx, "POST", "/v1/search", body, found));

  std::vector<SessionSearchResult> sessions;
  // Maps a session id to its position in `sessions`. Positions stay valid when the vector grows,
  // where pointers or references would not.
  std::unordered_map<std::string, size_t> index;
  for (cloudSearchHit& hit : found.Hits) {
    // The size before the push is the position the new entry will get, so this must run before
    // push_back. For an id already seen, the stored position is kept.
    auto [it, first] = index.try_emplace(hit.SessionID, sessions.size());
    if (first) sessions.push_back(SessionSearchResult{.SessionID = hit.SessionID});
    // Taken after the push, which may have moved the elements.
    SessionSearchResult& session = sessions[it->second];
    session.HitCount++;
    // BestScore starts at 0: scores 0.2 and 0.5 give 0.5, while -0.3 and -0.1 leave 0.
    if (hit.Score > session.BestScore) session.BestScore = hit.Score;
    // SessionID is copied because the citation still needs it; ChunkID and Snippet are not read
    // again and can be moved.
    session.Evidence.push_back(SearchResult{
        .SessionID = hit.SessionID,
        .ChunkID = std::move(hit.ChunkID),
        .MsgStart = hit.MsgStart,
        .MsgEnd = hit.MsgEnd,
        .Snippet = std::move(hit.Snippet),
        .Citation = citation(hit.SessionID, hit.MsgStart, hit.MsgEnd),
    });
  }
  // Sorting makes the positions in `index` stale, so it must come after the last hit is grouped.
  // Sessions with equal scores keep the order of their first hits.
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const SessionSearchResult& a, const SessionSearchResult& b) {
                     return a.BestScore > b.BestScore;
                   });
  return sessions;
}

base::Result<SessionResponse> CloudBackend::getSession(const base::Context& ctx,
                                                       const json::Node& arguments) const {
  std::string id = stringArg(arguments, "id");
  if (id.empty()) return base::Fail(base::Errorf("id is required"));

  cloudSessionDetail detail;
  // The id goes into the path escaped; the response and citations below use the id the cloud sends
  // back.
  TRY(Do(ctx, "GET", "/v1/sessions/" + internal::EscapePathSegment(id), std::nullopt, detail));

  SessionResponse out{
      .SessionID = detail.Session.ID,
      .Title = std::move(detail.Session.Title),
      .Source = std::move(detail.Session.SourceType),
      .Chunks = std::nullopt,
      .Suggestions = {"What was decided?", "What's unfinished?", "Which files changed and why?"},
      .Redacted = true,
  };
  // Chunks is created only in here, so a session without messages is written with null and not
  // with an empty list.
  if (!detail.Messages.empty()) {
    std::vector<SessionChunk>& chunks = out.Chunks.emplace();
    chunks.reserve(detail.Messages.size());
    for (cloudMessage& m : detail.Messages) {
      // A message stands as a chunk of its own without a chunk id, and its range starts and ends
      // at its Seq: 9 in session "s-1" is cited as "s-1:9-9".
      chunks.push_back(SessionChunk{
          .ChunkID = "",
          .MsgStart = m.Seq,
          .MsgEnd = m.Seq,
          .Text = std::move(m.Text),
          .Citation = citation(detail.Session.ID, m.Seq, m.Seq),
      });
    }
  }
  return out;
}

}  // namespace strovia::mcp
