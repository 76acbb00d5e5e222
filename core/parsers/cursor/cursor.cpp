/*
 * Reads an exported Cursor conversation and builds a session with its messages and shell command
 * events. ParseFile loads the whole file, and either the JSON or the JSONL reader fills an Export
 * with unwrapped records and, for an object export, its top object. Session fields are then looked
 * up in the top object, the records and finally the caller's options or the file name. One pass
 * over the records creates the messages and events. Records are views into the documents held by
 * the Export, so it must live until that pass ends.
 */
#include "core/parsers/cursor/cursor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/base/json/value.h"
#include "core/base/text.h"
#include "core/parsers/content.h"
#include "core/parsers/path.h"

namespace strovia::parsers::cursor {
namespace {

// 10 MiB, or 10,485,760 bytes, for one JSONL line; a whole JSON export is not held to it.
constexpr size_t kMaxLineBytes = size_t{10} << 20;

base::Result<std::string> ReadWholeFile(std::string_view path) {
  std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("open", p, errno));
  std::string data;
  char buf[64 << 10];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal has not failed and is tried again.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int code = errno;
      ::close(fd);
      return base::Fail(base::ErrnoError("read", p, code));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// One conversation record: an object found under "message", "item" or
// "event" with the outer object's other keys showing through.
struct Record {
  json::Value inner;
  json::Value outer;

