// The union of a session's copies, in the session's own order.
#include "core/copies/unite.h"

#include <algorithm>
#include <climits>
#include <deque>
#include <map>
#include <numeric>
#include <queue>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

namespace strovia::copies {

std::string MessageKey(std::string_view role, const base::Time& at, std::string_view source_id,
                       std::string_view text) {
  if (!source_id.empty()) return fmt::format("id\x1f{}", source_id);
  return fmt::format("at\x1f{}\x1f{}\x1f{}", role, at.UnixNanoseconds(), text);
}

std::string MessageKey(const schema::Message& m) {
  auto it = m.Metadata.find("source_message_id");
  return MessageKey(m.Role, m.CreatedAt, it != m.Metadata.end() ? it->second : std::string_view(),
                    m.Text);
}

std::string EventKey(const schema::Event& e) {
  return fmt::format("{}\x1f{}\x1f{}\x1f{}\x1f{}", e.Type, e.Command, e.FilePath,
                     e.At.UnixNanoseconds(), e.Text);
}

namespace {

// What a redaction leaves in a text in place of what it hid.
bool Redacted(std::string_view text) { return text.find("[REDACTED:") != std::string_view::npos; }

// Each message's key, copy by copy. A pulled copy's message is the one
// another copy holds at the same time in the same role, with the same text
// or one it redacted.
std::vector<std::vector<std::string>> CopyKeys(const std::vector<Copy>& copies) {
  std::map<std::pair<std::string_view, int64_t>, std::vector<const schema::Message*>> at;
  const bool pulled =
      std::any_of(copies.begin(), copies.end(), [](const Copy& c) { return c.Pulled; });
  for (const Copy& copy : copies) {
    if (copy.Pulled || !pulled) continue;
    for (const schema::Message& m : copy.Messages) {
      at[{m.Role, m.CreatedAt.UnixNanoseconds()}].push_back(&m);
    }
  }
  std::vector<std::vector<std::string>> keys(copies.size());
  for (size_t c = 0; c < copies.size(); ++c) {
    keys[c].reserve(copies[c].Messages.size());
    std::set<const schema::Message*> matched;  // each taken once by this copy
    for (const schema::Message& m : copies[c].Messages) {
      const schema::Message* same = nullptr;
      if (copies[c].Pulled) {
        auto it = at.find({m.Role, m.CreatedAt.UnixNanoseconds()});
        if (it != at.end()) {
          for (const schema::Message* o : it->second) {
            if (matched.contains(o)) continue;
            if (o->Text == m.Text) {
              same = o;
              break;
            }
            if (same == nullptr && Redacted(m.Text)) same = o;
          }
        }
        if (same != nullptr) matched.insert(same);
      }
      keys[c].push_back(MessageKey(same != nullptr ? *same : m));
    }
  }
  return keys;
}

// One message of the union: a key and which occurrence of it.
struct Node {
  size_t Key = 0;
  int64_t Nth = 0;
  size_t Taken = SIZE_MAX;  // the copy its row comes from
  size_t Index = 0;         // its place in that copy
  // What orders the nodes that the links leave free: time (INT64_MIN for
  // none known), and for a node of no time the stored place (INT64_MAX for
  // none).
  int64_t At = INT64_MIN;
  bool Timed = false;
  int64_t StoredAt = INT64_MAX;
  std::vector<size_t> Next;
  int64_t Waiting = 0;  // links from nodes not placed yet
  bool Placed = false;
  int64_t Seq = -1;
};

int64_t NanosOf(const base::Time& t) { return t.IsZero() ? INT64_MIN : t.UnixNanoseconds(); }

bool SameVersion(const schema::Message& a, const schema::Message& b) {
  return a.Role == b.Role && a.Text == b.Text && a.CreatedAt == b.CreatedAt &&
         a.Metadata == b.Metadata;
}

// How far a copy reaches, for which copy's version of a message wins: a
// captured copy first, the archive's rows standing in for one next, the
// cloud's redacted copy last; then the latest time it holds; then how many
// messages it holds.
struct Reach {
  int Kind = 0;
  int64_t Last = INT64_MIN;
  size_t Count = 0;
  auto operator<=>(const Reach&) const = default;
};

Reach ReachOf(const Copy& c) {
  Reach r;
  r.Kind = c.Pulled ? 0 : c.Stored ? 1 : 2;
  for (const schema::Message& m : c.Messages) r.Last = std::max(r.Last, NanosOf(m.CreatedAt));
  r.Count = c.Messages.size();
  return r;
}

// Whether version `a` of a message, held by a copy of reach `ra`, wins over
// version `b` (REQUIRES: they differ). By the copies, then by the versions
// themselves: a total order, so no listing decides.
bool Wins(const Reach& ra, const schema::Message& a, const Reach& rb, const schema::Message& b) {
  if (ra != rb) return ra > rb;
  return std::tie(a.CreatedAt, a.Text, a.Role, a.Metadata) >
         std::tie(b.CreatedAt, b.Text, b.Role, b.Metadata);
}

}  // namespace

United Unite(std::string_view session_id, std::vector<Copy> copies,
             const std::vector<schema::Message>& stored) {
  return Unite(session_id, std::move(copies), stored, Prior{});
}

United Unite(std::string_view session_id, std::vector<Copy> given,
             const std::vector<schema::Message>& stored, const Prior& prior) {
  United u;
  u.Holds.assign(given.size(), 0);
  u.Adds.assign(given.size(), 0);
  // By name: which copy gives a message's row never depends on the listing.
  std::vector<size_t> order(given.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return given[a].Name < given[b].Name; });
  std::vector<Copy> copies;
  copies.reserve(given.size());
  for (size_t i : order) copies.push_back(std::move(given[i]));

