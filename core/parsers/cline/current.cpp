// The current message-file format: "<stem>.messages.json" holding a versioned
// envelope, with an optional manifest beside it.
#include <string>
#include <vector>

#include "core/base/text.h"
#include "core/parsers/cline/internal.h"

namespace strovia::parsers::cline::internal {
namespace {

constexpr std::string_view kMessagesSuffix = ".messages.json";

// Owns its strings and times and holds no JSON values, so it can outlive the document it was
// decoded from. Every field stays empty when no manifest is found.
struct Manifest {
  std::string session_id, source, provider, model, cwd, workspace_root, prompt;
  std::string parent_session_id, agent_id, conversation_id;
  base::Time started_at, ended_at;
  // Only a text "title" in the manifest metadata counts.
  std::string title;
};

// Strict on types: a single wrong field, such as a numeric "session_id", rejects the whole
// manifest, and loadManifest then tries its next candidate.
base::Result<Manifest> decodeManifest(json::Value v) {
  if (!v.IsObject() && !v.IsNull()) return base::Fail(typeMismatch());
  Manifest m;
  m.session_id = TRY(textField(v, "session_id"));
  m.source = TRY(textField(v, "source"));
  m.started_at = parseTime(TRY(anyField(v, "started_at")));
  m.ended_at = parseTime(TRY(anyField(v, "ended_at")));
  m.provider = TRY(textField(v, "provider"));
  m.model = TRY(textField(v, "model"));
  m.cwd = TRY(textField(v, "cwd"));
  m.workspace_root = TRY(textField(v, "workspace_root"));
  m.prompt = TRY(textField(v, "prompt"));
  json::Value metadata = v.FindFold("metadata");
  if (!metadata.IsObject() && !metadata.IsNull()) return base::Fail(typeMismatch());
  // Unlike the fields around it, a title of another type is skipped without rejecting the
  // manifest.
  if (json::Value title = metadata.Find("title"); title.IsString()) m.title = title.String();
  m.parent_session_id = TRY(textField(v, "parent_session_id"));
  m.agent_id = TRY(textField(v, "agent_id"));
  m.conversation_id = TRY(textField(v, "conversation_id"));
  return m;
}

// The manifest is optional: any candidate that is missing, a link, not a
// regular file or not a manifest is passed over without error.
Manifest loadManifest(const std::string& dir, std::string_view stem) {
  // The file named after the stem comes first. For "parent/child.messages.json" that is
  // "parent/child.json", then "parent/parent.json", which is how a sub-agent picks up the lead's
  // manifest.
  const std::string candidates[] = {
      dir + "/" + std::string(stem) + ".json",
      dir + "/" + std::string(baseName(dir)) + ".json",
  };
  for (const std::string& candidate : candidates) {
    base::Result<std::string> bytes = readRegularFile(candidate);
    if (!bytes) continue;
    base::Result<json::Document> doc = json::Parse(*bytes);
    if (!doc) continue;
    base::Result<Manifest> m = decodeManifest(doc->root());
    // The first candidate that decodes wins whole; fields are not merged from the second.
    if (m) return std::move(*m);
  }
  return {};
}

std::string firstNonBlank(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    std::string_view t = base::TrimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

// A blank value leaves the key out instead of storing an empty string.
void setTrimmed(schema::StringMap& metadata, const char* key, std::string_view value) {
  std::string_view t = base::TrimSpace(value);
  if (!t.empty()) metadata[key] = std::string(t);
}

// "content" is kept raw and decoded later, one message at a time, so that a bad block list can be
// reported with its message index.
struct CurrentMessage {
  std::string id, role, session_id, agent;
  json::Value content, ts;
};

base::Result<CurrentMessage> decodeMessage(json::Value v) {
  CurrentMessage m;
  m.id = TRY(textField(v, "id"));
  m.role = TRY(textField(v, "role"));
  m.content = v.FindFold("content");
  m.ts = TRY(anyField(v, "ts"));
  m.session_id = TRY(textField(v, "sessionId"));
  m.agent = TRY(textField(v, "agent"));
  return m;
}

// "messages" is optional to tell a missing list, which parseCurrent refuses, from an empty one,
// which gives a session without messages.
struct Envelope {
  int64_t version = 0;
  json::Value updated_at;
  std::string agent, session_id, task_type;
  std::optional<std::vector<CurrentMessage>> messages;
};

// A wrongly typed field in one message fails the whole envelope, and the error then names the file
// but no message.
base::Result<Envelope> decodeEnvelope(json::Value v) {
  if (!v.IsObject() && !v.IsNull()) return base::Fail(typeMismatch());
  Envelope e;
  e.version = TRY(intField(v, "version"));
  e.updated_at = TRY(anyField(v, "updated_at"));
  e.agent = TRY(textField(v, "agent"));
  e.session_id = TRY(textField(v, "sessionId"));
  e.task_type = TRY(textField(v, "taskType"));
  std::optional<std::vector<json::Value>> list = TRY(recordListOf(v.FindFold("messages")));
  if (list) {
    e.messages.emplace();
    e.messages->reserve(list->size());
    for (json::Value m : *list) e.messages->push_back(TRY(decodeMessage(m)));
  }
  return e;
}

}  // namespace

// The order matters: the session id needs the messages and the manifest, newResult needs the
// session id, and finishCounts must run after the last message has been appended.
base::Result<ParsedSession> parseCurrent(const std::string& path, const std::string& bytes,
                                         const ParseOptions& options) {
  const std::string name(baseName(path));
  json::Document doc = TRY(parseDocument(bytes, name));
  base::Result<Envelope> decoded = decodeEnvelope(doc.root());
  if (!decoded) return base::Fail(sanitizedJSONError(name, decoded.error()));
  Envelope& env = *decoded;
  if (env.version != 1 || !env.messages) {
    return base::Fail(MalformedErrorf("parse Cline {}: unsupported messages envelope", name));
  }

  const std::string dir = dirName(path);
  // Only the lower-case suffix is removed: "X.Messages.JSON" keeps its whole
  // name as its stem.
  std::string_view stem = name;
  if (base::HasSuffix(stem, kMessagesSuffix)) stem.remove_suffix(kMessagesSuffix.size());
  const Manifest manifest = loadManifest(dir, stem);

  std::string source_id;
  // The first non-blank id found in a message outranks the envelope's, the manifest's and the
  // stem, in that order.
  for (const CurrentMessage& m : *env.messages) {
    if (std::string_view t = base::TrimSpace(m.session_id); !t.empty()) {
      source_id = std::string(t);
      break;
    }
  }
  if (source_id.empty()) source_id = firstNonBlank({env.session_id, manifest.session_id, stem});

  // A sub-agent's file lies beside the lead's and shares its session id: it
  // becomes a session of its own, named after the lead session and its stem.
  const bool lead = base::EqualFold(env.agent, "lead");
  // Compares the trimmed id with the envelope's raw one, so the stem is added only when they match
  // exactly. With "sessionId" "parent", the file "parent/child.messages.json" becomes
  // "parent/child", while "parent/parent.messages.json" stays "parent" because its stem is the
  // directory's name.
  if (!lead && source_id == env.session_id && !stem.empty() && stem != baseName(dir)) {
    source_id = source_id + "/" + std::string(stem);
  }

  ParsedSession result = newResult(path, static_cast<int64_t>(bytes.size()), source_id, options);
  schema::Session& s = result.Session;
  s.Metadata["format"] = "cline_sdk_messages_v1";
  setTrimmed(s.Metadata, "cline_source", manifest.source);
  setTrimmed(s.Metadata, "provider", manifest.provider);
  setTrimmed(s.Metadata, "model", manifest.model);
  setTrimmed(s.Metadata, "agent", env.agent);
  setTrimmed(s.Metadata, "task_type", env.task_type);
  setTrimmed(s.Metadata, "parent_session_id", manifest.parent_session_id);
  setTrimmed(s.Metadata, "agent_id", manifest.agent_id);
  setTrimmed(s.Metadata, "conversation_id", manifest.conversation_id);

  // The caller's project path is used only when the manifest names neither a workspace root nor a
  // working directory.
  s.ProjectPath = firstNonBlank({manifest.workspace_root, manifest.cwd, options.ProjectPath});
  s.RepoRemote = options.RepoRemote;
  s.Branch = options.Branch;
  // May stay empty here; a user message then supplies the title.
  s.Title = firstLine(firstNonBlank({manifest.title, manifest.prompt}));
  s.StartedAt = manifest.started_at;
  s.UpdatedAt = manifest.ended_at;
  // Keeps the later of the two times, so an older envelope time cannot move the end back.
  if (base::Time updated = parseTime(env.updated_at); updated.After(s.UpdatedAt)) {
    s.UpdatedAt = updated;
  }

  // "k" is the zero-based place in the file and also counts messages that are later dropped. It
  // serves as the id seed for a message without an id, so it must not be replaced by the number of
  // messages kept.
  for (size_t k = 0; k < env.messages->size(); ++k) {
    const CurrentMessage& m = (*env.messages)[k];
    base::Result<NormalizedMessage> normalized =
        normalizeCurrentMessage(m.id, m.role, m.content, parseTime(m.ts), m.session_id, m.agent);
    if (!normalized) {
      return base::Fail(
          MalformedErrorf("parse Cline {} message {}: {}", name, k, normalized.error().message()));
    }
    appendMessage(result, std::move(*normalized), m.id, static_cast<int64_t>(k), options);
  }
  finishCounts(result, options);
  return result;
}

}  // namespace strovia::parsers::cline::internal