  // Takes off one wrapper at most, the first key that holds an object. A "message" that is plain
  // text is no wrapper, so the record stays as it is and `outer` stays absent.
  static Record Unwrap(json::Value v) {
    for (std::string_view key : {"message", "item", "event"}) {
      json::Value in = v.Find(key);
      if (in.IsObject()) return {in, v};
    }
    return {v, json::Value()};
  }
  json::Value Find(std::string_view key) const {
    json::Value v = inner.Find(key);
    // Presence decides, not usefulness: an inner "id" of "" hides an outer "id" of "x".
    if (v.present() || !outer.present()) return v;
    return outer.Find(key);
  }
  // Each key is looked up in both layers before the next key is tried; values that are blank or
  // not text are passed over. The result is a view into the document.
  std::string_view String(std::initializer_list<std::string_view> keys) const {
    for (std::string_view key : keys) {
      json::Value v = Find(key);
      if (!v.IsString()) continue;
      std::string_view text = base::TrimSpace(v.String());
      if (!text.empty()) return text;
    }
    return {};
  }
};

// Growing `docs` moves the documents, so the views in `records` and `top` rely on staying valid
// across such a move.
struct Export {
  std::vector<json::Document> docs;  // keep the records' views alive
  std::vector<Record> records;
  json::Value top;  // absent when the export is not an object
};

base::Status RecordsFromArray(json::Value list, Export& out) {
  size_t i = 0;
  for (json::Value el : list.elements()) {
    // A single element that is not an object fails the whole export; the index in the message
    // counts from 0.
    if (!el.IsObject()) return base::Fail(base::Errorf("cursor record {} is not an object", i));
    out.records.push_back(Record::Unwrap(el));
    ++i;
  }
  return base::Ok();
}

base::Status ParseJSONExport(std::string_view text, std::string_view name, Export& out) {
  auto doc = json::Parse(text);
  if (!doc) return base::Fail(MalformedErrorf("parse cursor {}: {}", name, doc.error()));
  // The root is taken from the stored document, not from the local `doc` that was just moved from.
  json::Value root = out.docs.emplace_back(std::move(*doc)).root();
  if (root.IsObject()) {
    // The first of these keys that holds an array is used, so a "messages" of another kind does
    // not stop the search.
    for (std::string_view key : {"messages", "conversation", "items"}) {
      json::Value list = root.Find(key);
      if (list.IsArray()) {
        out.top = root;
        return RecordsFromArray(list, out);
      }
    }
    return base::Fail(MalformedErrorf("parse cursor {}: missing messages array", name));
  }
  // A bare array leaves `top` absent, and session fields then have to come from the records or the
  // options.
  if (root.IsArray()) return RecordsFromArray(root, out);
  return base::Fail(MalformedErrorf("parse cursor {}: unsupported JSON root", name));
}

base::Status ParseJSONL(std::string_view text, std::string_view name, Export& out) {
  int64_t line_no = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Without a final newline the rest of the text is the last line, and removing all of it ends
    // the loop.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // Counted before blank lines are skipped, so those between records still advance the number
    // used in errors.
    ++line_no;
    if (line.size() > kMaxLineBytes) {
      return base::Fail(base::Wrap(base::NewError("token too long"), "read cursor file"));
    }
    line = base::TrimSpace(line);
    if (line.empty()) continue;
    json::Document& doc = out.docs.emplace_back();
    base::Status st = doc.Parse(line);
    // The kind is checked only after a successful parse, and a wrong kind becomes an error that
    // shares the message below.
    if (st && !doc.root().IsObject() && !doc.root().IsNull()) {
      st = base::Fail(
          base::Errorf("cannot unmarshal {} into an object", json::KindName(doc.root().kind())));
    }
    if (!st) {
      return base::Fail(MalformedErrorf("parse cursor {} line {}: {}", name, line_no, st.error()));
    }
    // A line holding null is a record with no keys, passed over below.
    out.records.push_back(Record::Unwrap(doc.root()));
  }
  return base::Ok();
}

// An unknown word gives "", which ParseFile turns into the unknown role if the record has text.
std::string_view ParseRole(std::string_view word) {
  std::string w = base::ToLower(base::TrimSpace(word));
  if (w == "user" || w == "human") return schema::kRoleUser;
  if (w == "assistant" || w == "ai") return schema::kRoleAssistant;
  if (w == "system") return schema::kRoleSystem;
  if (w == "tool" || w == "terminal") return schema::kRoleTool;
  return "";
}

std::string ExtractMessageText(const Record& r) {
  std::string text = ExtractContent(r.Find("content"));
  if (text.empty()) text = ExtractContent(r.Find("text"));
  // Last resort: plain text under "message" or "summary". A "message" object was already taken
  // apart by Unwrap.
  if (text.empty()) text = r.String({"message", "summary"});
  return text;
}

std::string ExtractCommand(const Record& r) {
  std::string_view cmd = r.String({"command", "cmd", "shell_command"});
  if (!cmd.empty()) return std::string(cmd);
  // Only objects are searched, in this order, after the record's own keys: {"tool_call":
  // {"command": "ls"}} gives "ls".
  for (std::string_view key : {"tool_call", "terminal", "input", "arguments"}) {
    json::Value v = r.Find(key);
    if (!v.IsObject()) continue;
    cmd = ExtractString(v, {"command", "cmd", "shell_command"});
    if (!cmd.empty()) return std::string(cmd);
  }
  return "";
}

// Session-wide values: the top object first, then the records in order.
std::string FirstOf(const Export& e, std::initializer_list<std::string_view> keys) {
  std::string_view v = ExtractString(e.top, keys);
  // Stops at the first non-empty value, so a branch named by a later record does not replace an
  // earlier one.
  for (size_t i = 0; v.empty() && i < e.records.size(); ++i) v = e.records[i].String(keys);
  return std::string(v);
}

std::string FileStem(std::string_view path) {
  std::string_view base = parsers::PathBase(path);
  // Cuts at the last dot, so "a.b.jsonl" gives "a.b".
  size_t dot = base.rfind('.');
  return std::string(dot == std::string_view::npos ? base : base.substr(0, dot));
}

}  // namespace

