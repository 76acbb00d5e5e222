// The union of a session's copies: what each copy holds, read now, made
// into the session's one list of messages and events.
//
//   std::vector<copies::Copy> read = ...;            // parsed by the importer
//   copies::United u = copies::Unite(session_id, std::move(read), stored);
//   // u.Messages in the session's order, seq 0..n-1; u.Events likewise
//
// A pure function: it reads no file and no archive, and the same copies
// give the same union whatever order they are listed in.
//
// Which messages are one message: the agent's own message id when it gave
// one, else role, time and text (MessageKey). A message that a copy holds
// several times is held as many times as the copy that holds it most often.
// The cloud's redacted copy (Pulled) knows no agent ids: its message is the
// one another copy holds at the same time in the same role, with the same
// text or one the cloud redacted.
//
// The order is the session's own: each copy says which message follows
// which (its own order, the links its lines make); where the links leave
// a choice, the earlier message by time goes first (a message without a
// time takes the time of the message before it in its copy), then, at one
// time, the one whose key sorts first; of messages with no time at all,
// the one the archive stored first. Where the copies disagree (one says a
// before b, another b before a), the same rule breaks the tie among the
// messages the links reach. So a copy that holds only what another holds,
// in the same order, changes nothing, and the archive's order stays; and
// no order depends on which copy was read or imported first.
//
// What a message says: where the copies hold it alike, what they hold.
// Where they hold it differently (its text, time, role or metadata), the
// copies decide, never their names or what the archive stored first: a
// captured copy before the archive's rows standing in for one, and those
// before the cloud's redacted copy; then the copy that reaches the latest
// time, then the one that holds the most messages, then the later, then
// the greater, version itself.
//
// Ids: a message the archive holds (`stored`, matched by key) keeps its id;
// another takes the positional id of its place when its copy had given it
// the positional id of its place there, else its own id; a taken id gets a
// ".<n>" suffix (its copy: the one whose Name sorts first among those that
// hold it). Events follow the message they belong to: those of that copy,
// then those another copy of the message holds beyond them (one event by
// EventKey); events of no message of their copy are one event by that key,
// held as often as the copy that holds one most often, and go first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/schema/schema.h"

namespace strovia::copies {

// One copy of a session, read now, its rows under the session's id.
struct Copy {
  // What names the copy (its source type and file identity): of the copies
  // that hold a message, the one whose name sorts first gives its id and its
  // events first. Never the order of the union, nor what a message says.
  std::string Name;
  // The id its own rows were made under: a positional id of that session
  // is renumbered to its place in the union.
  std::string SessionID;
  std::vector<schema::Message> Messages;  // in the copy's own order
  std::vector<schema::Event> Events;
  // The archive's rows standing in for a copy that cannot be read now:
  // its ids are kept as they are.
  bool Stored = false;
  // The cloud's redacted copy that a pull left.
  bool Pulled = false;
};

// What makes two messages the same message.
std::string MessageKey(std::string_view role, const base::Time& at, std::string_view source_id,
                       std::string_view text);
std::string MessageKey(const schema::Message& m);
// What makes two events of one message the same event: type, command, file
// path, time and text.
std::string EventKey(const schema::Event& e);

struct United {
  std::vector<schema::Message> Messages;  // the session's order; Seq is the place
  std::vector<schema::Event> Events;
  // Per copy, in the order given: the messages it holds, and those it alone
  // adds (beyond the most any other copy holds of each).
  std::vector<int64_t> Holds;
  std::vector<int64_t> Adds;
  // Two captured copies hold a message differently: which one's the
  // session shows depends on every copy, read whole.
  bool Disagree = false;
};

// REQUIRES: every copy's rows carry `session_id`.
United Unite(std::string_view session_id, std::vector<Copy> copies,
             const std::vector<schema::Message>& stored);

// What the session holds before the part a union is made of, where that
// part follows all of it and none of its messages is one of the part's:
// the union's places come after its rows, and its ids are taken.
struct Prior {
  int64_t Messages = 0;
  int64_t Events = 0;
  std::unordered_set<std::string> MessageIDs;
  std::unordered_set<std::string> EventIDs;
};

// The union of the copies of that part (`stored` the archive's rows of it),
// numbered and named as the union of the session whole numbers and names
// them.
United Unite(std::string_view session_id, std::vector<Copy> copies,
             const std::vector<schema::Message>& stored, const Prior& prior);

}  // namespace strovia::copies
