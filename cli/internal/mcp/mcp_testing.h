// Helpers for the tests of the MCP service and server: a small archive in a
// temporary directory, a fixed clock, a fixed environment and JSON helpers.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cli/internal/mcp/service.h"
#include "core/base/json/json.h"
#include "core/store/sqlite/store_testing.h"
#include "core/store/tables/import.h"

namespace strovia::mcp::testing {

// An AWS access key id that the standard scanner finds, and its marker.
inline constexpr char kSecret[] = "AKIAIOSFODNN7EXAMPLE";
inline constexpr char kMarker[] = "[REDACTED:aws_access_key]";

// 2026-01-02T10:00:00.5Z, the store's test clock.
inline const base::Clock& Clock() { return sqlite::testing::TestClock(); }

inline json::Node Args(std::string_view text) {
  auto doc = json::Parse(text);
  EXPECT_TRUE(doc.has_value()) << text;
  return doc ? json::Node::FromValue(doc->root()) : json::Node::Map();
}

// The value as compact JSON.
template <typename T>
std::string Compact(const T& v) {
  auto text = json::Marshal(v);
  EXPECT_TRUE(text.has_value());
  return text ? *text : "";
}

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = sqlite::testing::OpenOrDie(dir_.path() + "/strovia.db");
    ASSERT_TRUE(store_);
  }

  // A local service whose environment holds only `env_` (no embedder, no
  // model key unless a test sets them).
  Service Local() const {
    Service s;
    s.Store = store_.get();
    s.DataDir = dir_.path();
    s.Clock = &Clock();
    s.Env = [env = env_](const char* name) {
      auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    };
    return s;
  }

  void Import(schema::Session session, std::vector<schema::Chunk> chunks = {},
              std::vector<schema::Event> events = {}) {
    sqlite::SessionImport in;
    in.Session = std::move(session);
    in.Chunks = std::move(chunks);
    in.Events = std::move(events);
    auto st = sqlite::ImportSession(*store_, in);
    ASSERT_TRUE(st) << st.error().message();
  }

  base::Result<ToolResult> Call(std::string_view name, std::string_view args) const {
    return Local().Call(base::Context::Background(), name, Args(args));
  }

  sqlite::testing::TempDir dir_;
  std::unique_ptr<sqlite::Store> store_;
  std::map<std::string, std::string> env_;
};

}  // namespace strovia::mcp::testing
