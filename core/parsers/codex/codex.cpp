/*
 * Turns a rollout into one session in two passes. While the file is streamed, Rollout::Add reduces
 * each line to a MessageRecord, gathers its events and notes the facts that decide the session's
 * name. ParseFile then settles the session id, pairs duplicate messages and walks the records in
 * file order to build messages and attach events to them. The second pass has to wait for the
 * whole read, because a late record can still change the id that message and event ids are built
 * from.
 */
#include "core/parsers/codex/codex.h"

#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "core/base/text.h"
#include "core/parsers/codex/events.h"
#include "core/parsers/codex/pairing.h"
#include "core/parsers/codex/record.h"
#include "core/parsers/codex/titles.h"
#include "core/parsers/path.h"

namespace strovia::parsers::codex {
namespace internal {
namespace {

base::Time WorkingTime(const WorkingRecord& r) {
  std::string_view text = r.String({"timestamp", "created_at", "createdAt", "time"});
  return text.empty() ? base::Time() : ParseTimestamp(text);
}

// What the streamed read keeps of a rollout: one compact entry per record,
// the events (their ids completed once the session is named) and the
// session-wide facts.
struct Rollout {
  std::vector<MessageRecord> records;
  // Runs parallel to records: ends of 0, 2, 2 mean that record 1 made events 0 and 1 and the other
  // two made none.
  std::vector<size_t> events_end;  // events.size() after each record
  std::vector<schema::Event> events;

  std::string cwd, remote, branch;
  std::string first_id;
  bool named_by_file = false;  // a header written by Codex itself was seen
  bool saw_envelope = false;
  bool saw_bare_header = false;

  // Works on the raw line, before unwrapping. Each field keeps its first non-empty value on its
  // own, so a later header can still supply a branch that the first one lacked.
  void TakeProjectContext(json::Value raw) {
    if (!base::EqualFold(ExtractString(raw, {"type"}), "session_meta")) return;
    json::Value payload = raw.Find("payload");
    if (!payload.IsObject()) return;
    if (cwd.empty()) cwd = ExtractString(payload, {"cwd"});
    json::Value git = payload.Find("git");
    if (!git.IsObject()) return;
    if (remote.empty()) remote = ExtractString(git, {"repository_url", "repo_remote", "remote"});
    if (branch.empty()) branch = ExtractString(git, {"branch"});
  }

  void Add(json::Value raw, int64_t event_base) {
    TakeProjectContext(raw);
    WorkingRecord w = WorkingRecord::Unwrap(raw);
    std::string envelope = base::ToLower(w.EnvelopeType());
    MessageRecord m;
    m.Time = WorkingTime(w);

    if (envelope == "session_meta") {
      // A time or one of the client fields marks a full header; a payload with just an "id" counts
      // as bare.
      if (!m.Time.IsZero() || !w.String({"originator", "cli_version", "model_provider"}).empty()) {
        named_by_file = true;
      } else {
        saw_bare_header = true;
      }
    } else if (envelope == "response_item" || envelope == "event_msg") {
      saw_envelope = true;
    }
    if (first_id.empty()) {
      first_id =
          w.String({"session_id", "sessionId", "conversation_id", "conversationId", "rollout_id"});
      // A plain "id" counts as a session id on a header alone; on other records the same key is
      // read below as the message's id.
      if (first_id.empty() && envelope == "session_meta") first_id = w.String({"id"});
    }

    m.Class = MessageEnvelope(w);
    std::string_view role = ExtractRole(w);
    if (!role.empty()) {
      std::string text = ExtractMessageText(w);
      if (!text.empty()) {
        if (role == schema::kRoleUser && IsInjectedUserContext(text)) role = schema::kRoleSystem;
        m.Role = role;
        m.Text = std::move(text);
        m.SourceID = w.String({"id", "message_id", "uuid"});
      }
    }
    // Pushed even without role or text, so that records and events_end stay in step and the
    // record's time still widens the session span.
    records.push_back(std::move(m));
    // The time is read back from the stored record because m has just been moved from. The
    // position passed on continues from event_base over the events found so far.
    ExtractEvents(w, records.back().Time, event_base + static_cast<int64_t>(events.size()), events);
    events_end.push_back(events.size());
  }

