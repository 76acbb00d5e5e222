/*
 * Turns one Pi JSON-lines file into a ParsedSession. ParseFile checks the header record, narrows
 * the entries to the active branch from version 2 on, and takes the title, settings, messages and
 * events from what is left, so an abandoned branch adds nothing to them. Header settings go in
 * first and entry settings over them. Message and event ids are built from the session id and the
 * entry's key, so parsing the same entries again gives the same ids.
 */
#include "core/parsers/pi/pi.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/base/text.h"
#include "core/parsers/path.h"
#include "core/parsers/pi/internal.h"

namespace strovia::parsers::pi {
namespace internal {

// Indexes the ids first, then walks parent links from the last entry to the root. The index covers
// entries off the branch too, so a missing or duplicate id there also fails the file. Both
// containers hold views, so the text behind them must live until the walk ends.
base::Result<std::vector<Entry>> ActiveBranch(const std::vector<Entry>& entries) {
  std::unordered_map<std::string_view, size_t> by_id;
  for (size_t i = 0; i < entries.size(); ++i) {
    std::string_view id = ExtractString(entries[i].value, {"id"});
    if (id.empty()) return base::Fail(base::NewError("missing entry id"));
    if (!by_id.emplace(id, i).second) return base::Fail(base::NewError("duplicate entry id"));
  }
  std::vector<Entry> path;
  // Must come before entries.back(), which is undefined on an empty vector; a file with only a
  // header gets here.
  if (entries.empty()) return path;
  std::unordered_set<std::string_view> visited;
  std::string_view id = ExtractString(entries.back().value, {"id"});
  for (;;) {
    // Without this check a loop of parents would never end: with a under b and b under a, the walk
    // goes b, a, b and fails at the second b.
    if (!visited.insert(id).second) return base::Fail(base::NewError("cycle"));
    auto it = by_id.find(id);
    // The last entry was indexed above, so only a parent's id can be missing.
    if (it == by_id.end()) return base::Fail(base::NewError("missing parent"));
    const Entry& e = entries[it->second];
    path.push_back(e);
    json::Value parent = e.value.Find("parentId");
    // The second spelling counts only when the first is absent; a null parentId ends the walk even
    // beside a parent_id.
    if (!parent.present()) parent = e.value.Find("parent_id");
    if (!parent.present() || parent.IsNull()) break;
    if (!parent.IsString()) return base::Fail(base::NewError("invalid parent"));
    id = base::TrimSpace(parent.String());
    if (id.empty()) break;
  }
  // The walk collects the leaf first. Message numbering and the last-one-wins title and settings
  // need the root first.
  std::reverse(path.begin(), path.end());
  return path;
}

}  // namespace internal

namespace {

using internal::Entry;
using internal::NormalizeToken;

// Pi's session id: blanks of every kind, in runs, become one "_".
std::string SessionID(std::string_view source_session_id) {
  // "Pi Session 01" becomes "pi:pi session 01" here and "pi:pi_session_01" after the join.
  std::string lowered = NormalizeToken(fmt::format("{}:{}", schema::kSourcePi, source_session_id));
  std::vector<std::string> fields;
  for (std::string_view f : base::Fields(lowered)) fields.emplace_back(f);
  return base::Join(fields, "_");
}

// An absent, unreadable or smaller version counts as 1, which keeps the entries in file order.
int64_t FormatVersion(json::Value v) {
  int64_t version = 0;
  if (v.IsNumber()) {
    std::optional<double> d = v.AsDouble();
    if (d) version = base::FloatToInt(*d).value_or(0);
  } else if (v.IsString()) {
    version = base::ParseInt(base::TrimSpace(v.String())).value_or(0);
  }
  return version < 1 ? 1 : version;
}

// The last session_info decides even when its name is not a text: "first" followed by 5 gives an
// empty title.
std::string LatestSessionTitle(const std::vector<Entry>& entries) {
  std::string title;
  for (const Entry& e : entries) {
    if (!base::EqualFold(ExtractString(e.value, {"type"}), "session_info")) continue;
    json::Value name = e.value.Find("name");
    title = name.IsString() ? std::string(base::TrimSpace(name.String())) : "";
  }
  return title;
}

// Replays the entries over the header's values; the last non-empty value of a key wins. Header
// p0/m0, a model change to p1/m1 and an assistant message with p2 and a blank model end as p2/m1.
void ApplyActiveSettings(const std::vector<Entry>& entries, schema::StringMap& m) {
  auto set = [&](std::string_view key, std::string_view value) {
    if (!value.empty()) m[std::string(key)] = value;
  };
  for (const Entry& e : entries) {
    std::string type = NormalizeToken(ExtractString(e.value, {"type"}));
    if (type == "model_change") {
      set("provider", ExtractString(e.value, {"provider"}));
      set("model_id", ExtractString(e.value, {"modelId"}));
    } else if (type == "thinking_level_change") {
      set("thinking_level", ExtractString(e.value, {"thinkingLevel"}));
    } else if (type == "message") {
      json::Value msg = e.value.Find("message");
      if (!msg.IsObject() || NormalizeToken(ExtractString(msg, {"role"})) != "assistant") continue;
      set("provider", ExtractString(msg, {"provider"}));
      set("model_id", ExtractString(msg, {"model"}));
    }
  }
}

}  // namespace

base::Result<ParsedSession> ParseFile(std::string_view path, const ParseOptions& options) {
  JSONLRecords read = TRY(ReadJSONLRecords(path, "pi", 0));
  std::string_view name = parsers::PathBase(path);
  if (read.Records.empty()) return base::Fail(MalformedErrorf("parse pi {}: no records", name));
  json::Value header = read.Records[0].root();
  if (!base::EqualFold(ExtractString(header, {"type"}), "session")) {
    return base::Fail(MalformedErrorf("parse pi {}: missing session header", name));
  }
  std::string source_session_id(ExtractString(header, {"id"}));
  if (source_session_id.empty()) {
    return base::Fail(MalformedErrorf("parse pi {}: missing session id", name));
  }
  const int64_t version = FormatVersion(header.Find("version"));

  std::vector<Entry> entries;
  // Record 0 is the header, so the index is also the position. It is stored before the branch is
  // chosen and stays the file's own.
  for (size_t i = 1; i < read.Records.size(); ++i) {
    entries.push_back({read.Records[i].root(), static_cast<int64_t>(i)});
  }
  if (version >= 2) {
    auto branch = internal::ActiveBranch(entries);
    if (!branch) return base::Fail(MalformedErrorf("parse pi {}: invalid session tree", name));
    entries = std::move(*branch);
  }

  ParsedSession out;
  out.RawPath = std::string(path);
  out.ParserVersion = kParserVersion;
  out.ParseOffset = read.Offset;
  out.PartialTail = read.PartialTail;

  const std::string session_id = SessionID(source_session_id);
  schema::Session& s = out.Session;
  s.ID = session_id;
  s.SourceSessionID = source_session_id;
  s.SourceType = schema::kSourcePi;
  s.Status = schema::kStatusActive;
  s.AccountHint = options.AccountHint;
  s.MachineID = options.MachineID;
  std::string_view cwd = ExtractString(header, {"cwd"});
  s.ProjectPath = cwd.empty() ? options.ProjectPath : std::string(cwd);
  s.RepoRemote = options.RepoRemote;
  s.Branch = options.Branch;
  s.Title = LatestSessionTitle(entries);
  // Both ends start at the header's time; entry, message and event times then widen the span.
  s.StartedAt = s.UpdatedAt = internal::ParseTimestampValue(header.Find("timestamp"));

  schema::StringMap& m = s.Metadata;
  m[std::string(kMetaParserVersion)] = kParserVersion;
  m[std::string(kMetaSourcePath)] = path;
  m["session_version"] = fmt::format("{}", version);
  m["source_session_id"] = source_session_id;
  auto put = [&](std::string_view key, std::string_view value) {
    if (!value.empty()) m[std::string(key)] = value;
  };
  put("cwd", cwd);
  put("parent_session", ExtractString(header, {"parentSession", "parent_session"}));
  put("branched_from", ExtractString(header, {"branchedFrom", "branched_from"}));
  put("provider", ExtractString(header, {"provider"}));
  put("model_id", ExtractString(header, {"modelId"}));
  put("thinking_level", ExtractString(header, {"thinkingLevel"}));
  // Has to follow the header's values above, or they would overwrite the newer ones.
  ApplyActiveSettings(entries, m);

  for (const Entry& e : entries) {
    base::Time at = internal::ParseTimestampValue(e.value.Find("timestamp"));
    // Entries that give no message, such as labels, still move the span.
    WidenSessionSpan(s, at);
    internal::ParsedEntry parsed = internal::ParseEntry(e.value, at);
    const std::string key = internal::EntryKey(e.value, e.position);
    std::string message_id;
    if (parsed.has_message) {
      message_id = fmt::format("{}:message:{}", session_id, key);
      schema::Message& msg = out.Messages.emplace_back();
      msg.ID = message_id;
      msg.SessionID = session_id;
      // The new message is already in the vector, hence the minus one: with SeqBase 2 the first
      // message gets 2.
      msg.Seq = options.SeqBase + static_cast<int64_t>(out.Messages.size() - 1);
      msg.Role = std::move(parsed.Role);
      msg.Text = std::move(parsed.Text);
      msg.CreatedAt = parsed.At;
      msg.Metadata = std::move(parsed.Metadata);
      WidenSessionSpan(s, msg.CreatedAt);
    }
    for (size_t i = 0; i < parsed.Events.size(); ++i) {
      internal::ParsedEvent& pe = parsed.Events[i];
      schema::Event& ev = out.Events.emplace_back();
      // The index restarts with each entry, so two events of e4 end in "e4:00" and "e4:01".
      ev.ID = fmt::format("{}:event:{}:{:02d}", session_id, key, i);
      ev.SessionID = session_id;
      ev.MessageID = message_id;
      ev.Type = std::move(pe.Type);
      ev.Command = std::move(pe.Command);
      ev.Text = std::move(pe.Text);
      ev.Risk = schema::kRiskLow;
      ev.At = pe.At;
      ev.Metadata = std::move(pe.Metadata);
      WidenSessionSpan(s, ev.At);
    }
  }
  s.MessageCount = options.SeqBase + static_cast<int64_t>(out.Messages.size());
  s.EventCount = options.EventBase + static_cast<int64_t>(out.Events.size());
  return out;
}

}  // namespace strovia::parsers::pi
