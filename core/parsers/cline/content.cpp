// Message content: a text or a list of content blocks, turned into a
// message's text parts and its tool events.
#include <string>
#include <vector>

#include "core/base/text.h"
#include "core/parsers/cline/internal.h"

namespace strovia::parsers::cline::internal {
namespace {

// One struct serves every block kind, and "type" tells which fields matter. "input" and "content"
// stay undecoded JSON, because a tool result's content may be a text or another list of blocks.
struct ContentBlock {
  std::string type, text, thinking, path, media_type, id, name, tool_use_id;
  json::Value input, content;
  bool is_error = false;
};

// Each text field is checked whatever the block's type, so a wrongly typed "path" fails even a
// text block. "input" and "content" are taken without a check here.
base::Result<ContentBlock> decodeBlock(json::Value v) {
  ContentBlock b;
  b.type = TRY(textField(v, "type"));
  b.text = TRY(textField(v, "text"));
  b.thinking = TRY(textField(v, "thinking"));
  b.path = TRY(textField(v, "path"));
  b.media_type = TRY(textField(v, "mediaType"));
  b.id = TRY(textField(v, "id"));
  b.name = TRY(textField(v, "name"));
  b.input = v.FindFold("input");
  b.tool_use_id = TRY(textField(v, "tool_use_id"));
  b.content = v.FindFold("content");
  b.is_error = TRY(boolField(v, "is_error"));
  return b;
}

// One bad block fails the whole list; a value that recordListOf reports as no list gives an empty
// vector instead.
base::Result<std::vector<ContentBlock>> decodeBlocks(json::Value list) {
  std::optional<std::vector<json::Value>> elements = TRY(recordListOf(list));
  std::vector<ContentBlock> blocks;
  if (!elements) return blocks;
  blocks.reserve(elements->size());
  for (json::Value e : *elements) blocks.push_back(TRY(decodeBlock(e)));
  return blocks;
}

// Callers test for a blank path first, which would otherwise come out as "[file: ]".
std::string filePart(std::string_view path) {
  return "[file: " + std::string(base::TrimSpace(path)) + "]";
}

// A blank media type still leaves a trace of the image, as "[image: image]".
std::string imagePart(std::string_view media_type) {
  std::string_view m = base::TrimSpace(media_type);
  return "[image: " + std::string(m.empty() ? "image" : m) + "]";
}

std::string joinTrimmed(const std::vector<std::string>& parts) {
  return std::string(base::TrimSpace(base::Join(parts, "\n")));
}

}  // namespace

// Flattens a tool result's content into one text. It never fails: undecodable content gives an
// empty text, so the message around it survives. Nested tool blocks are left out, and type words
// must match exactly here, while normalizeCurrentMessage trims and lower-cases them first.
std::string safeBlockContent(json::Value content) {
  if (content.IsNull()) return {};
  if (content.IsString()) return std::string(base::TrimSpace(content.String()));
  base::Result<std::vector<ContentBlock>> blocks = decodeBlocks(content);
  if (!blocks) return {};
  std::vector<std::string> parts;
  for (const ContentBlock& b : *blocks) {
    if (b.type == "text") {
      std::string_view t = base::TrimSpace(b.text);
      if (!t.empty()) parts.emplace_back(t);
    } else if (b.type == "file") {
      if (!base::TrimSpace(b.path).empty()) parts.push_back(filePart(b.path));
    } else if (b.type == "image") {
      parts.push_back(imagePart(b.media_type));
    }
  }
  return joinTrimmed(parts);
}

// Sorts a tool call by words found inside its name. The input supplies only the command and path,
// so a call whose input is not an object still gets its type from the name.
schema::Event eventForToolUse(std::string_view name, json::Value input) {
  schema::Event event;
  event.Type = schema::kEventToolCall;
  event.Text = std::string(name);
  if (input.IsObject()) {
    event.Command = stringFromMap(input, {"command", "cmd", "shell_command"});
    event.FilePath = stringFromMap(input, {"path", "file_path", "filePath", "target_file"});
  }
  std::string tool = base::ToLower(base::TrimSpace(name));
  // The order decides when a name holds words of several groups: "edit_terminal" counts as a shell
  // command, because "terminal" is looked for before "edit".
  if (containsAny(tool, {"execute", "command", "terminal", "bash", "shell"})) {
    event.Type = schema::kEventShellCommand;
  } else if (containsAny(tool, {"delete", "remove_file"})) {
    event.Type = schema::kEventFileDelete;
  } else if (containsAny(tool, {"write", "edit", "replace", "create_file"})) {
    event.Type = schema::kEventFileWrite;
  }
  return event;
}

// Builds one message and its tool events in a single pass over the blocks. Session id, sequence
// number and event ids are not set here; the caller hands the result to appendMessage.
base::Result<NormalizedMessage> normalizeCurrentMessage(std::string_view source_message_id,
                                                        std::string_view role_word,
                                                        json::Value content,
                                                        const base::Time& created_at,
                                                        std::string_view source_session_id,
                                                        std::string_view source_agent) {
  NormalizedMessage out;
  schema::Message& msg = out.message;
  msg.CreatedAt = created_at;
  msg.Role = parseRole(role_word);
  // Leaves before the metadata is set, so a message without content carries just its time and
  // role, and the role may be empty.
  if (content.IsNull()) return out;

  std::vector<std::string> parts;
  std::vector<ContentBlock> blocks;
  if (content.IsString()) {
    std::string_view t = base::TrimSpace(content.String());
    if (!t.empty()) parts.emplace_back(t);
  } else {
    base::Result<std::vector<ContentBlock>> decoded = decodeBlocks(content);
    // The decoder's own error is replaced by fixed words; parseCurrent puts the file name and
    // message index in front.
    if (!decoded) return base::Fail(base::NewError("invalid content blocks"));
    blocks = std::move(*decoded);
  }

  // Starts false for a plain text or an empty list, so neither is taken for a tool turn.
  bool all_tool_results = !blocks.empty();
  for (size_t i = 0; i < blocks.size(); ++i) {
    const ContentBlock& b = blocks[i];
    std::string type = base::ToLower(base::TrimSpace(b.type));
    if (type != "tool_result") all_tool_results = false;
    if (type == "text" || type == "thinking") {
      std::string_view t = base::TrimSpace(type == "text" ? b.text : b.thinking);
      if (!t.empty()) parts.emplace_back(t);
    } else if (type == "redacted_thinking") {
      parts.emplace_back("[redacted thinking]");
    } else if (type == "file") {
      if (!base::TrimSpace(b.path).empty()) parts.push_back(filePart(b.path));
    } else if (type == "image") {
      parts.push_back(imagePart(b.media_type));
    } else if (type == "tool_use") {
      std::string name(base::TrimSpace(b.name));
      if (name.empty()) name = "tool";
      parts.push_back("[tool_call: " + name + "]");
      schema::Event event = eventForToolUse(name, b.input);
      event.At = created_at;
      event.Metadata["tool_name"] = name;
      event.Metadata["tool_call_id"] = b.id;
      // The index counts every block, not just tool blocks: a call after one thinking and one text
      // block gets "2".
      event.Metadata["block_index"] = std::to_string(i);
      out.events.push_back(std::move(event));
    } else if (type == "tool_result") {
      std::string safe = safeBlockContent(b.content);
      // The placeholder goes into the message text alone; the event keeps an empty text.
      parts.push_back(safe.empty() ? "[tool result]" : safe);
      schema::Event event;
      event.Type = schema::kEventToolResult;
      event.Text = safe;
      event.At = created_at;
      event.Metadata["tool_name"] = b.name;
      event.Metadata["tool_call_id"] = b.tool_use_id;
      event.Metadata["is_error"] = b.is_error ? "true" : "false";
      event.Metadata["block_index"] = std::to_string(i);
      // Copied rather than moved, because a failed result reuses the same event below with its
      // type changed to error.
      out.events.push_back(event);
      if (b.is_error) {
        event.Type = schema::kEventError;
        out.events.push_back(std::move(event));
      }
    }
  }

  // Overrides the written role: a "user" message made up of nothing but tool results becomes a
  // tool message.
  if (all_tool_results) {
    msg.Role = schema::kRoleTool;
  } else if (msg.Role.empty() && (!parts.empty() || !out.events.empty())) {
    // An unrecognised role gets a name only when the message has something to show; otherwise it
    // stays empty.
    msg.Role = schema::kRoleUnknown;
  }
  msg.Text = joinTrimmed(parts);
  msg.Metadata["source_message_id"] = std::string(source_message_id);
  msg.Metadata["source_session_id"] = std::string(source_session_id);
  msg.Metadata["source_agent"] = std::string(source_agent);
  return out;
}

}  // namespace strovia::parsers::cline::internal