  const std::vector<std::vector<std::string>> keys = CopyKeys(copies);
  std::unordered_map<std::string_view, size_t> key_of;
  std::vector<std::string_view> key_text;
  std::vector<std::vector<size_t>> node_of(copies.size());  // per copy, per message
  std::vector<Node> nodes;
  std::map<std::pair<size_t, int64_t>, size_t> node_by;  // (key, nth) -> node
  for (size_t c = 0; c < copies.size(); ++c) {
    std::unordered_map<size_t, int64_t> seen;
    node_of[c].reserve(keys[c].size());
    for (size_t i = 0; i < keys[c].size(); ++i) {
      auto [it, fresh] = key_of.emplace(keys[c][i], key_of.size());
      if (fresh) key_text.push_back(keys[c][i]);
      const size_t key = it->second;
      const int64_t nth = ++seen[key];
      auto [at, added] = node_by.emplace(std::make_pair(key, nth), nodes.size());
      if (added) {
        Node& n = nodes.emplace_back();
        n.Key = key;
        n.Nth = nth;
        n.Taken = c;
        n.Index = i;
      }
      node_of[c].push_back(at->second);
    }
  }

  // What each copy holds and adds beyond the others.
  {
    std::vector<int64_t> first(key_of.size(), 0), second(key_of.size(), 0);
    std::vector<size_t> first_copy(key_of.size(), SIZE_MAX);
    for (size_t c = 0; c < copies.size(); ++c) {
      std::unordered_map<size_t, int64_t> n;
      for (size_t node : node_of[c]) ++n[nodes[node].Key];
      for (const auto& [key, k] : n) {
        if (k > first[key]) {
          second[key] = first[key];
          first[key] = k;
          first_copy[key] = c;
        } else if (k > second[key]) {
          second[key] = k;
        }
      }
      u.Holds[order[c]] = static_cast<int64_t>(copies[c].Messages.size());
    }
    for (size_t c = 0; c < copies.size(); ++c) {
      std::unordered_map<size_t, int64_t> n;
      for (size_t node : node_of[c]) ++n[nodes[node].Key];
      int64_t adds = 0;
      for (const auto& [key, k] : n) {
        const int64_t others = first_copy[key] == c ? second[key] : first[key];
        adds += std::max<int64_t>(0, k - others);
      }
      u.Adds[order[c]] = adds;
    }
  }

  // What each message says: its taken copy's, unless another copy holds
  // it differently and wins.
  std::vector<std::pair<size_t, size_t>> row(nodes.size());
  {
    std::vector<Reach> reach;
    reach.reserve(copies.size());
    for (const Copy& c : copies) reach.push_back(ReachOf(c));
    for (size_t n = 0; n < nodes.size(); ++n) row[n] = {nodes[n].Taken, nodes[n].Index};
    std::vector<const schema::Message*> captured(nodes.size(), nullptr);
    for (size_t c = 0; c < copies.size(); ++c) {
      for (size_t i = 0; i < node_of[c].size(); ++i) {
        const size_t n = node_of[c][i];
        const schema::Message& m = copies[c].Messages[i];
        if (reach[c].Kind == 2) {
          if (captured[n] == nullptr) {
            captured[n] = &m;
          } else if (!u.Disagree && !SameVersion(*captured[n], m)) {
            u.Disagree = true;
          }
        }
        auto& [rc, ri] = row[n];
        const schema::Message& now = copies[rc].Messages[ri];
        if (rc == c && ri == i) continue;
        if (!SameVersion(m, now) && Wins(reach[c], m, reach[rc], now)) row[n] = {c, i};
      }
    }
  }

