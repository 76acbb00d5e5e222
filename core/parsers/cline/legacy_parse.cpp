// The two files of a legacy task directory, each read as one session named
// after the task directory.
#include <string>
#include <vector>

#include "core/base/text.h"
#include "core/parsers/cline/legacy.h"

namespace strovia::parsers::cline::internal {
namespace {

// The fields both files take from the task history and the options.
void applyHistory(ParsedSession& result, const HistoryItem& item, const ParseOptions& options) {
  // result.Session is filled in place, so calling this before the message loop lets the history's
  // title and start time take precedence over those found in messages.
  schema::Session& s = result.Session;
  std::string_view cwd = base::TrimSpace(item.cwd_on_task_initialization);
  // A blank working directory, even one made only of spaces, falls back to the trimmed option. The
  // view points into item, so it is copied into the session here.
  s.ProjectPath = std::string(cwd.empty() ? base::TrimSpace(options.ProjectPath) : cwd);
  s.RepoRemote = options.RepoRemote;
  s.Branch = options.Branch;
  // An empty task leaves the title empty, which is the signal for the message loops to take it
  // from the first user message.
  s.Title = firstLine(item.task);
  s.StartedAt = item.ts;
}

// Both parsers use this for a top-level null, which decodes without an error but gives no list.
// Other wrong shapes arrive as decode errors.
base::Error expectedArray(std::string_view name) {
  return MalformedErrorf("parse Cline {}: expected message array", name);
}

}  // namespace

// Turns each kept log entry into one message with at most one event. History values go in first,
// then entries are collapsed, filtered by role and numbered.
base::Result<ParsedSession> parseLegacyUI(const std::string& path, const std::string& bytes,
                                          const ParseOptions& options) {
  const std::string name(baseName(path));
  // doc must live until the loop ends, because each entry's ts is still a view into it when
  // parseTime() reads it.
  json::Document doc = TRY(parseDocument(bytes, name));
  base::Result<std::optional<std::vector<LegacyEntry>>> decoded = decodeLegacyEntries(doc.root());
  if (!decoded) return base::Fail(sanitizedJSONError(name, decoded.error()));
  if (!*decoded) return base::Fail(expectedArray(name));

  // For ".../tasks/1731234567890/ui_messages.json" the id is "1731234567890", the name of the
  // directory and not of the file.
  const std::string task_id(baseName(dirName(path)));
  const HistoryItem item = loadHistoryItem(path, task_id);
  ParsedSession result = newResult(path, static_cast<int64_t>(bytes.size()), task_id, options);
  schema::Session& s = result.Session;
  s.Metadata["format"] = "cline_legacy_ui_messages";
  applyHistory(result, item, options);
  if (!item.model_id.empty()) s.Metadata["model"] = item.model_id;

  // Collapsing comes before numbering, so a streamed fragment and its complete entry share one
  // position. The decoded list is moved from and must not be read afterwards.
  std::vector<LegacyEntry> entries = collapseLegacyPartials(std::move(**decoded));
  for (size_t i = 0; i < entries.size(); ++i) {
    const LegacyEntry& entry = entries[i];
    std::optional<std::string> role = legacyRole(entry);
    if (!role) continue;
    std::string_view text = base::TrimSpace(entry.text);
    // Reasoning stands in only when the text is blank; the two are never joined.
    if (text.empty()) text = base::TrimSpace(entry.reasoning);
    const std::string kind = entry.kind();
    const base::Time at = parseTime(entry.ts);
    std::optional<schema::Event> event = legacyEvent(kind, std::string(text), at);
    // A blank entry still becomes a message when its kind gives an event, since the event needs a
    // message to refer to.
    if (text.empty() && !event) continue;

    const std::string key = legacyMessageKey(entry);
    // Positions count collapsed entries, dropped ones included, while Seq counts stored messages.
    // If entry 1 of 0, 1, 2 is dropped, the positions are 0 and 2 but Seq, from a base of 0, runs
    // 0 and 1.
    const int64_t position = static_cast<int64_t>(i);
    schema::Message msg;
    msg.ID = stableRecordID(s.ID, "message", key, position);
    msg.SessionID = s.ID;
    msg.Seq = options.SeqBase + static_cast<int64_t>(result.Messages.size());
    msg.Role = std::move(*role);
    msg.Text = std::string(text);
    msg.CreatedAt = at;
    msg.Metadata["legacy_type"] = entry.type;
    msg.Metadata["legacy_kind"] = kind;
    if (event) {
      // The ":0" is the event's index within its message; an entry never gives more than one.
      event->ID = stableRecordID(s.ID, "event", key + ":0", position);
      event->SessionID = s.ID;
      event->MessageID = msg.ID;
    }
    updateBounds(s, at);
    if (s.Title.empty() && msg.Role == schema::kRoleUser) s.Title = firstLine(msg.Text);
    result.Messages.push_back(std::move(msg));
    if (event) result.Events.push_back(std::move(*event));
  }
  finishCounts(result, options);
  return result;
}

// Reads the conversation in array order, normalizing each message and leaving ids, bounds and
// title to appendMessage(). Unlike the interface log, it records no model from the history.
base::Result<ParsedSession> parseLegacyAPI(const std::string& path, const std::string& bytes,
                                           const ParseOptions& options) {
  const std::string name(baseName(path));
  json::Document doc = TRY(parseDocument(bytes, name));
  // Each element is an object of raw values looked up by their exact keys.
  base::Result<std::optional<std::vector<json::Value>>> decoded = recordListOf(doc.root());
  if (!decoded) return base::Fail(sanitizedJSONError(name, decoded.error()));
  if (!*decoded) return base::Fail(expectedArray(name));

  const std::string task_id(baseName(dirName(path)));
  const HistoryItem item = loadHistoryItem(path, task_id);
  ParsedSession result = newResult(path, static_cast<int64_t>(bytes.size()), task_id, options);
  result.Session.Metadata["format"] = "cline_legacy_api_history";
  applyHistory(result, item, options);

  const std::map<int64_t, base::Time> borrowed = loadLegacyConversationTimestamps(path);
  const std::vector<json::Value>& messages = **decoded;
  for (size_t j = 0; j < messages.size(); ++j) {
    json::Value m = messages[j];
    const std::string_view role = m.Find("role").String();
    const std::string_view id = m.Find("id").String();
    base::Time at = parseTime(m.Find("ts"));
    // A message's own time wins. A missing or unreadable "ts" parses to zero, and only then is the
    // time borrowed by array index; without an entry there it stays zero.
    if (at.IsZero()) {
      if (auto it = borrowed.find(static_cast<int64_t>(j)); it != borrowed.end()) at = it->second;
    }
    base::Result<NormalizedMessage> normalized =
        normalizeCurrentMessage(id, role, m.Find("content"), at, "", "");
    // One message that cannot be normalized fails the whole file; the reported index counts from
    // 0.
    if (!normalized) {
      return base::Fail(
          MalformedErrorf("parse Cline {} message {}: {}", name, j, normalized.error().message()));
    }
    // The index j is passed even when appendMessage() drops the message, so later ids still follow
    // file positions.
    appendMessage(result, std::move(*normalized), id, static_cast<int64_t>(j), options);
  }
  finishCounts(result, options);
  return result;
}

}  // namespace strovia::parsers::cline::internal