base::Result<ParsedSession> ParseFile(std::string_view path, const ParseOptions& options) {
  auto data = ReadWholeFile(path);
  if (!data) return base::Fail(base::Wrap(data.error(), "open cursor file"));
  std::string_view name = parsers::PathBase(path);

  Export e;
  std::string_view text = base::TrimSpace(*data);
  if (text.empty()) return base::Fail(MalformedErrorf("parse cursor {}: no records", name));
  // A name without a dot makes rfind return npos; clamping it to the size gives an empty extension
  // instead of an out-of-range substr.
  std::string ext =
      base::ToLower(std::string_view(name).substr(std::min(name.rfind('.'), name.size())));
  // A JSONL file also starts with "{", so its extension has to overrule the first character. Other
  // names go by that character alone.
  if (ext != ".jsonl" && (text.front() == '{' || text.front() == '[')) {
    TRY(ParseJSONExport(text, name, e));
  } else {
    TRY(ParseJSONL(text, name, e));
  }
  // Reached, for example, by an export whose "messages" array is empty.
  if (e.records.empty()) return base::Fail(MalformedErrorf("parse cursor {}: no records", name));

  std::string source_session_id(
      ExtractString(e.top, {"id", "session_id", "conversation_id", "thread_id"}));
  // "id" is left out here because inside a record it names the message, not the conversation.
  if (source_session_id.empty())
    source_session_id = FirstOf(e, {"session_id", "conversation_id", "thread_id"});
  if (source_session_id.empty()) source_session_id = FileStem(path);
  const std::string session_id = StableID({schema::kSourceCursor, source_session_id});

  ParsedSession out;
  out.RawPath = std::string(path);
  out.ParserVersion = kParserVersion;
  // The size of the file as read, before the surrounding blanks were trimmed.
  out.ParseOffset = static_cast<int64_t>(data->size());
  schema::Session& s = out.Session;
  s.ID = session_id;
  s.SourceType = schema::kSourceCursor;
  s.SourceSessionID = source_session_id;
  s.AccountHint = options.AccountHint;
  s.MachineID = options.MachineID;
  s.ProjectPath = FirstOf(e, {"workspace", "workspace_path", "project_path", "cwd"});
  if (s.ProjectPath.empty()) s.ProjectPath = options.ProjectPath;
  s.RepoRemote = FirstOf(e, {"repo_remote", "repository", "remote"});
  if (s.RepoRemote.empty()) s.RepoRemote = options.RepoRemote;
  s.Branch = FirstOf(e, {"branch", "git_branch", "gitBranch"});
  if (s.Branch.empty()) s.Branch = options.Branch;
  s.Title = ExtractString(e.top, {"title", "name"});
  s.Status = schema::kStatusActive;
  s.Metadata["format"] = kExportFormat;
  s.Metadata[std::string(kMetaParserVersion)] = kParserVersion;
  s.Metadata[std::string(kMetaSourcePath)] = path;

  std::string last_message_id;
  for (const Record& r : e.records) {
    base::Time at = ParseTimestamp(r.String({"created_at", "createdAt", "timestamp", "time"}));
    // Runs for every record, so one that yields no message can still widen the session's time
    // span.
    WidenSessionSpan(s, at);
    std::string_view role = ParseRole(r.String({"role", "author", "speaker"}));
    std::string text = ExtractMessageText(r);
    std::string command = ExtractCommand(r);
    // A record with only a command shows it as the message text. This also means that a record
    // with a command always yields a message.
    if (text.empty()) text = command;
    if (!role.empty() || !text.empty()) {
      schema::Message& m = out.Messages.emplace_back();
      // The message is already in the vector, hence the - 1: with a SeqBase of 5 the first gets 5
      // and the second 6.
      m.Seq = options.SeqBase + static_cast<int64_t>(out.Messages.size() - 1);
      m.ID = r.String({"id", "message_id", "uuid"});
      if (m.ID.empty()) m.ID = PositionalMessageID(session_id, m.Seq);
      m.SessionID = session_id;
      m.Role = role.empty() ? schema::kRoleUnknown : role;
      m.Text = std::move(text);
      m.CreatedAt = at;
      last_message_id = m.ID;
    }
    if (!command.empty()) {
      schema::Event& ev = out.Events.emplace_back();
      ev.ID = PositionalEventID(session_id,
                                options.EventBase + static_cast<int64_t>(out.Events.size() - 1));
      ev.SessionID = session_id;
      // This is the message of the same record, since a command guarantees that one was just
      // added.
      ev.MessageID = last_message_id;
      ev.Type = schema::kEventShellCommand;
      ev.Command = std::move(command);
      ev.Risk = schema::kRiskLow;
      ev.At = at;
    }
  }
  // The totals include the bases: a SeqBase of 5 and two new messages give 7.
  s.MessageCount = options.SeqBase + static_cast<int64_t>(out.Messages.size());
  s.EventCount = options.EventBase + static_cast<int64_t>(out.Events.size());
  return out;
}

}  // namespace strovia::parsers::cursor
