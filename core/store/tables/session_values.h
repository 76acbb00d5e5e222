// The values a session's row keeps and the reads and writes of the row
// that the readers (chunk_secrets.cpp) and the writers (session_secrets.cpp)
// of a session's secrets share, on the caller's connection. Internal to
// core/store/tables; see internal.h for what the rows and records mean.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "core/base/error.h"
#include "core/base/text.h"
#include "core/redact/known_secrets.h"
#include "core/redact/redact.h"
#include "core/store/tables/internal.h"

namespace strovia::sqlite::internal {

// The chunks of a session whose records were marked undecided (a message
// they cover changed) or made under other rules: where its row stands,
// those alone are to be decided again.
inline constexpr char kMarked[] =
    "SELECT s.chunk_id FROM chunk_secrets s JOIN chunks c ON c.id = s.chunk_id "
    "WHERE s.session_id = ? AND s.rules_version IS NOT ?";

inline constexpr char kChunkByID[] = "SELECT msg_start, msg_end, text FROM chunks WHERE id = ?";

inline constexpr char kRecordAgain[] =
    "INSERT OR REPLACE INTO chunk_secrets(chunk_id, session_id, findings, rules_version) "
    "VALUES(?, ?, ?, ?)";

// Counts one text the scanner decided (SecretDecisions).
void CountDecision();

// The values found as secrets anywhere in a session, as its row keeps them:
// each value once (as redact::KnownSecrets::ValuesOf gives it), with the
// rule of the finding that first found it, in the order they were found.
// A value kept because a purge took it from one place while the session
// still holds it elsewhere is marked so, and outlives a new decision of the
// session while the session holds it.
class KnownValues {
 public:
  // Adds the values of `findings` of `text`; true when any was new.
  bool Add(std::string_view text, std::span<const redact::Finding> findings) {
    bool added = false;
    for (const redact::Finding& f : findings) {
      if (f.Span.Start < 0 || f.Span.Start >= f.Span.End ||
          f.Span.End > static_cast<int64_t>(text.size())) {
        continue;
      }
      const std::string_view found = text.substr(static_cast<size_t>(f.Span.Start),
                                                 static_cast<size_t>(f.Span.End - f.Span.Start));
      for (std::string_view value : redact::KnownSecrets::ValuesOf(found)) {
        added = AddValue(value, f.RuleID, f.Severity, false) || added;
      }
    }
    return added;
  }
  bool AddValue(std::string_view value, std::string_view rule_id,
                const schema::RedactionSeverity& severity, bool kept) {
    if (!seen_.insert(std::string(value)).second) {
      if (kept) {
        for (Value& v : values_) v.kept = v.kept || v.text == value;
      }
      return false;
    }
    values_.push_back({std::string(value), std::string(rule_id), severity, kept});
    return true;
  }
  // What the standard scanner finds in `text`: as scanned ahead when
  // `scanned` holds it.
  bool AddScanned(std::string_view text, const ScannedTexts* scanned = nullptr) {
    if (text.empty()) return false;
    if (scanned != nullptr) {
      if (auto it = scanned->find(text); it != scanned->end()) return Add(text, it->second);
    }
    CountDecision();
    return Add(text, redact::StandardScanner().Scan(text));
  }
  bool Remove(std::string_view value) {
    auto it = std::find_if(values_.begin(), values_.end(),
                           [&](const Value& v) { return v.text == value; });
    if (it == values_.end()) return false;
    values_.erase(it);
    seen_.erase(std::string(value));
    return true;
  }

  struct Value {
    std::string text;
    std::string rule_id;
    schema::RedactionSeverity severity;
    bool kept = false;
  };
  const std::vector<Value>& values() const { return values_; }

  redact::KnownSecrets Known() const {
    redact::KnownSecrets known;
    for (const Value& v : values_) known.AddValue(v.text, v.rule_id, v.severity);
    return known;
  }

