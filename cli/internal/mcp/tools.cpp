/*
 * Builds the list of tool descriptions that agents are shown. Tools() writes the list as one
 * literal table: each entry names its arguments through String() and Integer(), objectSchema()
 * turns those into a JSON Schema node, and MakeTool() wraps the node with the tool's name and
 * description. The string views held by Property point at literals and are copied into owned
 * strings as nodes are built, so the returned vector refers to nothing in the table. No state is
 * kept between calls.
 */
#include "cli/internal/mcp/tools.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace strovia::mcp {

namespace {

// One advertised argument, in the order it is declared.
struct Property {
  std::string_view name;
  std::string_view type;  // "string" or "integer"
  std::string_view description;
  // Absent means the schema gets no "default" key for the argument, which is different from a
  // default of 0.
  std::optional<int64_t> default_value = std::nullopt;
};

Property String(std::string_view name, std::string_view description) {
  return {name, "string", description};
}

// The default comes second here, so in the table it sits between name and description, although it
// is the last member of Property.
Property Integer(std::string_view name, int64_t default_value, std::string_view description) {
  return {name, "integer", description, default_value};
}

// Maps, not objects: the written schema lists every key in byte order.
json::Node objectSchema(std::initializer_list<Property> properties,
                        std::initializer_list<std::string_view> required) {
  json::Node props = json::Node::Map();
  // Declaration order matters to the reader of the table alone. "query" is declared first in
  // "search_sessions", yet "account_hint" comes first in the written JSON.
  for (const Property& p : properties) {
    json::Node prop = json::Node::Map();
    prop.Set("type", json::Node::String(std::string(p.type)));
    prop.Set("description", json::Node::String(std::string(p.description)));
    // This tests whether a default was given, not its value, so Integer("x", 0, ...) would still
    // write "default":0.
    if (p.default_value) prop.Set("default", json::Node::Int(*p.default_value));
    props.Set(std::string(p.name), std::move(prop));
  }
  // An array, unlike the maps, keeps the order given. The names are not checked against
  // `properties`, so whoever renames an argument must change both lists. With no required names
  // the key is still written, as "required":[].
  json::Node req = json::Node::Array();
  for (std::string_view name : required) req.Append(json::Node::String(std::string(name)));

  json::Node schema = json::Node::Map();
  schema.Set("type", json::Node::String("object"));
  schema.Set("properties", std::move(props));
  schema.Set("required", std::move(req));
  // Tells clients that argument names outside `properties` are not accepted.
  schema.Set("additionalProperties", json::Node::Bool(false));
  return schema;
}

// The braces fill Tool by position: Name, Description, InputSchema, Redacted. Reordering the
// struct's members means reordering these values too. The last one marks the tool as redacted, and
// no caller can choose otherwise.
Tool MakeTool(std::string_view name, std::string_view description, json::Node schema) {
  return Tool{std::string(name), std::string(description), std::move(schema), true};
}

}  // namespace

std::vector<Tool> Tools() {
  std::vector<Tool> tools;
  // Only a capacity, which saves reallocations; the number of tools is set by the push_back calls
  // below. Their order is the order of the listing, and the tests pick out entries by index.
  tools.reserve(7);
  // Just "query" is required. The other arguments narrow the search, and "limit" is the one with
  // an advertised default.
  tools.push_back(MakeTool(
      "search_sessions", "Search local Strovia sessions and return cited redacted snippets.",
      objectSchema(
          {
              String("query", "Search text."),
              Integer("limit", 10, "Maximum results to return."),
              String("source", "Only return sessions from this source type."),
              String("type", "Only return chunks with this chunk type."),
              String("account_hint", "Only return sessions with this local account hint."),
              String("machine_id", "Only return sessions captured on this machine id."),
              String("from",
                     "Only return sessions updated at or after this RFC3339 timestamp or "
                     "YYYY-MM-DD date."),
              String("to",
                     "Only return sessions updated at or before this RFC3339 timestamp or "
                     "YYYY-MM-DD date."),
              String("command",
                     "Only return chunks whose command metadata contains this exact command."),
              String("file_path",
                     "Only return chunks whose file metadata contains this exact path."),
              String("risk", "Only return chunks with a matching risk event."),
          },
          {"query"})));
  tools.push_back(MakeTool(
      "get_session", "Return a redacted session summary by id.",
      objectSchema(
          {
              String("id", "Strovia session id."),
              Integer("max_tokens", 2000, "Approximate token budget for returned context."),
          },
          {"id"})));
  tools.push_back(
      MakeTool("create_continuation_pack", "Create a cited redacted handoff pack for a goal.",
               objectSchema(
                   {
                       String("query", "Goal or topic for the continuation pack."),
                       Integer("max_tokens", 4000, "Approximate token budget for the pack."),
                   },
                   {"query"})));
  // The empty second list means a call without arguments satisfies this schema.
  tools.push_back(MakeTool(
      "find_risky_events", "Return risky local events without surrounding message content.",
      objectSchema(
          {
              String("since", "Optional duration such as 24h."),
              String("from", "Optional RFC3339 timestamp or YYYY-MM-DD lower bound."),
              Integer("limit", 50, "Maximum events to return."),
          },
          {})));
  // "question" is the required one here, while "query" is required in "search_sessions" and
  // "create_continuation_pack".
  tools.push_back(MakeTool(
      "ask", "Return cited redacted local context for a question.",
      objectSchema(
          {
              String("question", "Question to answer from local context."),
              String("query", "Optional retrieval query; defaults to the question."),
              String("session_id", "Optional session id to restrict returned context."),
              Integer("max_tokens", 4000, "Approximate token budget for returned context."),
          },
          {"question"})));
  // Neither the path nor the remote is listed as required, so the schema alone does not demand
  // that a project be named.
  tools.push_back(MakeTool(
      "get_project_memory", "Summarize cited redacted memory for a project path or repository.",
      objectSchema(
          {
              String("project_path", "Project path or path fragment."),
              String("repo_remote", "Repository remote or remote fragment."),
              String("query", "Optional search query within matching project sessions."),
              Integer("limit", 8, "Maximum items to return."),
          },
          {})));
  tools.push_back(
      MakeTool("capture_note", "Capture an explicit local note as a redacted import-source memory.",
               objectSchema(
                   {
                       String("note", "Note text to store locally."),
                       String("id", "Optional stable note id."),
                       String("title", "Optional session title."),
                       String("project_path", "Optional project path for project memory lookup."),
                       String("repo_remote", "Optional repository remote."),
                       String("branch", "Optional branch name."),
                       String("account_hint", "Optional local account hint."),
                       String("machine_id", "Optional machine id."),
                   },
                   {"note"})));
  return tools;
}

}  // namespace strovia::mcp
