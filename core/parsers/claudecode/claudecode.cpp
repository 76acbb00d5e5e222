/*
 * Turns the records of one transcript into a session with its messages and shell-command events.
 * ParseFileFromOffset lets the JSON-lines reader hand each record to a Builder: Add gathers
 * session facts, at most one message and the events of that record, and Finish then settles the
 * session id and stamps it on the rows. Finish moves the gathered state out, so it must come once,
 * after the last Add. The small helpers before the Builder cope with the different record shapes
 * and return an empty value when a part is absent.
 */
#include "core/parsers/claudecode/claudecode.h"

#include <optional>
#include <string>
#include <vector>

#include "core/base/text.h"
#include "core/base/time.h"

namespace strovia::parsers::claudecode {
namespace {

// Whether text, lower-cased, equals lower_word; allocates nothing for the ASCII
// words that every real record uses.
bool LowerEquals(std::string_view text, std::string_view lower_word) {
  // Equal length is required on the ASCII route alone: lower-casing other letters can change their
  // byte count, so such text is left to base::ToLower.
  if (text.size() == lower_word.size()) {
    bool ascii_match = true;
    for (size_t i = 0; i < text.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (c >= 0x80) {
        ascii_match = false;
        break;
      }
      if (static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c) != lower_word[i]) return false;
    }
    if (ascii_match) return true;
  }
  // Reached when the lengths differ or a non-ASCII byte was met. Plain ASCII text of another
  // length cannot match, so it costs one scan and no conversion.
  for (unsigned char c : text) {
    if (c >= 0x80) return base::ToLower(text) == lower_word;
  }
  return false;
}

std::string_view BlockType(json::Value block) { return block.Find("type").String(); }

std::string_view ParseRole(std::string_view value) {
  std::string_view text = base::TrimSpace(value);
  // The result is the schema's own word, not a view of the record, so " User " comes out as
  // "user". A word that is no role gives an empty view.
  for (std::string_view role :
       {schema::kRoleUser, schema::kRoleAssistant, schema::kRoleSystem, schema::kRoleTool}) {
    if (LowerEquals(text, role)) return role;
  }
  return {};
}

std::string_view ExtractRole(json::Value record) {
  json::Value message = record.Find("message");
  // A known role inside the message wins. Otherwise the record's own "role" or "type" is tried,
  // and a type such as "summary" ends up as no role at all.
  if (message.IsObject()) {
    std::string_view role = ParseRole(message.Find("role").String());
    if (!role.empty()) return role;
  }
  return ParseRole(ExtractString(record, {"role", "type"}));
}

std::string_view ExtractCommand(json::Value block) {
  json::Value input = block.Find("input");
  if (!input.IsObject()) return {};
  return ExtractString(input, {"command", "cmd"});
}

// The text of a content value: a text trimmed, or the text and tool-use
// blocks of a list joined by newlines.
std::string ExtractContent(json::Value content) {
  if (content.IsString()) return std::string(base::TrimSpace(content.String()));
  if (!content.IsArray()) return {};
  std::string out;
  bool first = true;
  auto add = [&](std::string_view part) {
    if (!first) out.push_back('\n');
    out.append(part);
    first = false;
  };
  for (json::Value block : content.elements()) {
    if (!block.IsObject()) continue;
    std::string_view type = BlockType(block);
    if (LowerEquals(type, "text")) {
      std::string_view text = ExtractString(block, {"text"});
      if (!text.empty()) add(text);
    } else if (LowerEquals(type, "tool_use")) {
      std::string_view command = ExtractCommand(block);
      if (!command.empty()) {
        // Gives lines such as "[tool_use Bash] ls". The formatted temporary lives until `add` has
        // copied it.
        add(fmt::format("[tool_use {}] {}", ExtractString(block, {"name"}), command));
      }
    }
  }
  // When there is nothing to trim, `out` itself is returned, which saves a copy of the text.
  std::string_view trimmed = base::TrimSpace(out);
  if (trimmed.size() != out.size()) return std::string(trimmed);
  return out;
}

std::string ExtractMessageText(json::Value record) {
  json::Value message = record.Find("message");
  if (message.IsObject()) {
    std::string text = ExtractContent(message.Find("content"));
    // A message without usable text does not settle the matter; the record's own "content" and
    // then its "text" are tried.
    if (!text.empty()) return text;
  }
  std::string text = ExtractContent(record.Find("content"));
  if (!text.empty()) return text;
  return std::string(ExtractString(record, {"text"}));
}

json::Value EventBlocks(json::Value record) {
  json::Value message = record.Find("message");
  // Unlike ExtractMessageText, this does not go back to the record's own content once there is a
  // message object.
  if (message.IsObject()) return message.Find("content");
  return record.Find("content");
}

// The first non-blank value of a key list across all records.
struct FirstFound {
  std::string value;
  void Offer(json::Value record, std::initializer_list<std::string_view> keys) {
    // The first value found stays, so a cwd or branch that changes later in the transcript is
    // ignored.
    if (!value.empty()) return;
    value = std::string(ExtractString(record, keys));
  }
};

// Builds the session as records stream by. Ids depend on the session id,
// which may first appear in any record, so messages and events keep their
// positions and get their ids at the end.
class Builder {
 public:
  // The options are kept by reference, so they must outlive the builder.
  explicit Builder(const ParseOptions& options) : options_(options) {}