  // A full header settles it for the file name. Without one, envelopes point to the file name too,
  // unless a bare header was seen, in which case the recorded id is used.
  bool UsesFilenameIdentity() const { return named_by_file || (saw_envelope && !saw_bare_header); }
};

}  // namespace

base::Result<ParsedSession> ParseFile(std::string_view path, int64_t offset, bool allow_empty,
                                      const ParseOptions& options) {
  Rollout rollout;
  JSONLProgress progress =
      TRY(ForEachJSONLRecord(path, "codex", offset, [&](json::Value raw, int64_t) -> base::Status {
        rollout.Add(raw, options.EventBase);
        return base::Ok();
      }));

  ParsedSession out;
  out.RawPath = std::string(path);
  out.ParserVersion = kParserVersion;
  out.ParseOffset = progress.Offset;
  out.PartialTail = progress.PartialTail;
  // The offset fields above are set first, so a range without records still tells the caller where
  // to resume.
  if (rollout.records.empty()) {
    if (allow_empty) return out;
    return base::Fail(MalformedErrorf("parse codex {}: no records", parsers::PathBase(path)));
  }

  std::string source_session_id;
  if (!rollout.UsesFilenameIdentity()) source_session_id = rollout.first_id;
  if (source_session_id.empty()) source_session_id = LogicalSourceSessionID(path, options);
  const std::string session_id = StableID({schema::kSourceCodex, source_session_id});

  schema::Session& s = out.Session;
  s.ID = session_id;
  s.SourceType = schema::kSourceCodex;
  s.SourceSessionID = source_session_id;
  s.AccountHint = options.AccountHint;
  s.MachineID = options.MachineID;
  // What the rollout says wins; the options fill the gaps, as when a resumed range no longer
  // contains the header.
  s.ProjectPath = rollout.cwd.empty() ? options.ProjectPath : rollout.cwd;
  s.RepoRemote = rollout.remote.empty() ? options.RepoRemote : rollout.remote;
  s.Branch = rollout.branch.empty() ? options.Branch : rollout.branch;
  s.Status = schema::kStatusActive;
  s.Metadata[std::string(kMetaParserVersion)] = kParserVersion;
  s.Metadata[std::string(kMetaSourcePath)] = path;
  if (options.CodexTitles) {
    // The recorded id goes along even when the file name names the session, since the titles may
    // be listed under that id.
    s.Title = TitleForPath(*options.CodexTitles, path, rollout.first_id);
  } else {
    s.Title = TitleForPath(ReadTitles(base::Context::Background(), TitleRoot(path)), path,
                           rollout.first_id);
  }

  const std::vector<MessageRecord>& records = rollout.records;
  Pairing pairing = PairDuplicates(records, options.LastMessage);
  // Events that come before the first new message belong to the last stored one, if there is one.
  std::string current_message_id = options.LastMessage ? options.LastMessage->ID : "";
  size_t event_index = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const MessageRecord& at = records[i];
    WidenSessionSpan(s, at.Time);
    // A non-negative ContentSource points to the copy whose role, text and id are used; the time
    // and envelope stay those of the record at this place.
    const MessageRecord& content =
        pairing.ContentSource[i] >= 0 ? records[static_cast<size_t>(pairing.ContentSource[i])] : at;

    if (pairing.RepeatsStored[i] && options.LastMessage) {
      const schema::Message& stored = *options.LastMessage;
      MessageMetadataUpdate& u = out.MessageMetadataUpdates.emplace_back();
      u.ID = stored.ID;
      u.SessionID = stored.SessionID;
      u.Seq = stored.Seq;
      u.Metadata = stored.Metadata;
      if (!at.SourceID.empty()) u.Metadata["source_message_id"] = at.SourceID;
      current_message_id = stored.ID;
    } else if (!pairing.Skip[i] && content.HasKey()) {
      schema::Message& m = out.Messages.emplace_back();
      // The new message is already in the vector, hence the minus one: with SeqBase 5 the first
      // new message gets Seq 5.
      m.Seq = options.SeqBase + static_cast<int64_t>(out.Messages.size() - 1);
      const std::string& source_id = !content.SourceID.empty() ? content.SourceID : at.SourceID;
      if (at.Class != EnvelopeClass::kNone) {
        m.ID = PositionalMessageID(session_id, m.Seq);
        m.Metadata["source_envelope"] = EnvelopeClassWord(at.Class);
        if (!source_id.empty()) m.Metadata["source_message_id"] = source_id;
      } else {
        m.ID = !source_id.empty() ? source_id : PositionalMessageID(session_id, m.Seq);
      }
      m.SessionID = session_id;
      m.Role = content.Role;
      m.Text = content.Text;
      m.CreatedAt = at.Time;
      current_message_id = m.ID;
    }

    // Runs after the message step, so a record's events attach to the message it has just
    // produced. A skipped record leaves the previous message current.
    for (; event_index < rollout.events_end[i]; ++event_index) {
      schema::Event& e = rollout.events[event_index];
      e.ID = fmt::format("{}:event:{}", session_id, e.ID);
      e.SessionID = session_id;
      e.MessageID = current_message_id;
    }
  }
  // A record written twice (a retried write, a resumed turn) yields its
  // events twice under one id; the archive keeps one row per id, and the
  // count must say what it keeps.
  std::unordered_set<std::string> event_ids;
  // Must follow the loop: events_end holds positions in this vector, and erasing earlier would
  // shift them. The first copy of an event stays.
  std::erase_if(rollout.events,
                [&](const schema::Event& e) { return !event_ids.insert(e.ID).second; });
  out.Events = std::move(rollout.events);
  // Both counts are totals for the session, not for this range: SeqBase 5 and one new message give
  // 6.
  s.MessageCount = options.SeqBase + static_cast<int64_t>(out.Messages.size());
  s.EventCount = options.EventBase + static_cast<int64_t>(out.Events.size());
  return out;
}

}  // namespace internal

base::Result<ParsedSession> ParseFileFromOffset(std::string_view path, int64_t offset,
                                                const ParseOptions& options) {
  return internal::ParseFile(path, offset, true, options);
}

}  // namespace strovia::parsers::codex
