// Test support for the session, search and redaction routes: an archive in a
// temporary directory, sessions written through the store, and the API
// served on 127.0.0.1 over it.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "cli/internal/api/server.h"
#include "cli/internal/apiserve/apiserve_testing.h"
#include "core/base/json/record.h"
#include "core/store/sqlite/store_testing.h"
#include "core/store/tables/import.h"

namespace strovia::api::testing {

inline constexpr const char* kRoutesToken = "tok-routes-0123456789";
// A key the standard scanner finds, and the marker that replaces it.
inline constexpr const char* kSecret = "AKIAABCDEFGHIJKLMNOP";
inline constexpr const char* kMarker = "[REDACTED:aws_access_key]";

class SessionRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = sqlite::testing::OpenOrDie(dir_.path() + "/strovia.db");
    ASSERT_NE(store_, nullptr);
    server_.Token = kRoutesToken;
    server_.Store = store_.get();
    server_.DataDir = dir_.path();
  }

  // An untitled session of `type` updated `updated` seconds after a fixed
  // time.
  static schema::Session Session(const std::string& id, const std::string& type = "codex",
                                 int64_t updated = 0) {
    return sqlite::testing::MakeSession(
        id, {.SourceType = type, .Title = "", .UpdatedAt = base::Time::Unix(1767349000 + updated)});
  }

  void Import(sqlite::SessionImport import) {
    auto st = sqlite::ImportSession(*store_, import);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  void Import(const schema::Session& session) {
    sqlite::SessionImport import;
    import.Session = session;
    Import(std::move(import));
  }

  // GET (or POST) against a fresh server over the archive.
  httplib::Result Get(const std::string& target) {
    if (!live_) live_ = std::make_unique<apiserve::testing::LiveServer>(server_.Handler());
    return live_->Client()->Get(target, Auth());
  }
  httplib::Result Post(const std::string& target) {
    if (!live_) live_ = std::make_unique<apiserve::testing::LiveServer>(server_.Handler());
    return live_->Client()->Post(target, Auth(), "", "application/json");
  }

  template <typename T>
  static T Decode(const httplib::Result& res) {
    T out;
    EXPECT_TRUE(res);
    if (!res) return out;
    auto st = json::Unmarshal(res->body, out);
    EXPECT_TRUE(st.has_value()) << st.error().message() << " in " << res->body;
    return out;
  }

  static httplib::Headers Auth() {
    return {{"Authorization", std::string("Bearer ") + kRoutesToken}};
  }

  sqlite::testing::TempDir dir_;
  std::unique_ptr<sqlite::Store> store_;
  Server server_;
  std::unique_ptr<apiserve::testing::LiveServer> live_;
};

}  // namespace strovia::api::testing