  base::Status Add(json::Value record) {
    // Offered before the title check below, so that a custom-title record can still supply the
    // session id.
    cwd_.Offer(record, {"cwd", "workspace", "workspace_path", "project_path"});
    remote_.Offer(record, {"repo_remote", "repository", "remote"});
    branch_.Offer(record, {"gitBranch", "git_branch", "branch"});
    session_id_.Offer(record, {"sessionId", "session_id", "conversationId", "conversation_id"});

    if (ExtractString(record, {"type"}) == "custom-title") {
      std::string_view title = ExtractString(record, {"customTitle"});
      // A later title replaces an earlier one, while a blank one leaves it alone. The early return
      // keeps title records from adding a message or widening the session's time span.
      if (!title.empty()) title_ = std::string(title);
      return base::Ok();
    }

    base::Time at = RecordTime(record, {"timestamp", "created_at", "createdAt"});
    WidenSessionSpan(session_, at);

    std::string_view role = ExtractRole(record);
    std::string text = ExtractMessageText(record);
    // Either half is enough: a role without text keeps its row with an empty text, and text
    // without a role is stored as "unknown". A record with neither makes no message.
    if (!role.empty() || !text.empty()) {
      schema::Message& m = messages_.emplace_back();
      // The row is already in the vector, hence the minus one: with SeqBase 5 the first message
      // gets 5 + 1 - 1 = 5.
      m.Seq = options_.SeqBase + static_cast<int64_t>(messages_.size() - 1);
      m.Role = role.empty() ? std::string(schema::kRoleUnknown) : std::string(role);
      m.Text = std::move(text);
      m.CreatedAt = at;
      std::string_view source_id = ExtractString(record, {"uuid", "id", "message_id"});
      if (!source_id.empty()) m.Metadata.emplace("source_message_id", source_id);
    }

    json::Value blocks = EventBlocks(record);
    if (!blocks.IsArray()) return base::Ok();
    for (json::Value block : blocks.elements()) {
      if (!block.IsObject() || !LowerEquals(BlockType(block), "tool_use")) continue;
      std::string_view command = ExtractCommand(block);
      // Tool uses that carry no command make no event.
      if (command.empty()) continue;
      schema::Event& e = events_.emplace_back();
      e.Type = std::string(schema::kEventShellCommand);
      e.Command = std::string(command);
      e.Risk = std::string(schema::kRiskLow);
      e.At = at;
      // An index is kept because the message has no id yet and the vector may move its elements as
      // it grows. The command is also part of the message text, so this record's own message is
      // the last one here.
      event_message_.push_back(messages_.empty() ? -1 : static_cast<int64_t>(messages_.size() - 1));
    }
    return base::Ok();
  }

