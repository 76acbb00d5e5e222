// Test helpers for the reconciler and blob maintenance: an archive in a
// temporary directory, small Codex rollouts in a Codex home, and direct
// reads of the rows a pass writes. Header-only, for tests.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/base/time.h"
#include "core/capture/capture_testing.h"
#include "core/capture/reconciler.h"
#include "core/capture/watermark.h"
#include "core/importer/importer.h"
#include "core/store/sqlite/store.h"
#include "core/store/tables/chunks.h"
#include "core/store/tables/import_state.h"
#include "core/store/tables/risk_events.h"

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

// What SessionsDigest tells of each row beyond its place and contents.
struct DigestOf {
  bool MessageIDs = false;  // each message's id and seq
  bool EventIDs = true;     // each event's id
  bool Metadata = false;    // each message's metadata
};

// The archive's sessions as their reader sees them, to compare a history of
// passes with another or with one clean pass: every message (role, time,
// text) in the session's order and whether a chunk indexes it, and every
// event (kind, command, text) with the place of its message; counts and
// seqs checked against the rows on the way. The order is compared, not
// only the set: a session whose messages come in another order is another
// session to its reader. Chunks are cut per pass, as any resume cuts them:
// only what they cover is compared. A long text shows its start, length
// and end.
inline std::string SessionsDigest(sqlite::Store& store, const DigestOf& of = {}) {
  auto sessions = store.ListSessions();
  EXPECT_TRUE(sessions);
  std::string out;
  for (const schema::Session& s : sessions.value_or(std::vector<schema::Session>{})) {
    auto messages = store.ListMessages(s.ID);
    auto events = sqlite::ListSessionEventsAsStored(store, s.ID);
    auto chunks = sqlite::ListChunks(store, s.ID, 1 << 30);
    EXPECT_TRUE(messages && events && chunks);
    if (!messages || !events || !chunks) return out;
    EXPECT_EQ(s.MessageCount, static_cast<int64_t>(messages->size())) << "message_count";
    EXPECT_EQ(s.EventCount, static_cast<int64_t>(events->size())) << "event_count";
    std::set<int64_t> seqs;
    std::map<std::string, int64_t> place;  // message id -> its place in the session
    out += fmt::format("session {}\n", s.ID);
    for (const schema::Message& m : *messages) {
      EXPECT_TRUE(seqs.insert(m.Seq).second) << "seq " << m.Seq << " twice";
      place[m.ID] = static_cast<int64_t>(place.size());
      bool held = false;
      for (const schema::Chunk& c : *chunks)
        held = held || (c.MsgStart <= m.Seq && m.Seq <= c.MsgEnd);
      const std::string text = m.Text.size() <= 40
                                   ? m.Text
                                   : fmt::format("{}..{} bytes..{}", m.Text.substr(0, 16),
                                                 m.Text.size(), m.Text.substr(m.Text.size() - 16));
      std::string metadata;
      for (const auto& [k, v] : m.Metadata) metadata += fmt::format(" {}={}", k, v);
      out += fmt::format("message {}{} {} {}{} in {} chunks\n",
                         of.MessageIDs ? fmt::format("{} {} ", m.ID, m.Seq) : "", m.Role,
                         m.CreatedAt.UnixNanoseconds(), text, of.Metadata ? metadata : "",
                         held ? "some" : "no");
    }
    std::vector<std::pair<int64_t, std::string>> lines;
    for (const schema::Event& e : *events) {
      auto it = place.find(e.MessageID);
      const int64_t at = it == place.end() ? -1 : it->second;
      lines.emplace_back(
          at, fmt::format("event of message {}: {}{} {} {} {}", at, of.EventIDs ? e.ID + " " : "",
                          e.Type, e.Command, e.Text, e.At.UnixNanoseconds()));
    }
    std::sort(lines.begin(), lines.end());
    for (const auto& [at, line] : lines) out += line + "\n";
  }
  return out;
}

}  // namespace strovia::capture::testing
