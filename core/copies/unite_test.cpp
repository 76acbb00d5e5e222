#include "core/copies/unite.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace strovia::copies {
namespace {

constexpr char kUniteSession[] = "s1";

// Message `n` of the conversation: its text and time follow n, so that a
// list of numbers is a list of messages.
schema::Message UniteMsg(int n, const std::string& copy_session = kUniteSession) {
  schema::Message m;
  m.ID = fmt::format("{}:message:{:04d}", copy_session, n);
  m.SessionID = kUniteSession;
  m.Seq = n;
  m.Role = n % 2 == 0 ? "assistant" : "user";
  m.Text = fmt::format("message {}", n);
  m.CreatedAt = base::Time::Unix(1'700'000'000 + n);
  return m;
}

// A copy of the numbered messages, positional ids of its own.
Copy UniteCopy(std::string name, const std::vector<int>& numbers) {
  Copy c;
  c.Name = std::move(name);
  c.SessionID = kUniteSession;
  for (size_t i = 0; i < numbers.size(); ++i) {
    schema::Message m = UniteMsg(numbers[i]);
    m.Seq = static_cast<int64_t>(i);
    m.ID = fmt::format("{}:message:{:04d}", kUniteSession, i);
    c.Messages.push_back(std::move(m));
  }
  return c;
}

// Stored rows: the numbered messages at seq 0.., with the ids given.
std::vector<schema::Message> UniteStored(const std::vector<int>& numbers,
                                         const std::vector<std::string>& ids) {
  std::vector<schema::Message> out;
  for (size_t i = 0; i < numbers.size(); ++i) {
    schema::Message m = UniteMsg(numbers[i]);
    m.Seq = static_cast<int64_t>(i);
    m.ID = ids[i];
    out.push_back(std::move(m));
  }
  return out;
}

// The union as "<text>@<seq>#<id>" lines, in order: what a comparison of
// order must see.
std::vector<std::string> UniteLines(const United& u) {
  std::vector<std::string> out;
  for (const schema::Message& m : u.Messages) {
    out.push_back(fmt::format("{}@{}#{}", m.Text, m.Seq, m.ID));
  }
  return out;
}

std::vector<std::string> UniteTexts(const United& u) {
  std::vector<std::string> out;
  for (const schema::Message& m : u.Messages) out.push_back(m.Text);
  return out;
}

std::vector<std::string> Texts(const std::vector<int>& numbers) {
  std::vector<std::string> out;
  for (int n : numbers) out.push_back(fmt::format("message {}", n));
  return out;
}

// Every listing of the copies gives the same union.
United UniteEveryListing(std::vector<Copy> copies, const std::vector<schema::Message>& stored) {
  std::vector<size_t> order(copies.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  const United first = Unite(kUniteSession, copies, stored);
  while (std::next_permutation(order.begin(), order.end())) {
    std::vector<Copy> listed;
    for (size_t i : order) listed.push_back(copies[i]);
    const United again = Unite(kUniteSession, listed, stored);
    EXPECT_EQ(UniteLines(again), UniteLines(first)) << "listed " << fmt::format("{}", order[0]);
  }
  return first;
}

// A stored session of messages 1-5 and a second copy that lacks 3: the
// copy adds nothing, and the order and ids stay as stored, whichever copy
// is listed (or named) first.
TEST(UniteTest, ACopyThatAddsNothingKeepsTheStoredOrder) {
  const std::vector<std::string> ids = {"s1:message:0000", "s1:message:0001", "s1:message:0002",
                                        "s1:message:0003", "s1:message:0004"};
  const auto stored = UniteStored({1, 2, 3, 4, 5}, ids);
  for (const auto& [a, b] :
       {std::pair{"codex\x1f/a", "codex\x1f/b"}, std::pair{"codex\x1f/b", "codex\x1f/a"}}) {
    SCOPED_TRACE(a);
    const United u =
        UniteEveryListing({UniteCopy(a, {1, 2, 3, 4, 5}), UniteCopy(b, {1, 2, 4, 5})}, stored);
    EXPECT_EQ(UniteLines(u), (std::vector<std::string>{
                                 "message 1@0#s1:message:0000", "message 2@1#s1:message:0001",
                                 "message 3@2#s1:message:0002", "message 4@3#s1:message:0003",
                                 "message 5@4#s1:message:0004"}));
    EXPECT_EQ(u.Adds, (std::vector<int64_t>{1, 0})) << "only the first holds 3";
  }
}

TEST(UniteTest, TheOrderIsTheSessionsOwnWhateverTheListing) {
  const struct {
    std::string name;
    std::vector<std::vector<int>> copies;
    std::vector<int> want;
  } cases[] = {
      {"one copy", {{1, 2, 3}}, {1, 2, 3}},
      {"the second copy goes on where the first ends", {{1, 2, 3}, {2, 3, 4, 5}}, {1, 2, 3, 4, 5}},
      {"each copy adds its own tail, by time", {{1, 2, 3, 5}, {1, 2, 4, 6}}, {1, 2, 3, 4, 5, 6}},
      {"copies with nothing in common, by time", {{1, 3, 5}, {2, 4}}, {1, 2, 3, 4, 5}},
      {"a copy's own order beats time", {{3, 1, 2}}, {3, 1, 2}},
      {"a link of one copy beats time, another copy fills in", {{1, 4, 2}, {1, 3}}, {1, 3, 4, 2}},
      {"copies that disagree: time decides", {{1, 2, 3}, {1, 3, 2}}, {1, 2, 3}},
      {"three copies, each a part", {{1, 2}, {2, 3, 4}, {4, 5}}, {1, 2, 3, 4, 5}},
      {"a middle part", {{1, 2, 3, 4, 5}, {3}}, {1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Copy> copies;
    for (size_t i = 0; i < c.copies.size(); ++i) {
      copies.push_back(UniteCopy(fmt::format("codex\x1f/{}", i), c.copies[i]));
    }
    const United u = UniteEveryListing(copies, {});
    EXPECT_EQ(UniteTexts(u), Texts(c.want));
    for (size_t i = 0; i < u.Messages.size(); ++i) {
      EXPECT_EQ(u.Messages[i].Seq, static_cast<int64_t>(i));
      EXPECT_EQ(u.Messages[i].ID, fmt::format("s1:message:{:04d}", i)) << "renumbered";
    }
  }
}

// Where neither links nor times tell, the archive's order does; messages
// new to it take its positional ids of their places.
TEST(UniteTest, WithoutTimesTheStoredOrderDecides) {
  auto untimed = [](Copy c) {
    for (schema::Message& m : c.Messages) m.CreatedAt = {};
    return c;
  };
  std::vector<schema::Message> stored = UniteStored({2, 1}, {"s1:message:0000", "s1:message:0001"});
  for (schema::Message& m : stored) m.CreatedAt = {};
  const United u =
      UniteEveryListing({untimed(UniteCopy("a", {1, 3})), untimed(UniteCopy("b", {2}))}, stored);
  EXPECT_EQ(UniteTexts(u), Texts({2, 1, 3}));
  EXPECT_EQ(u.Messages[2].ID, "s1:message:0002");
}

// A message without a time keeps to the time of the one before it in its
// copy: it does not jump ahead of the other copy's earlier messages.
TEST(UniteTest, AMessageWithoutATimeFollowsTheOneBeforeIt) {
  Copy a = UniteCopy("a", {1, 4, 5});
  a.Messages[1].CreatedAt = {};
  a.Messages[1].Text = "no time";
  const United u = UniteEveryListing({a, UniteCopy("b", {2, 3})}, {});
  EXPECT_EQ(UniteTexts(u), (std::vector<std::string>{"message 1", "no time", "message 2",
                                                     "message 3", "message 5"}))
      << "it takes message 1's time, and then precedes 2";
}

TEST(UniteTest, AMessageACopyHoldsTwiceIsHeldTwice) {
  Copy a = UniteCopy("a", {1, 2, 2, 3});
  Copy b = UniteCopy("b", {1, 2, 3});
  const United u = UniteEveryListing({a, b}, {});
  EXPECT_EQ(UniteTexts(u), Texts({1, 2, 2, 3}));
  EXPECT_EQ(u.Holds, (std::vector<int64_t>{4, 3}));
  EXPECT_EQ(u.Adds, (std::vector<int64_t>{1, 0}));
}

// The cloud's copy is matched by role and time, its redacted text to the
// captured one; the captured text is the one kept.
TEST(UniteTest, APulledCopyIsMatchedByRoleAndTime) {
  Copy captured = UniteCopy("codex\x1f/a", {1, 2});
  captured.Messages[1].Text = "key sk-live-123";
  Copy pulled = UniteCopy("\x7fpulled\x1f/p", {1, 2, 3});
  pulled.Pulled = true;
  pulled.Messages[1].Text = "key [REDACTED:api_key]";
  const United u = UniteEveryListing({captured, pulled}, {});
  EXPECT_EQ(UniteTexts(u), (std::vector<std::string>{"message 1", "key sk-live-123", "message 3"}));
}

// Copies that hold a message differently: what it says is decided by the
// copies, the same whichever copy is named or listed first and whatever
// the archive stored: a captured copy over the stored rows, then the copy
// that reaches the latest time, then the one that holds the most, then the
// later and greater version.
TEST(UniteTest, WhatAMessageSaysIsDecidedByTheCopiesNotTheirNames) {
  auto with_id = [](Copy c) {
    for (schema::Message& m : c.Messages) {
      m.Metadata["source_message_id"] = fmt::format("m{}", m.CreatedAt.UnixNanoseconds());
    }
    return c;
  };
  auto edited = [](Copy c, size_t i, const std::string& text) {
    c.Messages[i].Text = text;
    return c;
  };
  const struct {
    std::string name;
    std::vector<int> first, second;       // the messages of each copy
    std::string first_says, second_says;  // what each says message 2 is
    bool second_stored;
    std::string want;
    bool disagree;
  } cases[] = {
      {"the copy that reaches later",
       {1, 2, 3},
       {1, 2, 3, 4},
       "two",
       "two again",
       false,
       "two again",
       true},
      {"the copy that holds more, at one time",
       {1, 2, 3},
       {1, 2, 2, 3},
       "two",
       "two again",
       false,
       "two again",
       true},
      {"copies alike but for the text: the greater text",
       {1, 2, 3},
       {1, 2, 3},
       "two (edited)",
       "two",
       false,
       "two (edited)",
       true},
      {"the stored rows give way to a captured copy, however far they reach",
       {1, 2},
       {1, 2, 3, 4},
       "two",
       "two as stored",
       true,
       "two",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [a, b] :
         {std::pair{"codex\x1f/a", "codex\x1f/b"}, std::pair{"codex\x1f/b", "codex\x1f/a"}}) {
      SCOPED_TRACE(a);
      Copy first = edited(with_id(UniteCopy(a, c.first)), 1, c.first_says);
      Copy second =
          edited(with_id(UniteCopy(c.second_stored ? "" : b, c.second)), 1, c.second_says);
      second.Stored = c.second_stored;
      std::vector<schema::Message> stored;
      if (c.second_stored) {
        stored = second.Messages;  // stored first, under the ids it gave
      }
      const United u = UniteEveryListing({first, second}, stored);
      ASSERT_GE(u.Messages.size(), 2u);
      EXPECT_EQ(u.Messages[1].Text, c.want);
      EXPECT_EQ(u.Disagree, c.disagree);
    }
  }
}

// Events go with the message they belong to, from the copy whose message
// was taken; events of no message are one per kind and go first.
TEST(UniteTest, EventsFollowTheirMessages) {
  auto event = [](std::string id, std::string message, std::string command, int at) {
    schema::Event e;
    e.ID = std::move(id);
    e.SessionID = kUniteSession;
    e.MessageID = std::move(message);
    e.Type = "shell_command";
    e.Command = std::move(command);
    e.At = base::Time::Unix(1'700'000'000 + at);
    return e;
  };
  Copy a = UniteCopy("a", {1, 3});
  a.Events = {event("s1:event:call-3", "s1:message:0001", "make three", 3),
              event("s1:event:call-1", "s1:message:0000", "make one", 1)};
  Copy b = UniteCopy("b", {1, 2});
  b.Events = {event("s1:event:early", "", "ls", 0),
              event("s1:event:call-1b", "s1:message:0000", "make one", 1),
              event("s1:event:call-2", "s1:message:0001", "make two", 2)};
  const United u = UniteEveryListing({a, b}, {});
  std::vector<std::string> got;
  for (const schema::Event& e : u.Events) got.push_back(e.ID + "->" + e.MessageID);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "s1:event:early->",
                     "s1:event:call-1->s1:message:0000",
                     "s1:event:call-2->s1:message:0001",
                     "s1:event:call-3->s1:message:0002",
                 }))
      << "message 1 comes from copy a, with its event; b's event of it goes";
}

}  // namespace
// The union of the stored rows from a place on with copies that tie in
// there numbers and names its rows as the union of the whole session
// does, the rows before that place given as prior: places after them, and
// no id they hold taken again, a message's or an event's.
TEST(UniteTest, AUnionOfThePartAfterThePriorRowsNamesThemAsTheWholeDoes) {
  // Stored: messages 1-8; a tail ties in at message 6 (place 5). Ids that
  // the new rows would take by their places are held before that.
  const struct {
    std::string name;
    std::vector<std::string> ids;  // of the stored messages 1-8
    std::vector<std::vector<int>> tails;
  } cases[] = {
      {"positional ids", {}, {{6, 7, 8, 9, 10}}},
      {"two tails", {}, {{7, 8, 9}, {6, 7, 8, 10, 11}}},
      {"a new row's id is held before the part",
       {"s1:message:0000", "s1:message:0009", "s1:message:0002", "s1:message:0003",
        "s1:message:0004", "s1:message:0005", "s1:message:0006", "s1:message:0007"},
       {{6, 7, 8, 9, 10}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ids = c.ids;
    for (int i = 0; ids.empty() || ids.size() < 8; ++i) {
      ids.push_back(fmt::format("s1:message:{:04d}", i));
    }
    const auto stored = UniteStored({1, 2, 3, 4, 5, 6, 7, 8}, ids);
    // A stored event a message, the first of them with the id the first
    // new event would take by its place.
    std::vector<schema::Event> events;
    for (size_t i = 0; i < stored.size(); ++i) {
      schema::Event e;
      e.ID = i == 0 ? "s1:event:0008" : fmt::format("s1:event:stored-{}", i);
      e.SessionID = kUniteSession;
      e.MessageID = stored[i].ID;
      e.Type = "command";
      e.Command = fmt::format("step {}", i);
      e.At = stored[i].CreatedAt;
      events.push_back(std::move(e));
    }
    std::sort(events.begin(), events.end(),
              [](const schema::Event& a, const schema::Event& b) { return a.ID < b.ID; });
    auto copies = [&](size_t from) {
      std::vector<Copy> out;
      Copy s;
      s.SessionID = kUniteSession;
      s.Stored = true;
      s.Messages.assign(stored.begin() + static_cast<std::ptrdiff_t>(from), stored.end());
      for (const schema::Event& e : events) {
        for (const schema::Message& m : s.Messages) {
          if (m.ID == e.MessageID) s.Events.push_back(e);
        }
      }
      out.push_back(std::move(s));
      for (size_t t = 0; t < c.tails.size(); ++t) {
        Copy tail = UniteCopy(fmt::format("codex\x1f/{}", t), c.tails[t]);
        // An event of the tail's last message, positional in the tail.
        schema::Event e;
        e.ID = schema::PositionalEventID(kUniteSession, 0);
        e.SessionID = kUniteSession;
        e.MessageID = tail.Messages.back().ID;
        e.Type = "command";
        e.Command = fmt::format("tail {}", t);
        e.At = tail.Messages.back().CreatedAt;
        tail.Events.push_back(std::move(e));
        out.push_back(std::move(tail));
      }
      return out;
    };
    const United whole = Unite(kUniteSession, copies(0), stored);
    Prior prior;
    prior.Messages = 5;
    prior.MessageIDs.insert(ids.begin(), ids.begin() + 5);
    for (const schema::Event& e : events) {
      if (prior.MessageIDs.contains(e.MessageID)) {
        ++prior.Events;
        prior.EventIDs.insert(e.ID);
      }
    }
    const std::vector<schema::Message> part(stored.begin() + 5, stored.end());
    const United u = Unite(kUniteSession, copies(5), part, prior);

    const std::vector<std::string> all = UniteLines(whole);
    EXPECT_EQ(UniteLines(u), std::vector<std::string>(all.begin() + 5, all.end()));
    auto event_lines = [](const United& u, size_t from) {
      std::vector<std::string> out;
      for (size_t i = from; i < u.Events.size(); ++i) {
        out.push_back(u.Events[i].ID + "->" + u.Events[i].MessageID);
      }
      return out;
    };
    EXPECT_EQ(event_lines(u, 0), event_lines(whole, static_cast<size_t>(prior.Events)));
    // What each tail adds (the stored rows' part holds fewer than the whole).
    EXPECT_EQ(std::vector<int64_t>(u.Adds.begin() + 1, u.Adds.end()),
              std::vector<int64_t>(whole.Adds.begin() + 1, whole.Adds.end()));
  }
}

}  // namespace strovia::copies
