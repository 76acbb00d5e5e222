// Record sync: batches of normalized session records, and the snapshot of
// one session's records.
//
// Each (account, client id) is one stream with a server watermark, empty
// until its first batch is accepted. A batch must name the stream's current
// watermark as its previous one, else 409 with the current one. A batch
// whose text holds a redaction rule's needle is refused whole with 422 and
// one violation per record and rule. An accepted batch (202) replaces the
// records it carries by id and moves the watermark on; the same idempotency
// key answers the same acceptance again without applying anything.
#include <algorithm>
#include <string>
#include <vector>

#include "core/base/text.h"
#include "tests/fakes/service.h"

namespace strovia::fakes::internal {

namespace {

struct BatchRequest {
  std::string ClientID{}, SourceType{}, SourceWatermark{}, PreviousServerWatermark{},
      IdempotencyKey{};
  std::vector<json::Node> Sessions{}, Messages{}, Chunks{}, RedactionFindings{};
};
constexpr auto JsonFields(const BatchRequest*) {
  using R = BatchRequest;
  return std::tuple{json::Field{"clientId", &R::ClientID},
                    json::Field{"sourceType", &R::SourceType},
                    json::Field{"sourceWatermark", &R::SourceWatermark},
                    json::Field{"previousServerWatermark", &R::PreviousServerWatermark},
                    json::Field{"idempotencyKey", &R::IdempotencyKey},
                    json::Field{"sessions", &R::Sessions},
                    json::Field{"messages", &R::Messages},
                    json::Field{"chunks", &R::Chunks},
                    json::Field{"redactionFindings", &R::RedactionFindings}};
}

struct Accepted {
  bool Accepted = true;
  std::string ServerWatermark{};
  int64_t AppliedCount = 0;
};
constexpr auto JsonFields(const Accepted*) {
  return std::tuple{json::Field{"accepted", &Accepted::Accepted},
                    json::Field{"serverWatermark", &Accepted::ServerWatermark},
                    json::Field{"appliedCount", &Accepted::AppliedCount}};
}

struct Conflict {
  std::string ServerWatermark{};
};
constexpr auto JsonFields(const Conflict*) {
  return std::tuple{json::Field{"serverWatermark", &Conflict::ServerWatermark}};
}

struct Violation {
  std::string RecordID{}, RuleID{}, Action{};
};
constexpr auto JsonFields(const Violation*) {
  return std::tuple{json::Field{"recordId", &Violation::RecordID},
                    json::Field{"ruleId", &Violation::RuleID},
                    json::Field{"action", &Violation::Action}};
}

struct Violations {
  std::vector<Violation> List{};
};
constexpr auto JsonFields(const Violations*) {
  return std::tuple{json::Field{"violations", &Violations::List}};
}

struct Snapshot {
  std::string ServerWatermark{};
  std::vector<json::Node> Sessions{}, Messages{}, Chunks{}, RedactionFindings{};
  bool HasMore = false;
};
constexpr auto JsonFields(const Snapshot*) {
  using R = Snapshot;
  return std::tuple{json::Field{"serverWatermark", &R::ServerWatermark},
                    json::Field{"sessions", &R::Sessions},
                    json::Field{"messages", &R::Messages},
                    json::Field{"chunks", &R::Chunks},
                    json::Field{"redactionFindings", &R::RedactionFindings},
                    json::Field{"hasMore", &R::HasMore}};
}

// The text fields a secret could hide in.
constexpr std::string_view kScanned[] = {"title", "text", "projectPath", "repoRemote", "branch"};

void Scan(const std::vector<RedactionRule>& rules, const std::vector<json::Node>& records,
          std::vector<Violation>& found) {
  for (const json::Node& r : records)
    for (const RedactionRule& rule : rules)
      for (std::string_view key : kScanned)
        if (!rule.needle.empty() && base::Contains(TextOf(r, key), rule.needle)) {
          found.push_back(
              Violation{.RecordID = TextOf(r, "id"), .RuleID = rule.rule_id, .Action = "reject"});
          break;
        }
}

void Batch(Call& call) {
  BatchRequest req;
  if (!DecodeBody(call, req)) return;
  const std::string& account = call.caller.account;
  std::string key(base::TrimSpace(call.req.Header("Idempotency-Key")));
  if (key.empty()) key = req.IdempotencyKey;
  if (auto seen = call.state.batch_replies.find({account, key});
      !key.empty() && seen != call.state.batch_replies.end()) {
    call.reply.status = 202;
    call.reply.body = seen->second;
    return;
  }

  auto& stored = call.state.records[account];
  std::set<std::string> sessions;
  for (const json::Node& s : req.Sessions) {
    if (TextOf(s, "id").empty())
      return ReplyError(call.reply, 400, "invalid_request", "a session has no id");
    sessions.insert(TextOf(s, "id"));
  }
  for (const auto* list : {&req.Messages, &req.Chunks, &req.RedactionFindings})
    for (const json::Node& r : *list) {
      std::string session = TextOf(r, "sessionId");
      if (TextOf(r, "id").empty() || (!sessions.contains(session) && !stored.contains(session)))
        return ReplyError(call.reply, 400, "invalid_request",
                          "a record has no id or belongs to no session");
    }

  RecordStream& stream = call.state.streams[{account, req.ClientID}];
  if (req.PreviousServerWatermark != stream.Watermark) {
    call.reply.status = 409;
    call.reply.body = json::Marshal(Conflict{stream.Watermark}).value_or("{}");
    return;
  }
  std::vector<Violation> found;
  for (const auto* list : {&req.Sessions, &req.Messages, &req.Chunks})
    Scan(call.state.redaction_rules, *list, found);
  if (!found.empty()) return ReplyJSON(call.reply, 422, Violations{std::move(found)});

  for (json::Node& s : req.Sessions) {
    RecordSession& r = stored[TextOf(s, "id")];
    r.ClientID = req.ClientID;
    r.Session = std::move(s);
  }
  for (json::Node& m : req.Messages)
    stored[TextOf(m, "sessionId")].Messages[TextOf(m, "id")] = std::move(m);
  for (json::Node& c : req.Chunks)
    stored[TextOf(c, "sessionId")].Chunks[TextOf(c, "id")] = std::move(c);
  for (json::Node& f : req.RedactionFindings)
    stored[TextOf(f, "sessionId")].Findings[TextOf(f, "id")] = std::move(f);

  ++stream.Accepted;
  stream.Watermark = NextID(call.state, "wm_");
  Accepted accepted{
      .ServerWatermark = stream.Watermark,
      .AppliedCount = static_cast<int64_t>(req.Sessions.size() + req.Messages.size() +
                                           req.Chunks.size() + req.RedactionFindings.size())};
  ReplyJSON(call.reply, 202, accepted);
  if (!key.empty()) call.state.batch_replies[{account, key}] = call.reply.body;
}

std::vector<json::Node> Values(const std::map<std::string, json::Node>& records) {
  std::vector<json::Node> out;
  for (const auto& [id, r] : records) out.push_back(r);
  return out;
}

// Pages after the first are asked for with "after" set to the previous
// page's watermark: the stream's watermark, "~p" and the next page's number.
// The last page carries the stream's watermark itself. 0 for the first page;
// -1 for a cursor that names no page of this watermark.
int64_t PageAfter(const std::string& after, const std::string& watermark) {
  if (after.empty()) return 0;
  const std::string prefix = watermark + "~p";
  if (!after.starts_with(prefix)) return -1;
  return base::ParseInt(std::string_view(after).substr(prefix.size())).value_or(-1);
}

std::string PageWatermark(const std::string& watermark, int64_t next_page, bool more) {
  return more ? watermark + "~p" + std::to_string(next_page) : watermark;
}

// A snapshot reply as object storage serves a file: with an entity tag, and
// a Range ("bytes=N-" or "bytes=N-M") answered 206 with the rest of the same
// reply when the request's If-Range is absent or names that tag; otherwise
// the whole reply. So a client whose transfer broke may ask for the rest.
// A range fault answers otherwise: a part from elsewhere, or a part of a
// newer reply (a generated session's filler upper-cased, the tag another)
// whatever If-Range.
void ServeRanged(Call& call, std::string etag) {
  const std::string range = call.req.Header("Range");
  const bool newer = call.range_of_newer && call.reply.status == 200 && !range.empty();
  if (newer) {
    const std::string_view old_words = "quick brown fox", new_words = "QUICK BROWN FOX";
    for (size_t at = call.reply.body.find(old_words); at != std::string::npos;
         at = call.reply.body.find(old_words, at + new_words.size()))
      call.reply.body.replace(at, old_words.size(), new_words);
    etag.insert(etag.size() - 1, "-newer");
  }
  call.reply.headers.emplace_back("ETag", etag);
  if (call.reply.status != 200 || range.empty()) return;
  if (!newer && call.req.HasHeader("If-Range") && call.req.Header("If-Range") != etag) return;
  const int64_t size = static_cast<int64_t>(call.reply.body.size());
  int64_t first = 0, last = 0;
  if (!ParseRange(range, size, first, last)) return;
  if (call.range_elsewhere) first = std::max<int64_t>(0, first - 1000);
  if (first >= size) {
    call.reply.status = 416;
    call.reply.body.clear();
    call.reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return;
  }
  call.reply.status = 206;
  call.reply.body = call.reply.body.substr(first, last - first + 1);
  call.reply.headers.emplace_back(
      "Content-Range",
      "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
}

// A generated session's page, written out by hand: its text is plain, and a
// page may be large.
void GeneratedSnapshot(Call& call, const GeneratedSession& g) {
  const std::string watermark = "wm_generated_" + g.id;
  const int64_t page = PageAfter(call.req.Query("after"), watermark);
  const int64_t pages = std::max<int64_t>(1, (g.messages + g.page_messages - 1) / g.page_messages);
  if (page < 0 || page >= pages)
    return ReplyError(call.reply, 400, "invalid_request", "unknown page");
  const bool more = page + 1 < pages;
  std::string filler;
  while (static_cast<int64_t>(filler.size()) < g.message_bytes)
    filler += "the quick brown fox jumps over the lazy dog ";
  filler.resize(static_cast<size_t>(g.message_bytes));
  std::string& body = call.reply.body;
  body = R"({"serverWatermark":")" + PageWatermark(watermark, page + 1, more) + R"(","sessions":[)";
  if (page == 0) {
    body +=
        R"({"id":")" + g.id + R"(","sourceType":"codex","sourceSessionId":")" + g.id +
        R"(","machineId":"machine_generated","title":"generated session","status":"active",)"
        R"("startedAt":"2026-03-01T09:00:00Z","updatedAt":"2026-03-01T10:00:00Z","messageCount":)" +
        std::to_string(g.messages) + R"(,"eventCount":0,"contentHash":"generated"})";
  }
  body += R"(],"messages":[)";
  const int64_t first = page * g.page_messages,
                last = std::min(g.messages, first + g.page_messages);
  for (int64_t seq = first; seq < last; ++seq) {
    if (seq > first) body += ',';
    body += R"({"id":")" + g.id + ":m" + std::to_string(seq) + R"(","sessionId":")" + g.id +
            R"(","seq":)" + std::to_string(seq) + R"(,"role":")" +
            (seq % 2 == 0 ? "user" : "assistant") + R"(","text":")" + filler +
            R"(","createdAt":"2026-03-01T09:00:00Z"})";
  }
  body += R"(],"chunks":[],"hasMore":)" + std::string(more ? "true" : "false") + "}";
  call.reply.status = 200;
  // Made up the same way every time: its parameters name it.
  ServeRanged(call, "\"gen-" + g.id + "-" + std::to_string(g.messages) + "-" +
                        std::to_string(g.message_bytes) + "-" + std::to_string(page) + "\"");
}