  // One value after another: "<rule id> <severity> <length>[ kept]\n<value>\n".
  std::string Encode() const {
    std::string out;
    for (const Value& v : values_) {
      out +=
          fmt::format("{} {} {}{}\n", v.rule_id, v.severity, v.text.size(), v.kept ? " kept" : "");
      out += v.text;
      out.push_back('\n');
    }
    return out;
  }
  // Nullopt when the text does not read as Encode writes it.
  static std::optional<KnownValues> Decode(std::string_view text) {
    KnownValues out;
    while (!text.empty()) {
      const size_t eol = text.find('\n');
      if (eol == std::string_view::npos) return std::nullopt;
      const std::vector<std::string_view> head = base::Fields(text.substr(0, eol));
      if (head.size() != 3 && (head.size() != 4 || head[3] != "kept")) return std::nullopt;
      const std::optional<int64_t> length = base::ParseInt(head[2]);
      text.remove_prefix(eol + 1);
      if (!length || *length < 0 || static_cast<uint64_t>(*length) >= text.size() ||
          text[static_cast<size_t>(*length)] != '\n') {
        return std::nullopt;
      }
      const std::string_view value = text.substr(0, static_cast<size_t>(*length));
      out.AddValue(value, head[0], std::string(head[1]), head.size() == 4);
      text.remove_prefix(static_cast<size_t>(*length) + 1);
    }
    return out;
  }

 private:
  std::vector<Value> values_;
  std::unordered_set<std::string> seen_;
};

// A session's row as it stands.
struct SessionRow {
  bool present = false;
  // Made under these rules: its values hold every secret of the session,
  // and its chunks without a record hold none ...
  bool current = false;
  // ... except those whose records are marked undecided.
  bool marked = false;
  std::string known;  // as stored
};

base::Result<SessionRow> ReadSessionRow(Conn& conn, std::string_view session_id);
// The values of a row made under these rules; nullopt otherwise.
std::optional<KnownValues> CurrentValues(const SessionRow& row);
base::Status WriteSessionRow(Conn& conn, std::string_view session_id, const KnownValues& values);
base::Result<bool> SessionExists(Conn& conn, std::string_view session_id);
// What a decision kept in memory was made on ("" for a session that does
// not exist).
base::Result<std::string> SessionStamp(Conn& conn, std::string_view session_id);

// Runs `each` over the rows of `st` until it fails.
template <typename F>
base::Status EachRow(Stmt& st, std::string_view what, F each) {
  while (true) {
    auto row = st->Step();
    if (!row) return base::Fail(base::Wrap(row.error(), what));
    if (!*row) return base::Ok();
    TRY(each());
  }
}

// Whether any text of a session holds a value of `known`: its messages,
// its title and its events' commands.
base::Result<bool> SessionHolds(Conn& conn, std::string_view session_id,
                                const redact::KnownSecrets& known);
// The values a purge kept in `old` (a row as stored, of any rules) that the
// session still holds, added to `values` as kept.
base::Status CarryKept(Conn& conn, std::string_view session_id, const SessionRow& old,
                       KnownValues& values);
// The secrets of a session's commands and title (as scanned ahead, where
// `scanned` holds them).
base::Status AddSessionTexts(Conn& conn, std::string_view session_id, KnownValues& values,
                             const ScannedTexts* scanned);

// The ids of the chunks of a session `sql` gives (kUndecided, kMarked,
// kCovering, bound after the session id with `more`).
template <typename... More>
base::Result<std::vector<std::string>> ChunkIDs(Conn& conn, const char* sql,
                                                std::string_view session_id, More... more) {
  std::vector<std::string> ids;
  auto st = TRY(conn.Prepare(sql, "read undecided chunks"));
  st->BindTextRef(1, session_id);
  int at = 2;
  auto bind = [&](auto v) {
    if constexpr (std::is_integral_v<decltype(v)>) {
      st->BindInt64(at++, v);
    } else {
      st->BindTextRef(at++, v);
    }
  };
  (bind(more), ...);
  TRY(EachRow(st, "read undecided chunks", [&]() -> base::Status {
    ids.emplace_back(st->ColumnText(0));
    return base::Ok();
  }));
  return ids;
}

// Decides again, in the caller's write transaction, the chunks of
// `session_id` named by `ids`, records those that hold a secret (the
// others' records go), and adds what they hold to `values` when given.
base::Status RerecordChunks(Conn& conn, std::string_view session_id, std::vector<std::string> ids,
                            KnownValues* values);
// In the caller's write transaction: the session's chunks recorded under
// these rules and its values decided on them, its commands and its title
// (and what a purge kept that it still holds).
base::Result<KnownValues> RebuildValues(Conn& conn, std::string_view session_id,
                                        const ScannedTexts* scanned = nullptr);
base::Status RebuildSessionRow(Conn& conn, std::string_view session_id,
                               const ScannedTexts* scanned = nullptr);
// A standing row brought up to date in the caller's write transaction: its
// marked chunks decided again, written back (the chunks' triggers, which
// fire for this writer too, leave it to be made again).
base::Status RefreshSessionRow(Conn& conn, std::string_view session_id, KnownValues& values);

}  // namespace strovia::sqlite::internal