  // Times: a message without one takes the last its copy had before it.
  for (size_t c = 0; c < copies.size(); ++c) {
    int64_t last = INT64_MIN;
    bool timed = false;
    for (size_t i = 0; i < node_of[c].size(); ++i) {
      const schema::Message& m = copies[c].Messages[i];
      if (!m.CreatedAt.IsZero()) {
        last = NanosOf(m.CreatedAt);
        timed = true;
      }
      Node& n = nodes[node_of[c][i]];
      if (!timed) continue;
      if (!n.Timed || last < n.At) n.At = last;
      n.Timed = true;
    }
  }
  // The archive's order, by key and occurrence.
  {
    std::unordered_map<size_t, int64_t> seen;
    for (size_t j = 0; j < stored.size(); ++j) {
      auto it = key_of.find(MessageKey(stored[j]));
      if (it == key_of.end()) continue;
      const int64_t nth = ++seen[it->second];
      auto node = node_by.find({it->second, nth});
      if (node != node_by.end()) nodes[node->second].StoredAt = static_cast<int64_t>(j);
    }
  }
  // The links: each copy's message follows the one before it there.
  {
    std::unordered_set<uint64_t> linked;
    for (size_t c = 0; c < copies.size(); ++c) {
      for (size_t i = 1; i < node_of[c].size(); ++i) {
        const size_t from = node_of[c][i - 1], to = node_of[c][i];
        if (from == to) continue;
        if (!linked.insert((static_cast<uint64_t>(from) << 32) | to).second) continue;
        nodes[from].Next.push_back(to);
        ++nodes[to].Waiting;
      }
    }
  }

  // Placed in order: of the nodes whose links are met, the first by the
  // rule; where none is (copies that disagree), the first of all left.
  // By time, then by key; messages with no time at all by the archive's
  // order first: there the order is all the archive knows of them.
  auto before = [&](size_t a, size_t b) {
    const Node& x = nodes[a];
    const Node& y = nodes[b];
    const int64_t xs = x.Timed ? 0 : x.StoredAt, ys = y.Timed ? 0 : y.StoredAt;
    return std::tie(x.At, xs, key_text[x.Key], x.Nth, a) <
           std::tie(y.At, ys, key_text[y.Key], y.Nth, b);
  };
  auto after = [&](size_t a, size_t b) { return before(b, a); };
  std::priority_queue<size_t, std::vector<size_t>, decltype(after)> ready(after);
  std::set<size_t, decltype(before)> left(before);
  // Nodes a placed node links to, not placed yet: where copies that
  // disagree are entered.
  std::set<size_t, decltype(before)> reached(before);
  for (size_t n = 0; n < nodes.size(); ++n) {
    left.insert(n);
    if (nodes[n].Waiting == 0) ready.push(n);
  }
  std::vector<size_t> placed;
  placed.reserve(nodes.size());
  while (!left.empty()) {
    size_t n;
    if (!ready.empty()) {
      n = ready.top();
      ready.pop();
      if (nodes[n].Placed) continue;
    } else {
      n = reached.empty() ? *left.begin() : *reached.begin();
    }
    Node& node = nodes[n];
    node.Placed = true;
    node.Seq = static_cast<int64_t>(placed.size());
    placed.push_back(n);
    left.erase(n);
    reached.erase(n);
    for (size_t next : node.Next) {
      if (nodes[next].Placed) continue;
      reached.insert(next);
      if (--nodes[next].Waiting == 0) ready.push(next);
    }
  }

  // Ids: the archive's for the messages it holds, in the union's order.
  std::unordered_map<std::string_view, std::deque<const schema::Message*>> by_key;
  for (const schema::Message& m : stored) {
    auto it = key_of.find(MessageKey(m));
    if (it != key_of.end()) by_key[key_text[it->second]].push_back(&m);
  }
  u.Messages.reserve(placed.size());
  std::vector<std::string> copy_ids(placed.size());
  std::vector<int64_t> copy_seqs(placed.size());
  std::unordered_set<std::string> used = prior.MessageIDs;
  std::vector<bool> named(placed.size(), false);
  for (size_t s = 0; s < placed.size(); ++s) {
    Node& node = nodes[placed[s]];
    schema::Message m = std::move(copies[node.Taken].Messages[node.Index]);
    if (const auto [rc, ri] = row[placed[s]]; rc != node.Taken || ri != node.Index) {
      const schema::Message& says = copies[rc].Messages[ri];
      m.Role = says.Role;
      m.Text = says.Text;
      m.CreatedAt = says.CreatedAt;
      m.Metadata = says.Metadata;
    }
    copy_ids[s] = m.ID;
    copy_seqs[s] = m.Seq;
    m.Seq = prior.Messages + static_cast<int64_t>(s);
    m.SessionID = std::string(session_id);
    auto it = by_key.find(key_text[node.Key]);
    if (it != by_key.end() && !it->second.empty()) {
      m.ID = it->second.front()->ID;
      it->second.pop_front();
      used.insert(m.ID);
      named[s] = true;
    }
    u.Messages.push_back(std::move(m));
  }
  for (size_t s = 0; s < placed.size(); ++s) {
    if (named[s]) continue;
    const Node& node = nodes[placed[s]];
    const Copy& copy = copies[node.Taken];
    std::string id = copy_ids[s];
    const int64_t place = prior.Messages + static_cast<int64_t>(s);
    if (!copy.Stored && id == schema::PositionalMessageID(copy.SessionID, copy_seqs[s])) {
      id = schema::PositionalMessageID(session_id, place);
    }
    for (int64_t n = 1; used.contains(id); ++n) {
      id = fmt::format("{}:message:{:04d}.{}", session_id, place, n);
    }
    used.insert(id);
    u.Messages[s].ID = std::move(id);
  }