void SessionSnapshot(Call& call) {
  if (auto g = call.state.generated_sessions.find(call.req.params[0]);
      g != call.state.generated_sessions.end())
    return GeneratedSnapshot(call, g->second);
  auto& stored = call.state.records[call.caller.account];
  auto it = stored.find(call.req.params[0]);
  if (it == stored.end() || it->second.Session.kind() != json::Kind::kObject)
    return ReplyError(call.reply, 404, "not_found", "no such session");
  const RecordSession& r = it->second;
  const std::string watermark = call.state.streams[{call.caller.account, r.ClientID}].Watermark;
  Snapshot snap{.ServerWatermark = watermark,
                .Sessions = {r.Session},
                .Messages = Values(r.Messages),
                .Chunks = Values(r.Chunks),
                .RedactionFindings = Values(r.Findings)};
  std::stable_sort(snap.Messages.begin(), snap.Messages.end(),
                   [](const json::Node& a, const json::Node& b) {
                     const json::Node* x = a.Find("seq");
                     const json::Node* y = b.Find("seq");
                     return (x ? x->AsInt64().value_or(0) : 0) < (y ? y->AsInt64().value_or(0) : 0);
                   });
  // Paged: the session record, chunks and findings come with the first page,
  // the messages a page at a time.
  const int64_t per_page = call.options.snapshot_page_messages;
  if (per_page > 0) {
    const int64_t page = PageAfter(call.req.Query("after"), watermark);
    const int64_t total = static_cast<int64_t>(snap.Messages.size());
    const int64_t pages = std::max<int64_t>(1, (total + per_page - 1) / per_page);
    if (page < 0 || page >= pages)
      return ReplyError(call.reply, 400, "invalid_request", "unknown page");
    const int64_t first = page * per_page, last = std::min(total, first + per_page);
    snap.Messages =
        std::vector<json::Node>(snap.Messages.begin() + first, snap.Messages.begin() + last);
    if (page > 0) {
      snap.Sessions.clear();
      snap.Chunks.clear();
      snap.RedactionFindings.clear();
    }
    snap.HasMore = page + 1 < pages;
    snap.ServerWatermark = PageWatermark(watermark, page + 1, snap.HasMore);
  }
  ReplyJSON(call.reply, 200, snap);
  ServeRanged(call, "\"" + Sha256Hex(call.reply.body).substr(0, 32) + "\"");
}

}  // namespace

void AddRecordRoutes(std::vector<Route>& routes) {
  routes.push_back({"POST", "/v1/sync/batches", endpoints::kRecordBatches, Auth::kBearer, Batch});
  routes.push_back(
      {"GET", "/v1/sync/sessions/{}", endpoints::kRecordSnapshot, Auth::kBearer, SessionSnapshot});
}

}  // namespace strovia::fakes::internal