  // Counts records, not messages: a range holding nothing but a custom title is not empty and
  // still yields a session.
  bool empty() const { return records_ == 0; }
  void Count() { ++records_; }

  ParsedSession Finish(std::string_view path, const JSONLProgress& progress) {
    ParsedSession out;
    out.RawPath = std::string(path);
    out.ParserVersion = std::string(kParserVersion);
    out.ParseOffset = progress.Offset;
    out.PartialTail = progress.PartialTail;

    // An id found in the records comes before the one derived from the options and the path.
    std::string source_session_id = session_id_.value.empty()
                                        ? LogicalSourceSessionID(path, options_)
                                        : std::move(session_id_.value);
    std::string id = StableID({kSourceName, source_session_id});
    schema::Session& s = session_;
    s.ID = id;
    s.SourceType = std::string(kSourceName);
    s.SourceSessionID = std::move(source_session_id);
    s.AccountHint = options_.AccountHint;
    s.MachineID = options_.MachineID;
    // What the transcript says wins; the options fill the gaps, here and for the remote and the
    // branch.
    s.ProjectPath = cwd_.value.empty() ? options_.ProjectPath : std::move(cwd_.value);
    s.RepoRemote = remote_.value.empty() ? options_.RepoRemote : std::move(remote_.value);
    s.Branch = branch_.value.empty() ? options_.Branch : std::move(branch_.value);
    s.Title = std::move(title_);
    s.Status = std::string(schema::kStatusActive);
    // Totals for the session so far, not for this pass: SeqBase 5 and one new message give 6.
    s.MessageCount = options_.SeqBase + static_cast<int64_t>(messages_.size());
    s.EventCount = options_.EventBase + static_cast<int64_t>(events_.size());
    s.Metadata[std::string(kMetaParserVersion)] = std::string(kParserVersion);
    s.Metadata[std::string(kMetaSourcePath)] = std::string(path);

    // Messages get their ids first, since the events below copy them.
    for (schema::Message& m : messages_) {
      m.ID = PositionalMessageID(id, m.Seq);
      m.SessionID = id;
    }
    for (size_t i = 0; i < events_.size(); ++i) {
      schema::Event& e = events_[i];
      e.ID = PositionalEventID(id, options_.EventBase + static_cast<int64_t>(i));
      e.SessionID = id;
      if (event_message_[i] >= 0) e.MessageID = messages_[event_message_[i]].ID;
    }
    // The moves come last because the lines above still read these members, `s` being a reference
    // to session_.
    out.Session = std::move(session_);
    out.Messages = std::move(messages_);
    out.Events = std::move(events_);
    return out;
  }

 private:
  const ParseOptions& options_;
  schema::Session session_;
  FirstFound cwd_, remote_, branch_, session_id_;
  std::string title_;
  std::vector<schema::Message> messages_;
  std::vector<schema::Event> events_;
  std::vector<int64_t> event_message_;  // index into messages_, -1 for none
  int64_t records_ = 0;
};

}  // namespace

base::Result<ParsedSession> ParseFileFromOffset(std::string_view path, int64_t offset,
                                                ParseOptions options) {
  // `options` is this function's own copy and lives as long as the builder that refers to it.
  Builder builder(options);
  JSONLProgress progress =
      TRY(ForEachJSONLRecord(path, kSourceName, offset, [&](json::Value record, int64_t) {
        builder.Count();
        return builder.Add(record);
      }));
  // Finish would make up a session from the path alone, so a range without records must not reach
  // it.
  if (builder.empty()) {
    ParsedSession out;
    out.RawPath = std::string(path);
    out.ParserVersion = std::string(kParserVersion);
    out.ParseOffset = progress.Offset;
    out.PartialTail = progress.PartialTail;
    return out;
  }
  return builder.Finish(path, progress);
}

}  // namespace strovia::parsers::claudecode
