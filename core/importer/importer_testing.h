// Helpers for the importer's tests: a temporary directory, small Claude Code
// and Codex transcript lines, and archive snapshots to compare two imports.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/text.h"
#include "core/importer/importer.h"
#include "core/importer/internal.h"
#include "core/internal/crashhook/crashhook.h"
#include "core/schema/json_schema.h"
#include "core/store/sqlite/store.h"
#include "core/store/tables/chunks.h"
#include "core/store/tables/risk_events.h"
#include "tests/support/same_fields.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace strovia::importer::testing {

// The unions of a session's copies made in this process from what the
// copies grew by, tied into the stored rows (not from the copies whole).
inline int64_t UnitedFromTails() { return internal::UnitedFromTails(); }

// `File` is the name these tests know `Path` by.
class TempDir : public ::strovia::testsupport::TempDir {
 public:
  std::string File(const std::string& name) const { return Path(name); }
};

inline void WriteText(const std::string& path, const std::string& text, bool append = false) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, append ? std::ios::binary | std::ios::app : std::ios::binary);
  out << text;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::unique_ptr<sqlite::Store> OpenStore(const std::string& path) {
  auto store = sqlite::Store::Open(path);
  EXPECT_TRUE(store) << store.error().message();
  return store ? std::move(*store) : nullptr;
}

// ---- Claude Code lines ----

inline std::string ClaudeTime(int i) {
  return fmt::format("2026-03-01T09:{:02d}:{:02d}.000Z", (i / 60) % 60, i % 60);
}
inline std::string ClaudeUser(const std::string& session, int i, const std::string& text) {
  return fmt::format(
      R"({{"type":"user","sessionId":"{}","cwd":"/home/dev/shop","gitBranch":"main","uuid":"u-{}","timestamp":"{}","message":{{"role":"user","content":"{}"}}}})"
      "\n",
      session, i, ClaudeTime(i), text);
}
inline std::string ClaudeCommand(const std::string& session, int i, const std::string& text,
                                 const std::string& command) {
  return fmt::format(
      R"({{"type":"assistant","sessionId":"{}","uuid":"a-{}","timestamp":"{}","message":{{"role":"assistant","content":[{{"type":"text","text":"{}"}},{{"type":"tool_use","name":"Bash","input":{{"command":"{}"}}}}]}}}})"
      "\n",
      session, i, ClaudeTime(i), text, command);
}

// ---- Codex lines ----

inline std::string CodexTime(int i) {
  return fmt::format("2026-01-05T10:{:02d}:{:02d}.000Z", (i / 60) % 60, i % 60);
}
inline std::string CodexMeta(const std::string& id) {
  return fmt::format(
      R"({{"timestamp":"{}","type":"session_meta","payload":{{"id":"{}","timestamp":"{}","cwd":"/home/dev/shop","originator":"codex_cli_rs","cli_version":"0.50.0"}}}})"
      "\n",
      CodexTime(0), id, CodexTime(0));
}
inline std::string CodexMessage(int i, const std::string& role, const std::string& text) {
  const char* kind = role == "user" ? "input_text" : "output_text";
  return fmt::format(
      R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"message","role":"{}","content":[{{"type":"{}","text":"{}"}}]}}}})"
      "\n",
      CodexTime(i), role, kind, text);
}
inline std::string CodexCommand(int i, const std::string& call, const std::string& cmd) {
  return fmt::format(
      R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"function_call","name":"exec_command","arguments":"{{\"cmd\":\"{}\"}}","call_id":"{}"}}}})"
      "\n"
      R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"function_call_output","call_id":"{}","output":"done"}}}})"
      "\n",
      CodexTime(i), cmd, call, CodexTime(i), call);
}

// ---- what an archive holds for one session, for comparing two imports ----

struct SessionView {
  schema::Session Session;
  std::vector<schema::Message> Messages;
  std::vector<schema::Event> Events;
  std::vector<schema::Chunk> Chunks;
};

inline SessionView ReadSession(sqlite::Store& store, const std::string& id) {
  SessionView v;
  auto s = store.GetSession(id);
  EXPECT_TRUE(s) << s.error().message();
  if (s) v.Session = *s;
  auto m = store.ListMessages(id);
  EXPECT_TRUE(m);
  if (m) v.Messages = *m;
  auto events = sqlite::ListAllEvents(store);
  EXPECT_TRUE(events);
  if (events) {
    for (auto& e : *events) {
      if (e.SessionID == id) v.Events.push_back(e);
    }
  }
  auto c = sqlite::ListChunks(store, id, 100000);
  EXPECT_TRUE(c);
  if (c) v.Chunks = *c;
  return v;
}

// The ids of the messages a session's chunks cover, each as often as it is
// covered: chunks cut apart elsewhere still cover every message as often.
inline std::multiset<std::string> CoveredMessageIDs(const SessionView& v) {
  std::multiset<std::string> ids;
  for (const auto& c : v.Chunks) {
    for (auto id : base::Split(c.Metadata.at("message_ids"), ",")) ids.emplace(id);
  }
  return ids;
}

// What two reads of a session may differ in: fields of its records by name,
// and its chunks as a whole.
struct SessionDifferences {
  std::vector<std::string_view> session, message, event, chunk;
  bool chunks_differ = false;
};

// Two reads of a session hold the same records: every field of the session
// and of each message, event and chunk, in order, but for the differences
// allowed. The records' field tables drive it, so a field added to a record
// is compared without an edit here.
inline void ExpectSameSession(const SessionView& got, const SessionView& want,
                              const SessionDifferences& allowed = {}) {
  {
    SCOPED_TRACE("session " + want.Session.ID);
    testsupport::ExpectSameFields(got.Session, want.Session, allowed.session);
  }
  auto same_lists = [](const auto& got_list, const auto& want_list, const auto& except,
                       const char* what) {
    ASSERT_EQ(got_list.size(), want_list.size()) << what;
    for (size_t i = 0; i < want_list.size(); ++i) {
      SCOPED_TRACE(std::string(what) + " " + want_list[i].ID);
      testsupport::ExpectSameFields(got_list[i], want_list[i], except);
    }
  };
  same_lists(got.Messages, want.Messages, allowed.message, "message");
  same_lists(got.Events, want.Events, allowed.event, "event");
  if (!allowed.chunks_differ) same_lists(got.Chunks, want.Chunks, allowed.chunk, "chunk");
}

// Runs `work` in a child process that stops at the crash point `point`
// (reporting under `crash_dir`), checks that it got there, and kills it
// there, as a crash would.
inline void CrashAt(const std::string& point, const std::string& crash_dir,
                    const std::function<void()>& work) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv(crashhook::kPointVar, point.c_str(), 1);
    setenv(crashhook::kDirVar, crash_dir.c_str(), 1);
    work();
    _exit(3);
  }
  std::string ready;
  (void)testsupport::WaitUntil(
      [&] {  // a child that never gets there fails below
        ready = ReadText(crash_dir + "/ready");
        return !ready.empty();
      },
      std::chrono::seconds(20));
  int status = 0;
  const bool exited = waitpid(child, &status, WNOHANG) == child;
  EXPECT_FALSE(exited) << "child exited with status " << WEXITSTATUS(status);
  EXPECT_EQ(ready, crashhook::ReadyText(point, child));
  if (!exited) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
}

}  // namespace strovia::importer::testing
