// The redaction findings of a session whose rows a write replaces: each
// belongs to the secret it names (its session, its rule and its value),
// not to the rows it was found in, so that the user's word on it outlives a
// rebuild of the rows (a reprocess, a second copy merged in). Read with
// their values before the rows go, and written again where the new rows
// hold the same value.
#include <fmt/format.h>

#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "core/base/encoding.h"
#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/store/tables/internal.h"

namespace strovia::sqlite::internal {

namespace {

constexpr char kSessionFindings[] =
    "SELECT id, chunk_id, rule_id, severity, span_start, span_end, status, created_at, metadata "
    "FROM redaction_findings WHERE session_id = ? ORDER BY id";
constexpr char kSessionFields[] = "SELECT title, source_session_id FROM sessions WHERE id = ?";
constexpr char kMessageFields[] =
    "SELECT id, role, text FROM messages WHERE session_id = ? AND id = ?";

std::string Field(const schema::StringMap& metadata, const std::string& key) {
  auto it = metadata.find(key);
  return it == metadata.end() ? std::string() : std::string(base::TrimSpace(it->second));
}

// The text a finding's field names, on a message or on the session.
std::string_view FieldText(std::string_view field, const schema::Message* m, std::string_view title,
                           std::string_view source_session_id) {
  if (field == "message_id") return m != nullptr ? std::string_view(m->ID) : "";
  if (field == "message_role") return m != nullptr ? std::string_view(m->Role) : "";
  if (field == "title") {
    return base::TrimSpace(title).empty() ? source_session_id : title;
  }
  if (field == "source_session_id") return source_session_id;
  return m != nullptr ? std::string_view(m->Text) : "";
}

bool OnMessage(std::string_view field) { return field != "title" && field != "source_session_id"; }

// The id of a finding of a message at `seq` that was named at `was`:
// "<session>:redaction:[share:]<seq>:...", the place in it replaced.
std::string Renumbered(const std::string& id, std::string_view session_id, int64_t was,
                       int64_t seq) {
  const std::string head = std::string(session_id) + ":redaction:";
  if (!id.starts_with(head)) return id;
  size_t at = head.size();
  if (std::string_view(id).substr(at).starts_with("share:")) at += 6;
  const std::string old_place = fmt::format("{:04d}:", was);
  if (std::string_view(id).substr(at, old_place.size()) != old_place) return id;
  return id.substr(0, at) + fmt::format("{:04d}:", seq) + id.substr(at + old_place.size());
}

}  // namespace

base::Result<std::vector<KeptFinding>> ReadKeptFindings(Conn& conn, std::string_view session_id) {
  std::vector<KeptFinding> out;
  std::vector<std::pair<schema::RedactionFinding, std::string>> found;  // with the field
  {
    auto st = TRY(conn.Prepare(kSessionFindings, "read findings to keep"));
    st->BindText(1, session_id);
    for (;;) {
      auto row = st->Step();
      if (!row) return base::Fail(base::Wrap(row.error(), "read findings to keep"));
      if (!*row) break;
      schema::RedactionFinding f;
      f.ID = st->ColumnText(0);
      f.SessionID = std::string(session_id);
      f.ChunkID = st->ColumnText(1);
      f.RuleID = st->ColumnText(2);
      f.Severity = st->ColumnText(3);
      f.Span = schema::TextSpan{st->ColumnInt64(4), st->ColumnInt64(5)};
      f.Status = st->ColumnText(6);
      f.CreatedAt = DecodeTime(st->ColumnText(7));
      f.Metadata = DecodeStringMap(st->ColumnText(8));
      std::string field = Field(f.Metadata, "field");
      if (field.empty()) field = "message_text";
      found.emplace_back(std::move(f), std::move(field));
    }
  }
  if (found.empty()) return out;
  std::string title, source_session_id;
  {
    auto st = TRY(conn.Prepare(kSessionFields, "read findings to keep"));
    st->BindText(1, session_id);
    auto row = st->Step();
    if (!row) return base::Fail(base::Wrap(row.error(), "read findings to keep"));
    if (*row) {
      title = st->ColumnText(0);
      source_session_id = st->ColumnText(1);
    }
  }
  auto message = TRY(conn.Prepare(kMessageFields, "read findings to keep"));
  for (auto& [f, field] : found) {
    std::optional<schema::Message> m;
    if (OnMessage(field)) {
      const std::string id = Field(f.Metadata, "message_id");
      if (id.empty()) continue;
      message->Reset();
      message->BindText(1, session_id).BindText(2, id);
      auto row = message->Step();
      if (!row) return base::Fail(base::Wrap(row.error(), "read findings to keep"));
      if (!*row) continue;
      m.emplace();
      m->ID = message->ColumnText(0);
      m->Role = message->ColumnText(1);
      m->Text = message->ColumnText(2);
    }
    const std::string_view text = FieldText(field, m ? &*m : nullptr, title, source_session_id);
    const schema::TextSpan span = f.Span;
    if (span.Start < 0 || span.Start >= span.End || span.End > static_cast<int64_t>(text.size()))
      continue;
    std::string value(
        text.substr(static_cast<size_t>(span.Start), static_cast<size_t>(span.End - span.Start)));
    // A finding whose value is no longer where it says (a purge replaced
    // it) names no secret the rows can be searched for.
    const std::string hash = Field(f.Metadata, "value_hash");
    if (!hash.empty() && base::HexEncode(base::Sha256(value)) != hash) continue;
    out.push_back(KeptFinding{std::move(f), std::move(field), std::move(value)});
  }
  message->Reset();
  return out;
}

base::Status PlaceKeptFindings(Store& store, Conn& conn, const SessionImport& in,
                               std::vector<KeptFinding> kept) {
  if (kept.empty()) return base::Ok();
  const schema::Session& session = in.Session;
  std::unordered_map<std::string_view, const schema::Message*> by_id;
  for (const schema::Message& m : in.Messages) by_id.emplace(m.ID, &m);
  std::vector<const schema::Message*> in_order;
  for (const schema::Message& m : in.Messages) in_order.push_back(&m);
  std::stable_sort(
      in_order.begin(), in_order.end(),
      [](const schema::Message* a, const schema::Message* b) { return a->Seq < b->Seq; });
  std::set<std::string> taken;
  for (const schema::RedactionFinding& f : in.RedactionFindings) taken.insert(f.ID);

  // Where the value stands now: at the same place, else first in the same
  // field, else first in that field of any message.
  auto find = [](std::string_view text, const std::string& value,
                 int64_t start) -> std::optional<int64_t> {
    const size_t at = static_cast<size_t>(std::max<int64_t>(start, 0));
    if (at + value.size() <= text.size() && text.substr(at, value.size()) == value) return start;
    const size_t pos = text.find(value);
    if (pos == std::string_view::npos) return std::nullopt;
    return static_cast<int64_t>(pos);
  };
  std::map<std::string, std::string> renamed;
  std::vector<schema::RedactionFinding> out;
  for (KeptFinding& k : kept) {
    schema::RedactionFinding& f = k.Finding;
    std::optional<int64_t> at;
    const schema::Message* holder = nullptr;
    if (OnMessage(k.Field)) {
      auto it = by_id.find(Field(f.Metadata, "message_id"));
      if (it != by_id.end()) {
        at = find(FieldText(k.Field, it->second, "", ""), k.Value, f.Span.Start);
        if (at) holder = it->second;
      }
      for (size_t i = 0; !at && i < in_order.size(); ++i) {
        at = find(FieldText(k.Field, in_order[i], "", ""), k.Value, -1);
        if (at) holder = in_order[i];
      }
    } else {
      at = find(FieldText(k.Field, nullptr, session.Title, session.SourceSessionID), k.Value,
                f.Span.Start);
    }
    if (!at) continue;  // the secret is gone from the session's rows
    const int64_t length = f.Span.End - f.Span.Start;
    f.Span = schema::TextSpan{*at, *at + length};
    if (holder != nullptr) {
      const std::optional<int64_t> was = base::ParseInt(Field(f.Metadata, "message_seq"));
      if (was && *was != holder->Seq) {
        const std::string id = Renumbered(f.ID, session.ID, *was, holder->Seq);
        if (id != f.ID) renamed[f.ID] = id;
        f.ID = id;
        // Cut again, its message's chunks are others.
        f.ChunkID.clear();
      }
      f.Metadata["message_id"] = holder->ID;
      f.Metadata["message_seq"] = std::to_string(holder->Seq);
    }
    if (!taken.insert(f.ID).second) continue;
    out.push_back(std::move(f));
  }
  for (schema::RedactionFinding& f : out) {
    auto it = f.Metadata.find("repeats");
    if (it == f.Metadata.end()) continue;
    if (auto to = renamed.find(it->second); to != renamed.end()) it->second = to->second;
  }
  return UpsertFindingsTx(store, conn, out);
}

}  // namespace strovia::sqlite::internal
