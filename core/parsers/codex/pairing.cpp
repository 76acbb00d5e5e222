/*
 * Matches the response and event copies of a message and reports by position which copies to drop.
 * PairDuplicates first indexes event messages by role and text while counting messages, then lets
 * each response claim at most one event, and last compares the unpaired records with the stored
 * last message. The input records stay unchanged; the result lies in three vectors, each as long
 * as the input.
 */
#include "core/parsers/codex/pairing.h"

#include <string_view>
#include <unordered_map>

#include "core/base/text.h"

namespace strovia::parsers::codex::internal {
namespace {

std::string Key(std::string_view role, std::string_view text) {
  std::string key;
  key.reserve(role.size() + 1 + text.size());
  key.append(role);
  key.push_back('\0');
  key.append(text);
  return key;
}

bool SameKey(const MessageRecord& r, std::string_view role, std::string_view text) {
  return r.HasKey() && r.Role == role && r.Text == text;
}

}  // namespace

bool MessageTimesMatch(const base::Time& a, const base::Time& b) {
  if (a.IsZero() || b.IsZero()) return true;
  // Sub saturates for times centuries apart; negating its lowest value
  // would overflow.
  const base::Duration d = a.Sub(b);
  return d >= -base::kSecond && d <= base::kSecond;
}

Pairing PairDuplicates(const std::vector<MessageRecord>& records,
                       const std::optional<schema::Message>& last) {
  const size_t n = records.size();
  Pairing p;
  p.Skip.assign(n, false);
  p.ContentSource.assign(n, -1);
  p.RepeatsStored.assign(n, false);
  std::vector<bool> paired(n, false);

  // keyed_before[i]: records before position i that hold a message, so that
  // "a message between two positions" is one subtraction.
  std::vector<int64_t> keyed_before(n + 1, 0);
  std::vector<size_t> responses;
  std::unordered_map<std::string, std::vector<size_t>> events_by_key;
  for (size_t i = 0; i < n; ++i) {
    const MessageRecord& r = records[i];
    keyed_before[i + 1] = keyed_before[i] + (r.HasKey() ? 1 : 0);
    if (r.Class == EnvelopeClass::kResponse) {
      responses.push_back(i);
    } else if (r.Class == EnvelopeClass::kEvent && r.HasKey()) {
      events_by_key[Key(r.Role, r.Text)].push_back(i);
    }
  }
  // Counts messages strictly between two different positions: for 2 and 5 it takes keyed_before[5]
  // - keyed_before[3], which covers positions 3 and 4.
  auto message_between = [&](size_t a, size_t b) {
    if (a > b) std::swap(a, b);
    return keyed_before[b] - keyed_before[a + 1] > 0;
  };

  for (size_t ri : responses) {
    const MessageRecord& resp = records[ri];
    if (!resp.HasKey()) continue;
    auto it = events_by_key.find(Key(resp.Role, resp.Text));
    if (it == events_by_key.end()) continue;
    std::vector<size_t>& events = it->second;
    for (size_t k = 0; k < events.size(); ++k) {
      size_t ei = events[k];
      if (!MessageTimesMatch(resp.Time, records[ei].Time) || message_between(ri, ei)) continue;
      // The earlier copy keeps its place in the order. If that is the event, it still takes its
      // content from the response, so ContentSource points there.
      if (ei < ri) {
        p.Skip[ri] = true;
        p.ContentSource[ei] = static_cast<int64_t>(ri);
      } else {
        p.Skip[ei] = true;
      }
      paired[ri] = paired[ei] = true;
      // A claimed event leaves the list, so a message sent twice pairs copy by copy. Erasing
      // shifts the later entries, and the loop ends right after.
      events.erase(events.begin() + static_cast<std::ptrdiff_t>(k));
      break;
    }
  }

  if (!last.has_value()) return p;
  std::string_view role = last->Role;
  std::string_view text = base::TrimSpace(last->Text);
  if (role.empty() || text.empty()) return p;
  auto envelope = last->Metadata.find("source_envelope");
  if (envelope == last->Metadata.end()) return p;
  if (envelope->second == "event") {
    // The stored message came from the event copy; its response copy opens
    // the new range and only adds the response's id to the stored message.
    for (size_t ri : responses) {
      if (paired[ri] || !SameKey(records[ri], role, text)) continue;
      if (!MessageTimesMatch(records[ri].Time, last->CreatedAt)) continue;
      p.Skip[ri] = true;
      p.RepeatsStored[ri] = true;
      break;
    }
  } else if (envelope->second == "response") {
    for (size_t i = 0; i < n; ++i) {
      const MessageRecord& r = records[i];
      // A paired event may have Skip false because it stands for its message in this range; taking
      // it as a repeat of the stored one would lose that message.
      if (r.Class != EnvelopeClass::kEvent || p.Skip[i] || paired[i]) continue;
      if (!SameKey(r, role, text) || !MessageTimesMatch(r.Time, last->CreatedAt)) continue;
      p.Skip[i] = true;
      break;
    }
  }
  return p;
}

}  // namespace strovia::parsers::codex::internal
