// Test helpers for the reconciler and blob maintenance: an archive in a
// temporary directory, small Codex rollouts in a Codex home, and direct
// reads of the rows a pass writes. Header-only, for tests.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/base/time.h"
#include "core/capture/capture_testing.h"
#include "core/capture/reconciler.h"
#include "core/capture/watermark.h"
#include "core/importer/importer.h"
#include "core/store/sqlite/store.h"
#include "core/store/tables/import_state.h"

namespace strovia::capture::testing {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A 36-character thread id ending in `n`, as Codex names its rollouts.
inline std::string ThreadID(int n) { return fmt::format("0199a000-0000-7000-8000-{:012d}", n); }

// One user message line of a rollout.
inline std::string CodexLine(int i) {
  return fmt::format(
      R"({{"timestamp":"2026-01-05T10:00:{:02d}.000Z","type":"response_item","payload":{{"type":"message","role":"user","content":[{{"type":"input_text","text":"message number {}"}}]}}}})"
      "\n",
      i % 60, i);
}

// A valid rollout of thread `n` with `messages` user messages.
inline std::string CodexRollout(int n, int messages = 1) {
  std::string out = fmt::format(
      R"({{"timestamp":"2026-01-05T10:00:00.000Z","type":"session_meta","payload":{{"id":"{}","timestamp":"2026-01-05T10:00:00.000Z","cwd":"/home/dev/shop","originator":"codex_cli_rs","cli_version":"0.50.0"}}}})"
      "\n",
      ThreadID(n));
  for (int i = 1; i <= messages; ++i) out += CodexLine(i);
  return out;
}

// A rollout no parser accepts: a complete line that is not JSON.
inline constexpr std::string_view kMalformedRollout = "this is not json\n";

// An archive, a Codex home and a blob directory in one temporary directory.
class Archive {
 public:
  Archive() {
    auto opened = sqlite::Store::Open(dir.Path("strovia.db"));
    EXPECT_TRUE(opened) << opened.error().message();
    if (opened) store = std::move(*opened);
  }

  std::string SessionsRoot() const { return dir.Path("codex/sessions"); }
  std::string BlobDir() const { return dir.Path("blobs"); }

  // Writes the rollout of thread `n` under the Codex home; its path.
  std::string WriteRollout(int n, std::string_view content) const {
    return dir.Write(
        fmt::format("codex/sessions/2026/01/05/rollout-2026-01-05T10-00-00-{}.jsonl", ThreadID(n)),
        content);
  }

  // A Reconciler over the Codex home with a fixed pass time.
  Reconciler Codex(bool raw = false) const {
    Reconciler r;
    r.Store = store.get();
    r.Sources = {SourceConfig{"codex", SessionsRoot(), "", "", ""}};
    if (raw) r.BlobDir = BlobDir();
    r.Now = [t = PassTime] { return t; };
    return r;
  }

  sqlite::ImportState State(std::string_view type, std::string_view path) const {
    auto got = sqlite::IfFound(sqlite::GetImportState(*store, type, path));
    EXPECT_TRUE(got) << got.error().message();
    return got && *got ? **got : sqlite::ImportState{};
  }
  bool HasState(std::string_view type, std::string_view path) const {
    auto got = sqlite::IfFound(sqlite::GetImportState(*store, type, path));
    EXPECT_TRUE(got) << got.error().message();
    return got && got->has_value();
  }

  // Records a state for the file as it is now on disk, as an earlier import
  // with `parser_version` would have.
  void RecordState(const std::string& path, std::string_view parser_version, bool raw_preserved,
                   std::string watermark = "") const {
    if (watermark.empty()) {
      auto wm = internal::sourceFileWatermark("codex", path);
      ASSERT_TRUE(wm) << wm.error().message();
      watermark = *wm;
    }
    sqlite::ImportState s{"codex", path,          watermark, std::string(parser_version), 0, "",
                          "",      raw_preserved, PassTime};
    ASSERT_TRUE(sqlite::UpsertImportState(*store, s));
  }

  static std::string CodexVersion(const std::string& path) {
    return importer::ParserVersionForPath("codex", path);
  }

  base::Time PassTime = base::Time::Unix(1'800'000'000);
  TempDir dir;
  std::unique_ptr<sqlite::Store> store;
};

}  // namespace strovia::capture::testing
