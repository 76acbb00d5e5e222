// The seven tools that the MCP server offers to agents: names, one-line
// descriptions and JSON input schemas, in the order agents see them.
//
// The schemas only advertise arguments; nothing enforces them. Each tool
// reads the members it knows with the readers of arguments.h and checks its
// required arguments itself.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "core/base/json/node.h"
#include "core/base/json/record.h"

namespace strovia::mcp {

struct Tool {
  std::string Name;
  std::string Description;
  // {"additionalProperties":false,"properties":{...},"required":[...],
  //  "type":"object"}; every object in it is written with sorted keys.
  json::Node InputSchema;
  // True for every tool: its output passes the secret scanner or comes
  // redacted from the cloud.
  bool Redacted = false;
};

// The listing of `mcp tools`: {"name","description","input_schema","redacted"}.
constexpr auto JsonFields(const Tool*) {
  return std::tuple{
      json::Field{"name", &Tool::Name},
      json::Field{"description", &Tool::Description},
      json::Field{"input_schema", &Tool::InputSchema},
      json::Field{"redacted", &Tool::Redacted},
  };
}

// The seven tools, newly built on each call: "search_sessions",
// "get_session", "create_continuation_pack", "find_risky_events", "ask",
// "get_project_memory", "capture_note".
std::vector<Tool> Tools();

}  // namespace strovia::mcp
