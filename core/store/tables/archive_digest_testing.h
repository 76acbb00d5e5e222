// What an archive holds, session by session, as text to compare two archives
// by: each session's counts, messages, events, chunks and full-text rows.
// For tests of imports that must leave the archive one clean import leaves.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/store/sqlite/store.h"
#include "core/store/tables/chunks.h"
#include "core/store/tables/risk_events.h"

namespace strovia::sqlite::testing {

inline std::string DigestMetadata(const schema::StringMap& m) {
  std::string out;
  for (const auto& [k, v] : m) out += fmt::format("{}={};", k, v);
  return out;
}

// How chunks enter a digest: each chunk as cut, or only how many chunks
// hold each message. A transcript resumed at its end has its new messages
// cut apart from the earlier ones, where a whole parse may group them with
// them; both index every message, and each once.
enum class Chunks { kAsCut, kPerMessage };

// Session id -> its rows as text. Times of import (the session's metadata
// aside) do not enter: two imports of the same data give the same text.
inline std::map<std::string, std::string> ArchiveDigest(Store& store,
                                                        Chunks chunk_form = Chunks::kAsCut) {
  std::map<std::string, std::string> out;
  auto sessions = store.ListSessions();
  EXPECT_TRUE(sessions) << sessions.error().message();
  if (!sessions) return out;
  for (const schema::Session& s : *sessions) {
    std::string& text = out[s.ID];
    text += fmt::format("session messages={} events={} title={}\n", s.MessageCount, s.EventCount,
                        s.Title);
    auto messages = store.ListMessages(s.ID);
    EXPECT_TRUE(messages);
    std::map<int64_t, int> holders;  // seq of a message with text -> chunks that hold it
    for (const schema::Message& m : messages.value_or(std::vector<schema::Message>{})) {
      if (m.Text.find_first_not_of(" \t\r\n") != std::string::npos) holders[m.Seq] = 0;
      text += fmt::format("message {} seq={} {} at={} {} [{}]\n", m.ID, m.Seq, m.Role,
                          m.CreatedAt.UnixNanoseconds(), m.Text, DigestMetadata(m.Metadata));
    }
    auto events = sqlite::ListSessionEventsAsStored(store, s.ID);
    EXPECT_TRUE(events);
    for (const schema::Event& e : events.value_or(std::vector<schema::Event>{})) {
      text += fmt::format("event {} of={} {} {} {} {} risk={} at={}\n", e.ID, e.MessageID, e.Type,
                          e.Command, e.FilePath, e.Text, e.Risk, e.At.UnixNanoseconds());
    }
    auto chunks = sqlite::ListChunks(store, s.ID, 1 << 30);
    EXPECT_TRUE(chunks);
    for (const schema::Chunk& c : chunks.value_or(std::vector<schema::Chunk>{})) {
      if (chunk_form == Chunks::kAsCut) {
        text += fmt::format("chunk {} {} {}-{} {}\n", c.ID, c.Type, c.MsgStart, c.MsgEnd, c.Text);
      }
      // A blank message between two others may or may not fall in a range.
      for (auto it = holders.lower_bound(c.MsgStart); it != holders.end() && it->first <= c.MsgEnd;
           ++it) {
        ++it->second;
      }
    }
    if (chunk_form == Chunks::kPerMessage) {
      for (const auto& [seq, n] : holders) text += fmt::format("seq {} in {} chunks\n", seq, n);
    }
  }
  return out;
}

// Expects two digests equal, naming the first session that differs.
inline void ExpectSameArchive(const std::map<std::string, std::string>& got,
                              const std::map<std::string, std::string>& want) {
  EXPECT_EQ(got.size(), want.size()) << "sessions";
  for (const auto& [id, text] : want) {
    auto it = got.find(id);
    if (it == got.end()) {
      ADD_FAILURE() << "session " << id << " missing";
      continue;
    }
    if (it->second != text) {
      ADD_FAILURE() << "session " << id << " differs:\n--- got\n"
                    << it->second.substr(0, 4000) << "\n--- want\n"
                    << text.substr(0, 4000);
    }
  }
}

}  // namespace strovia::sqlite::testing
