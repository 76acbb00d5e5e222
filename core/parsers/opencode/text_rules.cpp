// The text rules shared by both transcript forms: roles, commands, tool
// output, placeholders for attachments, agents and subtasks, error texts.
#include <fmt/format.h>

#include "core/base/json/writer.h"
#include "core/base/text.h"
#include "core/parsers/opencode/text_rules.h"
#include "core/parsers/opencode/values.h"

namespace strovia::parsers::opencode {
namespace {

// Turns loosely typed JSON values from a transcript into display text, with the empty string
// meaning that nothing was found. That convention lets the functions chain fallbacks: toolOutput
// goes from output to contentText, compactJSON and errorText, and toolCommand from extractCommand
// to compactJSON. Functions with several pieces collect them all, blanks included, and leave it to
// JoinNonEmpty to drop the empty ones. The last functions prepare key lists, ids, times and
// metadata.
std::string JoinNonEmpty(const std::vector<std::string>& pieces, std::string_view sep) {
  std::string out;
  for (const std::string& p : pieces) {
    // Skipping here keeps separators between real pieces: "a", "", "b" joined with a comma give
    // "a,b". A piece of spaces is not empty and stays, so callers trim first where that matters.
    if (p.empty()) continue;
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace

std::string normalizeRole(std::string_view role) {
  std::string r = base::ToLower(base::TrimSpace(role));
  if (r == "user" || r == "human") return std::string(schema::kRoleUser);
  if (r == "assistant" || r == "ai") return std::string(schema::kRoleAssistant);
  if (r == "system" || r == "developer" || r == "synthetic")
    return std::string(schema::kRoleSystem);
  if (r == "tool" || r == "shell" || r == "terminal") return std::string(schema::kRoleTool);
  // Empty tells the caller that the word is unknown; no role is assumed.
  return {};
}

bool isShellTool(std::string_view name) {
  std::string n = base::ToLower(base::TrimSpace(name));
  return n == "bash" || n == "exec" || n == "shell" || n == "terminal" || n == "exec_command";
}

std::string toolCommand(std::string_view name, const json::Value& input) {
  if (isShellTool(name)) {
    std::string command = extractCommand(input);
    // A shell call without a readable command still shows its input: {"timeout":5} comes back as
    // that JSON.
    if (!command.empty()) return command;
  }
  return compactJSON(input);
}

std::string extractCommand(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kString:
      return Trimmed(v.String());
    case json::Kind::kArray: {
      std::vector<std::string> words;
      // Words are joined with plain spaces and no quoting: ["ls","-la"] gives "ls -la".
      for (json::Value e : v.elements()) words.push_back(stringValue(e));
      return JoinNonEmpty(words, " ");
    }
    case json::Kind::kObject: {
      std::string command = extractString(v, {"command", "cmd"});
      if (!command.empty()) return command;
      // Reached when neither name holds text. The value may be a text, a list or another record,
      // so {"commands":["make","test"]} gives "make test"; an absent member ends the recursion
      // with an empty string.
      return extractCommand(v.Find("commands"));
    }
    default:
      return {};
  }
}

std::string toolOutput(const json::Value& state) {
  if (!state.IsObject()) return {};
  std::vector<std::string> pieces;
  std::string output = stringValue(state.Find("output"));
  // Any output text hides content, result and error, which are read only as substitutes for it.
  if (!output.empty()) {
    pieces.push_back(std::move(output));
  } else {
    std::string first = contentText(state.Find("content"));
    if (first.empty()) {
      json::Value result = state.Find("result");
      // A result that is present and not null is chosen over the error even when compactJSON turns
      // it into an empty string, as it does for {}.
      first = result.present() && !result.IsNull() ? compactJSON(result)
                                                   : errorText(state.Find("error"));
    }
    pieces.push_back(std::move(first));
  }
  // Attachments are added whichever source gave the main text.
  pieces.push_back(contentText(state.Find("attachments")));
  // Trimming before the join turns blank pieces into empty ones, which would otherwise leave stray
  // lines.
  for (std::string& p : pieces) p = Trimmed(p);
  return Trimmed(JoinNonEmpty(pieces, "\n"));
}

std::string contentText(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kString:
      return Trimmed(v.String());
    case json::Kind::kArray: {
      std::vector<std::string> pieces;
      for (json::Value e : v.elements()) {
        // Bare strings within a list are skipped; a record can give both its text and a
        // placeholder, in that order.
        if (!e.IsObject()) continue;
        pieces.push_back(extractString(e, {"text", "content"}));
        pieces.push_back(contentAttachmentPlaceholder(e));
      }
      return Trimmed(JoinNonEmpty(pieces, "\n"));
    }
    case json::Kind::kObject:
      return Trimmed(JoinNonEmpty(
          {extractString(v, {"text", "content", "output"}), contentAttachmentPlaceholder(v)},
          "\n"));
    default:
      return {};
  }
}

std::string contentAttachmentPlaceholder(const json::Value& record) {
  std::string type = base::ToLower(stringValue(record.Find("type")));
  // Either sign is enough: a record without a type still counts as an attachment when it names a
  // mime type.
  if (type == "file" || type == "image" || type == "media" ||
      !extractString(record, {"mime", "mediaType"}).empty()) {
    return attachmentPlaceholder(record);
  }
  return {};
}

std::string attachmentPlaceholder(const json::Value& v) {
  if (v.IsObject()) {
    // The mime type wins over the general type: an image named a.png gives "[Attached image/png:
    // a.png]" with a mime type and "[Attached image: a.png]" without one.
    std::string kind = extractString(v, {"mime", "mediaType"});
    if (kind.empty())
      kind = base::EqualFold(stringValue(v.Find("type")), "image") ? "image" : "file";
    std::string label = safeAttachmentLabel(extractString(v, {"filename", "name"}));
    // A refused file name, such as a data URL, is treated like a missing one, so the source path
    // gets its turn.
    if (label.empty()) {
      json::Value source = v.Find("source");
      if (source.IsObject()) label = safeAttachmentLabel(stringValue(source.Find("path")));
    }
    if (label.empty()) label = "file";
    return fmt::format("[Attached {}: {}]", kind, label);
  }
  if (v.IsString()) {
    std::string label = safeAttachmentLabel(v.String());
    return fmt::format("[Attached file: {}]", label.empty() ? "file" : label);
  }
  return "[Attached file: file]";
}

std::string safeAttachmentLabel(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  // The limit counts bytes, not characters, after trimming; 256 is still accepted.
  if (t.empty() || t.size() > 256) return {};
  // A data URL holds the file's content itself, which does not belong in a label.
  if (t.size() >= 5 && base::EqualFold(t.substr(0, 5), "data:")) return {};
  if (t.find('\r') != std::string_view::npos || t.find('\n') != std::string_view::npos) return {};
  return std::string(t);
}

std::string agentPlaceholder(const json::Value& v) {
  std::string name;
  if (v.IsObject()) {
    name = extractString(v, {"name", "agent", "id"});
  } else if (v.IsString()) {
    name = Trimmed(v.String());
  }
  return "[Agent: " + (name.empty() ? std::string("agent") : name) + "]";
}

std::string subtaskPlaceholder(const json::Value& v) {
  // A value that is not a record has no agent to show and reads as "[Subtask: agent]".
  json::Value record = mapValue(v);
  std::string agent = stringValue(record.Find("agent"));
  std::string out = "[Subtask: " + (agent.empty() ? std::string("agent") : agent) + "]";
  std::string description = stringValue(record.Find("description"));
  if (!description.empty()) out += "\nDescription: " + description;
  std::string prompt = stringValue(record.Find("prompt"));
  if (!prompt.empty()) out += "\nPrompt: " + prompt;
  return out;
}

std::string errorText(const json::Value& v) {
  if (v.IsObject()) {
    std::string text = extractString(v, {"message", "error"});
    if (!text.empty()) return text;
    json::Value data = v.Find("data");
    // Looks one level down: {"data":{"message":"m"}} gives "m".
    if (data.IsObject()) return extractString(data, {"message", "error"});
    return {};
  }
  if (v.IsString()) return Trimmed(v.String());
  return {};
}

std::string compactJSON(const json::Value& v) {
  if (!v.present() || v.IsNull()) return {};
  if (v.IsString()) return Trimmed(v.String());
  std::string out;
  json::Writer w(out);
  w.WriteValue(v);
  // If the writer fails, whatever it has put into `out` so far is dropped.
  if (!w.Finish()) return {};
  if (out == "null" || out == "{}" || out == "[]") return {};
  return out;
}

std::string joinedKeys(std::vector<std::string> keys) {
  std::erase_if(keys, [](const std::string& k) { return k.empty(); });
  // Sorting makes the result independent of the input order; duplicates stay, so b, a, b gives
  // "a,b,b".
  sortStrings(keys);
  return base::Join(keys, ",");
}

std::vector<std::string> nonEmptyStrings(std::initializer_list<std::string_view> texts) {
  std::vector<std::string> out;
  for (std::string_view t : texts) {
    std::string_view trimmed = base::TrimSpace(t);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

std::vector<std::string> nonEmptyStrings(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const std::string& t : texts) {
    std::string_view trimmed = base::TrimSpace(t);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

std::string canonicalMessageID(std::string_view session_id, std::string_view message_id) {
  // The session id is part of the input, so equal message ids in two sessions are kept apart.
  return stableID({"opencode", session_id, "message", message_id});
}

base::Time firstTime(std::initializer_list<base::Time> times) {
  // The argument order is the preference: a later argument is not used for being earlier in time.
  for (const base::Time& t : times) {
    if (!t.IsZero()) return t;
  }
  return {};
}

schema::StringMap mergeMetadata(const schema::StringMap& base, const schema::StringMap& addition) {
  schema::StringMap out = base;
  // The addition wins on a shared key, even with an empty value.
  for (const auto& [k, v] : addition) out[k] = v;
  return out;
}

}  // namespace strovia::parsers::opencode