  // Events with the message they belong to: the taken copy's, then those
  // of another copy of it that no copy before held as often; the others of
  // their kind once per key as often as the copy that holds them most often.
  std::unordered_map<std::string_view, int64_t> union_place;
  for (const schema::Message& m : u.Messages) union_place.emplace(m.ID, m.Seq - prior.Messages);
  struct Placed {
    int64_t Anchor;  // the message's place; -1 for none
    bool Owned;      // with its own message
    size_t Copy;     // in name order
    size_t Index;    // in its copy
    schema::Event E;
  };
  std::vector<Placed> events;
  std::unordered_map<std::string, int64_t> held;
  std::map<std::pair<size_t, std::string>, int64_t> node_held;  // (node, key) -> times
  for (size_t c = 0; c < copies.size(); ++c) {
    Copy& copy = copies[c];
    std::unordered_map<std::string_view, size_t> own;
    for (size_t i = 0; i < node_of[c].size(); ++i) {
      // The message's id in its copy: the taken one was moved out, its id
      // kept in copy_ids.
      const Node& node = nodes[node_of[c][i]];
      const std::string_view id = node.Taken == c && node.Index == i
                                      ? std::string_view(copy_ids[static_cast<size_t>(node.Seq)])
                                      : std::string_view(copy.Messages[i].ID);
      own.emplace(id, node_of[c][i]);
    }
    std::unordered_map<std::string, int64_t> seen;
    std::map<std::pair<size_t, std::string>, int64_t> seen_of_node;
    for (size_t i = 0; i < copy.Events.size(); ++i) {
      schema::Event& e = copy.Events[i];
      auto mine = own.find(e.MessageID);
      if (mine != own.end()) {
        const Node& node = nodes[mine->second];
        std::pair<size_t, std::string> key(mine->second, EventKey(e));
        const int64_t nth = ++seen_of_node[key];
        int64_t& n = node_held[key];
        if (nth <= n) continue;  // a copy before held it
        ++n;
        e.MessageID = u.Messages[static_cast<size_t>(node.Seq)].ID;
        events.push_back({node.Seq, true, c, i, std::move(e)});
        continue;
      }
      const std::string key = EventKey(e);
      const int64_t nth = ++seen[key];
      int64_t& n = held[key];
      if (nth <= n) continue;
      ++n;
      int64_t anchor = -1;
      if (auto at = union_place.find(e.MessageID); at != union_place.end()) anchor = at->second;
      events.push_back({anchor, false, c, i, std::move(e)});
    }
  }
  std::stable_sort(events.begin(), events.end(), [](const Placed& a, const Placed& b) {
    return std::tie(a.Anchor, b.Owned, a.Copy, a.Index) <
           std::tie(b.Anchor, a.Owned, b.Copy, b.Index);
  });
  std::unordered_set<std::string> event_ids = prior.EventIDs;
  u.Events.reserve(events.size());
  for (size_t at = 0; at < events.size(); ++at) {
    Placed& p = events[at];
    const Copy& copy = copies[p.Copy];
    schema::Event& e = p.E;
    e.SessionID = std::string(session_id);
    if (copy.Stored ||
        e.ID != schema::PositionalEventID(copy.SessionID, static_cast<int64_t>(p.Index))) {
      if (event_ids.insert(e.ID).second) {
        u.Events.push_back(std::move(e));
        continue;
      }
    }
    const int64_t place = prior.Events + static_cast<int64_t>(at);
    std::string id = schema::PositionalEventID(session_id, place);
    for (int64_t n = 1; event_ids.contains(id); ++n) {
      id = fmt::format("{}:event:{:04d}.{}", session_id, place, n);
    }
    event_ids.insert(id);
    e.ID = std::move(id);
    u.Events.push_back(std::move(e));
  }
  return u;
}

}  // namespace strovia::copies
