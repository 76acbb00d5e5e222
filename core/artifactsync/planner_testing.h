// A small archive for the planner's tests: a data directory with cloud sync
// on for the source artifacts, a Codex root, sessions of this machine, and a
// clock that moves one millisecond per reading.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/artifactsync/planner.h"
#include "core/artifactsync/spool.h"
#include "core/base/encoding.h"
#include "core/base/sha256.h"
#include "core/cloudsync/state.h"
#include "core/schema/records_testing.h"
#include "core/store/cloudledger/artifact_uploads.h"
#include "core/store/sqlite/store.h"
#include "core/store/tables/import.h"
#include "tests/support/clock.h"
#include "tests/support/temp_dir.h"

namespace strovia::artifactsync::internal::testing {

// Config() gives this value to the planner and AddSession() uses it as its default, so sessions
// match the planner's machine unless a test passes another one.
inline constexpr const char* kMachine = "machine_this";

// Hashes the whole text in one call, which gives tests a value to compare with a checksum that was
// built up block by block.
inline std::string Hex(std::string_view bytes) { return base::HexEncode(base::Sha256(bytes)); }

// Collects what is written to it: a tar or spool file in memory.
class StringSink final : public byteSink {
 public:
  base::Status Write(std::string_view bytes) override {
    data += bytes;
    return base::Ok();
  }
  std::string data;
};

class PlannerTest : public ::testing::Test {
 protected:
  // A failed ASSERT here also keeps the test body from running, so tests may use store_ without
  // checking it.
  void SetUp() override {
    dir_ = tmp_.path();
    data_dir_ = dir_ + "/data";
    codex_root_ = dir_ + "/codex";
    std::filesystem::create_directories(codex_root_);
    auto store = sqlite::Store::Open(data_dir_ + "/strovia.db");
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    EnableSync({"source_artifacts"});
    sources_ = {{"codex", codex_root_, "", "", ""}};
  }
  // Closes the store while the directory behind tmp_ still exists.
  void TearDown() override { store_.reset(); }

  // Enable() needs the state that the migration step returns, hence the order. A failed ASSERT
  // leaves only this helper, not its caller.
  void EnableSync(const std::vector<std::string>& classes) {
    auto state = cloudsync::EnsureDisabledMigration(data_dir_, false);
    ASSERT_TRUE(state) << state.error().message();
    ASSERT_TRUE(cloudsync::Enable(data_dir_, *state, {}, classes));
  }

  // Writes the file and moves its modification time on, so that every
  // write changes its watermark.
  void Write(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    {
      // The inner block closes the stream before the time is set. A flush after SetMtime() would
      // put the current time back on the file.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << bytes;
    }
    SetMtime(path, ++mtime_);
  }
  void SetMtime(const std::string& path, int64_t sec) {
    // Sets access and modification time alike to a whole second, with no nanoseconds.
    struct timespec times[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  schema::Session AddSession(const std::string& id, const std::string& path,
                             const std::string& machine = kMachine,
                             const std::string& type = "codex", bool with_path = true) {
    // A failed import marks the test as failed but still returns the session. With with_path false
    // the session has no "source_path" entry from this helper, whatever `path` says.
    sqlite::SessionImport import;
    import.Session = schema::testing::MakeSession(id, {.SourceType = type,
                                                       .Title = "",
                                                       .MachineID = machine,
                                                       .StartedAt = base::Time::Unix(1767340000),
                                                       .UpdatedAt = base::Time::Unix(1767340000)});
    if (with_path) import.Session.Metadata["source_path"] = path;
    auto st = sqlite::ImportSession(*store_, import);
    EXPECT_TRUE(st) << st.error().message();
    return import.Session;
  }

  // The store and the clock are lent as plain pointers, so a planner made from this must not
  // outlive the fixture.
  PlannerConfig Config() const {
    PlannerConfig c;
    c.Store = store_.get();
    c.DataDir = data_dir_;
    c.Sources = sources_;
    c.MachineID = kMachine;
    c.Now = &clock_;
    return c;
  }

  // Each call makes a new planner, so two calls share only what lies in the store, on disk and in
  // the clock.
  base::Result<std::vector<sqlite::ArtifactUpload>> Plan() {
    planner p = newPlanner(Config());
    return p.plan(base::Context::Background());
  }
  std::vector<sqlite::ArtifactUpload> PlanOk() {
    // On failure the test is marked as failed and the caller goes on with an empty list.
    auto jobs = Plan();
    EXPECT_TRUE(jobs) << jobs.error().message();
    return jobs ? *jobs : std::vector<sqlite::ArtifactUpload>{};
  }
  // The ledger by job id.
  std::map<std::string, sqlite::ArtifactUpload> Ledger() {
    // Reads the rows afresh on each call, so a map taken earlier does not show later changes.
    std::map<std::string, sqlite::ArtifactUpload> out;
    auto rows = sqlite::ListArtifactUploads(*store_);
    EXPECT_TRUE(rows);
    if (rows) {
      for (auto& r : *rows) out.emplace(r.ID, r);
    }
    return out;
  }

  // Members are destroyed in reverse order, so tmp_ stands first to outlast the store that lives
  // inside it.
  testsupport::TempDir tmp_;
  std::string dir_, data_dir_, codex_root_;
  std::vector<capture::SourceConfig> sources_;
  std::unique_ptr<sqlite::Store> store_;
  testsupport::FakeClock clock_{testsupport::kFakeClockStart, base::kMillisecond};
  // Seconds, raised before use: the first file gets 1767300001. The start lies 40,000 seconds
  // before the session times in AddSession().
  int64_t mtime_ = 1767300000;
};

}  // namespace strovia::artifactsync::internal::testing
