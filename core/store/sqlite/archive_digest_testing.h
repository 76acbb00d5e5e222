// What an archive holds, session by session, as text to compare two archives
// by: each session's counts, messages, events, chunks and full-text rows.
// For tests of imports that must leave the archive one clean import leaves.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/store/sqlite/chunks.h"
#include "core/store/sqlite/risk_events.h"
#include "core/store/sqlite/store.h"

namespace strovia::sqlite::testing {

inline std::string DigestMetadata(const schema::StringMap& m) {
  std::string out;
  for (const auto& [k, v] : m) out += fmt::format("{}={};", k, v);
  return out;
}

// Session id -> its rows as text. Times of import (the session's metadata
// aside) do not enter: two imports of the same data give the same text.
inline std::map<std::string, std::string> ArchiveDigest(Store& store) {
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
    for (const schema::Message& m : messages.value_or(std::vector<schema::Message>{})) {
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
      text += fmt::format("chunk {} {} {}-{} {}\n", c.ID, c.Type, c.MsgStart, c.MsgEnd, c.Text);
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
