// Chunk and session search: full text (FTS5, bm25, snippets), optionally
// fused with a vector ranking over stored embeddings, under the search
// filters, and grouped by session.
//
// Ranking first, reading second: the rankings carry only row ids, chunk ids
// and scores, so a hit's row is read once it is known to be shown, and its
// snippet (the costly part: the match is found again inside its text) only
// when it is shown with one. A session search thus reads its candidates'
// rows but makes snippets for its evidence alone.
#include "core/store/search/search.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "core/base/text.h"
#include "core/redact/excerpt.h"
#include "core/searchcore/searchcore.h"
#include "core/store/search/search_internal.h"
#include "core/store/tables/internal.h"

namespace strovia::sqlite {

namespace internal {

SearchFilters AppendSearchFilters(const SearchOptions& o) {
  SearchFilters f;
  if (!o.SourceType.empty()) f.Add("sess.source_type = ?", o.SourceType);
  if (!o.ChunkType.empty()) f.Add("c.type = ?", o.ChunkType);
  f.session_only = o.ChunkType.empty() && o.Command.empty() && o.FilePath.empty() && o.Risk.empty();
  if (!o.AccountHint.empty()) f.Add("sess.account_hint = ?", o.AccountHint);
  if (!o.MachineID.empty()) f.Add("sess.machine_id = ?", o.MachineID);
  if (!o.From.IsZero()) f.Add("sess.updated_at >= ?", EncodeTime(o.From));
  if (!o.To.IsZero()) f.Add("sess.updated_at <= ?", EncodeTime(o.To));
  if (!o.Command.empty()) {
    f.Add(
        "EXISTS (SELECT 1 FROM json_each(c.commands) AS command_value "
        "WHERE command_value.value = ?)",
        o.Command);
  }
  if (!o.FilePath.empty()) {
    f.Add(
        "EXISTS (SELECT 1 FROM json_each(c.file_paths) AS file_value "
        "WHERE file_value.value = ?)",
        o.FilePath);
  }
  // An event without a stored message counts for every chunk of its session.
  if (!o.Risk.empty()) {
    f.Add(
        "EXISTS (SELECT 1 FROM events AS risk_event "
        "LEFT JOIN messages AS risk_message ON risk_message.id = risk_event.message_id "
        "WHERE risk_event.session_id = c.session_id AND risk_event.risk = ? "
        "AND (risk_message.id IS NULL OR risk_message.seq BETWEEN c.msg_start AND c.msg_end))",
        o.Risk);
  }
  return f;
}

}  // namespace internal

namespace {

using internal::SearchFilters;

base::Result<SearchOptions> NormalizeSearchOptions(SearchOptions o) {
  auto trim = [](std::string& s) { s = std::string(base::TrimSpace(s)); };
  trim(o.AccountHint);
  trim(o.MachineID);
  trim(o.Command);
  trim(o.FilePath);
  trim(o.EmbeddingVersion);
  if (o.Limit < 1) o.Limit = 20;
  if (!o.SourceType.empty()) o.SourceType = TRY(schema::ParseSourceType(o.SourceType));
  if (!o.ChunkType.empty()) o.ChunkType = TRY(schema::ParseChunkType(o.ChunkType));
  if (!o.Risk.empty()) o.Risk = TRY(schema::ParseRiskLevel(o.Risk));
  if (!o.From.IsZero() && !o.To.IsZero() && o.To.Before(o.From)) {
    return base::Fail(base::NewError("to date cannot be before from date"));
  }
  return o;
}

// ---- ranking by full text ----

// The full-text rows sit under their chunks' row ids, so the ranking reads
// the full-text index alone and the filters are checked hit by
// hit in score order, through the chunk's row id, until enough hits pass:
// joining every match to its chunk would read every matching chunk's row.
constexpr char kRankAll[] =
    "SELECT rowid, bm25(chunks_fts) AS score FROM chunks_fts WHERE chunks_fts MATCH ? "
    "ORDER BY score ASC";
constexpr char kRankTop[] =
    "SELECT rowid, bm25(chunks_fts) AS score FROM chunks_fts WHERE chunks_fts MATCH ? "
    "ORDER BY score ASC LIMIT ?";
constexpr char kCheckPrefix[] =
    "SELECT 1 FROM chunks AS c JOIN sessions AS sess ON sess.id = c.session_id "
    "WHERE c.rowid = ?";
// The row ids of the chunks of the sessions that pass session filters,
// from the index on chunks(session_id) alone.
constexpr char kSessionChunksPrefix[] =
    "SELECT c.rowid FROM sessions AS sess JOIN chunks AS c ON c.session_id = sess.id WHERE 1";
// Session filters are checked hit by hit (a chunk row read each) for the
// first hits; when their pass rate predicts many more reads than that, the
// search switches to the set of the passing sessions' chunks, which a
// selective filter keeps small.
constexpr int64_t kChecksBeforeSessionSet = 64;
constexpr int64_t kChecksWorthASessionSet = 1000;

struct Ranked {
  int64_t rowid;  // of chunks_fts and of the chunk
  double score;
};

// Steps a ranking statement, wrapping failures as the search's.
base::Result<bool> StepRanking(internal::Stmt& st, bool first) {
  auto row = st->Step();
  if (!row)
    return base::Fail(base::Wrap(row.error(), first ? "search chunks" : "iterate search results"));
  return *row;
}

base::Result<std::unordered_set<int64_t>> SessionChunkRowIDs(internal::Conn& conn,
                                                             const SearchFilters& filters) {
  auto st = TRY(conn.Prepare(std::string(kSessionChunksPrefix) + filters.sql, "search chunks"));
  filters.Bind(*st, 1);
  std::unordered_set<int64_t> out;
  while (true) {
    auto row = st->Step();
    if (!row) return base::Fail(base::Wrap(row.error(), "search chunks"));
    if (!*row) return out;
    out.insert(st->ColumnInt64(0));
  }
}

base::Result<std::vector<Ranked>> RankByIndex(internal::Conn& conn, const std::string& match,
                                              const SearchFilters& filters, int64_t limit) {
  std::vector<Ranked> ranked;
  if (filters.empty()) {
    auto st = TRY(conn.Prepare(kRankTop, "search chunks"));
    st->BindTextRef(1, match).BindInt64(2, limit);
    for (bool first = true; TRY(StepRanking(st, first)); first = false) {
      ranked.push_back({st->ColumnInt64(0), st->ColumnDouble(1)});
    }
    return ranked;
  }
  auto st = TRY(conn.Prepare(kRankAll, "search chunks"));
  auto check = TRY(conn.Prepare(std::string(kCheckPrefix) + filters.sql, "search chunks"));
  std::optional<std::unordered_set<int64_t>> allowed;
  int64_t checked = 0, passed = 0;
  st->BindTextRef(1, match);
  for (bool first = true;
       static_cast<int64_t>(ranked.size()) < limit && TRY(StepRanking(st, first)); first = false) {
    const int64_t rowid = st->ColumnInt64(0);
    bool passes = false;
    if (allowed) {
      passes = allowed->contains(rowid);
    } else {
      check->Reset();
      check->BindInt64(1, rowid);
      filters.Bind(*check, 2);
      auto row = check->Step();
      if (!row) return base::Fail(base::Wrap(row.error(), "search chunks"));
      passes = *row;
      check->Reset();
      if (passes) ++passed;
      if (++checked == kChecksBeforeSessionSet && filters.session_only &&
          // In double: the limit has no upper bound, so the product may not fit.
          static_cast<double>(limit - passed) * static_cast<double>(checked) >
              static_cast<double>(kChecksWorthASessionSet * std::max<int64_t>(passed, 1))) {
        allowed = TRY(SessionChunkRowIDs(conn, filters));
      }
    }
    if (passes) ranked.push_back({rowid, st->ColumnDouble(1)});
  }
  return ranked;
}

// ---- reading hits ----

#define HIT_COLUMNS                                                                          \
  "c.id, c.session_id, sess.title, sess.source_type, sess.updated_at, c.type, c.msg_start, " \
  "c.msg_end, c.file_paths, c.commands"

// A full-text hit's chunk, under the full-text row's id.
constexpr char kHitByRowID[] =
    "SELECT " HIT_COLUMNS
    " FROM chunks AS c JOIN sessions AS sess ON sess.id = c.session_id WHERE c.rowid = ?";
constexpr char kHitByChunkID[] =
    "SELECT " HIT_COLUMNS
    " FROM chunks AS c JOIN sessions AS sess ON sess.id = c.session_id WHERE c.id = ?";
// The match is sought at the one row, not walked through the whole index.
// The marks are bound: a snippet over a text that holds a secret is made
// again with marks that the text does not hold, so that they can be told
// from the text.
constexpr char kSnippet[] =
    "SELECT snippet(chunks_fts, 2, ?, ?, ?, 12), text FROM chunks_fts "
    "WHERE chunks_fts MATCH ? AND chunks_fts.rowid = ?";
constexpr std::string_view kOpen = "[", kClose = "]", kEllipsis = "...";
constexpr char kText[] = "SELECT text FROM chunks WHERE id = ?";

#undef HIT_COLUMNS

// One hit of a ranking, read in steps: its row (everything but the text and
// the snippet), then, when it is shown, its snippet and text.
struct Hit {
  SearchResult result;
  int64_t fts_rowid = 0;  // 0: found by its vector alone
};

base::Result<SearchResult> ScanHit(const sql::Statement& st) {
  SearchResult r;
  r.ChunkID = st.ColumnText(0);
  r.SessionID = st.ColumnText(1);
  r.SessionTitle = st.ColumnText(2);
  r.SourceType = TRY(schema::ParseSourceType(st.ColumnText(3)));
  r.UpdatedAt = internal::DecodeTime(st.ColumnText(4));
  r.Type = TRY(schema::ParseChunkType(st.ColumnText(5)));
  r.MsgStart = st.ColumnInt64(6);
  r.MsgEnd = st.ColumnInt64(7);
  r.FilePaths = internal::DecodeStringList(st.ColumnText(8));
  r.Commands = internal::DecodeStringList(st.ColumnText(9));
  return r;
}

// The rows of ranked full-text hits, in rank order; a chunk that went away
// since the ranking is left out.
base::Result<std::vector<Hit>> ReadRanked(internal::Conn& conn, const std::vector<Ranked>& ranked) {
  auto st = TRY(conn.Prepare(kHitByRowID, "search chunks"));
  std::vector<Hit> hits;
  hits.reserve(ranked.size());
  for (const Ranked& r : ranked) {
    st->Reset();
    st->BindInt64(1, r.rowid);
    auto row = st->Step();
    if (!row) return base::Fail(base::Wrap(row.error(), "iterate search results"));
    if (!*row) continue;
    Hit h{TRY(ScanHit(*st)), r.rowid};
    h.result.Score = r.score;
    hits.push_back(std::move(h));
  }
  return hits;
}

// A chunk found by its vector alone.
base::Result<Hit> ReadVectorHit(internal::Conn& conn, const std::string& id) {
  auto st = TRY(conn.Prepare(kHitByChunkID, "get vector search result"));
  st->BindText(1, id);
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "get vector search result"));
  if (!*row) return base::Fail(internal::NotFound("chunk " + base::Quote(id)));
  return Hit{TRY(ScanHit(*st)), 0};
}

base::Result<std::string> ReadText(internal::Conn& conn, const std::string& chunk_id) {
  auto st = TRY(conn.Prepare(kText, "search chunks"));
  st->BindTextRef(1, chunk_id);
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "iterate search results"));
  return *row ? std::string(st->ColumnText(0)) : std::string();
}

// The first 24 runs of non-white-space, joined by single spaces.
std::string PlainSnippet(std::string_view text) {
  std::vector<std::string_view> words = base::Fields(text);
  if (words.size() > 24) words.resize(24);
  std::string out;
  for (std::string_view w : words) {
    if (!out.empty()) out.push_back(' ');
    out.append(w);
  }
  return out;
}

// Three bytes that `text` does not hold, to stand for the snippet's marks;
// false when it holds every candidate.
bool PickSentinels(std::string_view text, char (&out)[3]) {
  size_t n = 0;
  for (char c = '\x01'; c < '\x20' && n < 3; ++c) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (text.find(c) == std::string_view::npos) out[n++] = c;
  }
  return n == 3;
}

// A snippet made with sentinel marks, taken apart: the window of the text
// it shows, whether it was cut at either end, and its highlighted spans.
struct MarkedSnippet {
  bool cut_before = false, cut_after = false;
  std::string window;
  std::vector<schema::TextSpan> highlights;
};

MarkedSnippet ParseMarked(std::string_view s, const char (&marks)[3]) {
  MarkedSnippet m;
  if (!s.empty() && s.front() == marks[2]) {
    m.cut_before = true;
    s.remove_prefix(1);
  }
  if (!s.empty() && s.back() == marks[2]) {
    m.cut_after = true;
    s.remove_suffix(1);
  }
  int64_t open = -1;
  for (const char c : s) {
    if (c == marks[0]) {
      open = static_cast<int64_t>(m.window.size());
    } else if (c == marks[1]) {
      if (open >= 0) m.highlights.push_back({open, static_cast<int64_t>(m.window.size())});
      open = -1;
    } else {
      m.window.push_back(c);
    }
  }
  return m;
}

// Where a snippet's window lies in its text: at the start unless cut before
// it, else at the end unless cut after it, else at each place that holds it.
std::vector<size_t> WindowBegins(std::string_view text, const MarkedSnippet& m) {
  if (!m.cut_before) return {0};
  if (!m.cut_after) return {text.size() >= m.window.size() ? text.size() - m.window.size() : 0};
  std::vector<size_t> out;
  for (size_t at = text.find(m.window); at != std::string_view::npos;
       at = text.find(m.window, at + 1)) {
    out.push_back(at);
  }
  return out;
}

internal::ChunkRef RefOf(const SearchResult& r, std::string_view text) {
  return {r.ChunkID, r.SessionID, r.MsgStart, r.MsgEnd, text};
}

// A full-text hit's snippet: each matched term in "[" and "]", "..." where the
// text is cut, at most 12 tokens. A vector hit's: its text's first words.
// Either is made from the text as stored with every secret of the chunk's
// messages redacted first, so that neither the cut, nor a mark, nor the
// chunk's own boundaries can hide a secret from the scanner.
// A hit's stored text and its findings, read once for all its fields.
struct HitText {
  bool known = false;
  std::string stored;
  std::vector<redact::Finding> findings;
};

base::Status KnowText(internal::Conn& conn, internal::ChunkSecrets& secrets, const Hit& h,
                      HitText& t) {
  if (t.known) return base::Ok();
  t.stored = TRY(ReadText(conn, h.result.ChunkID));
  t.findings = TRY(secrets.Of(RefOf(h.result, t.stored)));
  t.known = true;
  return base::Ok();
}

base::Result<std::string> Snippet(internal::Conn& conn, internal::ChunkSecrets& secrets,
                                  const std::string& match, const Hit& h, HitText& t) {
  if (h.fts_rowid == 0) {
    TRY(KnowText(conn, secrets, h, t));
    return PlainSnippet(redact::Redact(t.stored, t.findings));
  }
  auto st = TRY(conn.Prepare(kSnippet, "search chunks"));
  auto step = [&](std::string_view open, std::string_view close,
                  std::string_view ellipsis) -> base::Result<bool> {
    st->Reset();
    st->BindTextRef(1, open).BindTextRef(2, close).BindTextRef(3, ellipsis);
    st->BindTextRef(4, match).BindInt64(5, h.fts_rowid);
    auto row = st->Step();
    if (!row) return base::Fail(base::Wrap(row.error(), "iterate search results"));
    return *row;
  };
  if (!TRY(step(kOpen, kClose, kEllipsis))) return std::string();
  std::string shown(st->ColumnText(0));
  if (!t.known) {
    t.stored = std::string(st->ColumnText(1));
    st->Reset();
    t.findings = TRY(secrets.Of(RefOf(h.result, t.stored)));
    t.known = true;
  }
  st->Reset();
  const std::string& stored = t.stored;
  const std::vector<redact::Finding>& findings = t.findings;
  if (findings.empty()) return shown;

  char marks[3];
  if (!PickSentinels(stored, marks) ||
      !TRY(step(std::string_view(&marks[0], 1), std::string_view(&marks[1], 1),
                std::string_view(&marks[2], 1)))) {
    return PlainSnippet(redact::Redact(stored, findings));
  }
  const MarkedSnippet m = ParseMarked(st->ColumnText(0), marks);
  st->Reset();
  const std::vector<size_t> begins = WindowBegins(stored, m);
  std::string out = m.cut_before ? std::string(kEllipsis) : std::string();
  out += redact::RedactedExcerpt(stored, findings, m.window, begins, m.highlights,
                                 {.open = kOpen, .close = kClose});
  if (m.cut_after) out += kEllipsis;
  return out;
}

// ---- the rankings ----

// The hits of a search, best first, at most `limit`, rows read, snippets not.
base::Result<std::vector<Hit>> RankFTS(internal::Conn& conn, const std::string& match,
                                       const SearchFilters& filters, int64_t limit) {
  const std::vector<Ranked> ranked = TRY(RankByIndex(conn, match, filters, limit));
  return ReadRanked(conn, ranked);
}

base::Result<std::vector<Hit>> RankFused(internal::Conn& conn, std::string_view query,
                                         const std::string& match, const SearchOptions& o,
                                         const SearchFilters& filters) {
  const int64_t limit = o.Limit;
  const int64_t candidates = SearchCandidateCount(limit);
  std::vector<Hit> lexical = TRY(RankFTS(conn, match, filters, candidates));
  std::vector<std::string> vector =
      TRY(internal::SearchVectorChunkIDs(conn, o, filters, candidates));
  auto first_lexical = [&]() {
    if (static_cast<int64_t>(lexical.size()) > limit) lexical.resize(static_cast<size_t>(limit));
    return std::move(lexical);
  };
  if (vector.empty()) return first_lexical();

  const searchcore::QueryClass cls = searchcore::ClassifyQuery(query);
  searchcore::RankedList lexical_list{"lexical", cls.lexical_weight, {}};
  std::unordered_map<std::string_view, size_t> by_id;
  for (size_t i = 0; i < lexical.size(); ++i) {
    lexical_list.IDs.push_back(lexical[i].result.ChunkID);
    by_id.emplace(lexical[i].result.ChunkID, i);
  }
  std::vector<searchcore::FusedResult> fused = searchcore::ReciprocalRankFusion(
      {std::move(lexical_list), {"vector", cls.vector_weight, std::move(vector)}}, cls.k);
  if (fused.empty()) return first_lexical();

  std::vector<Hit> out;
  for (const searchcore::FusedResult& f : fused) {
    if (static_cast<int64_t>(out.size()) >= limit) break;
    auto it = by_id.find(f.ID);
    Hit h = it != by_id.end() ? lexical[it->second] : TRY(ReadVectorHit(conn, f.ID));
    h.result.Score = -f.Score;
    out.push_back(std::move(h));
  }
  return out;
}

// Both searches start alike: options normalised, the MATCH text built (its
// error returned also when a vector is present).
base::Result<std::vector<Hit>> Rank(internal::Conn& conn, std::string_view query,
                                    const SearchOptions& options, std::string& match) {
  const SearchOptions o = TRY(NormalizeSearchOptions(options));
  match = TRY(o.MatchAny ? searchcore::FTS5AnyQuery(query) : searchcore::FTS5Query(query));
  const SearchFilters filters = internal::AppendSearchFilters(o);
  if (!o.EmbeddingVersion.empty() && !o.QueryVector.empty()) {
    return RankFused(conn, query, match, o, filters);
  }
  return RankFTS(conn, match, filters, o.Limit);
}

}  // namespace

int64_t SearchCandidateCount(int64_t limit) {
  // From 50 on the cap holds; deciding that first keeps 4 x a huge limit from
  // overflowing.
  if (limit >= 50) return 200;
  return std::min<int64_t>(200, std::max<int64_t>(4 * limit, limit + 20));
}

base::Result<std::vector<SearchResult>> SearchChunks(Store& store, std::string_view query,
                                                     int64_t limit) {
  SearchOptions o;
  o.Limit = limit;
  return SearchChunksWithOptions(store, query, o);
}

base::Result<std::vector<SearchResult>> SearchChunksWithOptions(Store& store,
                                                                std::string_view query,
                                                                const SearchOptions& options) {
  internal::SearchBudget budget;
  return budget.Outcome(internal::ReadDecided<std::vector<SearchResult>>(
      store, internal::SearchSnapshot::Beginner(budget),
      [&](internal::ChunkSecrets& secrets,
          bool may_defer) -> base::Result<std::optional<std::vector<SearchResult>>> {
        internal::Conn& conn = secrets.conn();
        std::string match;
        std::vector<Hit> hits = TRY(Rank(conn, query, options, match));
        std::vector<std::string> sessions;
        for (const Hit& h : hits) sessions.push_back(h.result.SessionID);
        if (may_defer && !TRY(secrets.Load(sessions)).empty()) return std::nullopt;
        std::vector<SearchResult> out;
        out.reserve(hits.size());
        for (Hit& h : hits) {
          SearchResult& r = h.result;
          HitText t;
          TRY(KnowText(conn, secrets, h, t));
          r.Snippet = TRY(Snippet(conn, secrets, match, h, t));
          internal::ChunkSecrets::Shown shown =
              secrets.Apply(r.SessionID, t.stored, t.findings, {}, r.FilePaths, r.Commands);
          r.Text = std::move(shown.text);
          r.FilePaths = std::move(shown.file_paths);
          r.Commands = std::move(shown.commands);
          out.push_back(std::move(r));
        }
        return out;
      }));
}

base::Result<std::vector<SessionSearchResult>> SearchSessionsWithOptions(
    Store& store, std::string_view query, int64_t evidence_limit, const SearchOptions& options) {
  const int64_t limit = options.Limit < 1 ? 20 : options.Limit;
  const size_t evidence = evidence_limit <= 0 ? 3 : static_cast<size_t>(evidence_limit);
  SearchOptions chunk_options = options;
  chunk_options.Limit = SearchCandidateCount(limit);
  internal::SearchBudget budget;
  return budget.Outcome(internal::ReadDecided<std::vector<SessionSearchResult>>(
      store, internal::SearchSnapshot::Beginner(budget),
      [&](internal::ChunkSecrets& secrets,
          bool may_defer) -> base::Result<std::optional<std::vector<SessionSearchResult>>> {
        internal::Conn& conn = secrets.conn();
        std::string match;
        std::vector<Hit> hits = TRY(Rank(conn, query, chunk_options, match));
        // The sessions shown: the first `limit` met, in the order of their
        // best hits.
        std::vector<std::string> shown_sessions;
        {
          std::unordered_set<std::string_view> seen;
          for (const Hit& h : hits) {
            if (static_cast<int64_t>(shown_sessions.size()) >= limit) break;
            if (seen.insert(h.result.SessionID).second)
              shown_sessions.push_back(h.result.SessionID);
          }
        }
        if (may_defer && !TRY(secrets.Load(shown_sessions)).empty()) return std::nullopt;

        std::vector<SessionSearchResult> out;
        std::unordered_map<std::string, size_t> index;
        for (Hit& hit : hits) {
          SearchResult& r = hit.result;
          auto it = index.find(r.SessionID);
          if (it == index.end()) {
            if (static_cast<int64_t>(out.size()) >= limit) continue;
            it = index.emplace(r.SessionID, out.size()).first;
            out.push_back(SessionSearchResult{
                r.SessionID, r.SessionTitle, r.SourceType, r.UpdatedAt, r.Score, 0, {}});
          }
          SessionSearchResult& entry = out[it->second];
          ++entry.HitCount;
          if (entry.Evidence.size() < evidence) {
            HitText t;
            const std::string snippet = TRY(Snippet(conn, secrets, match, hit, t));
            std::vector<std::string> file_paths = std::move(r.FilePaths),
                                     commands = std::move(r.Commands);
            if (!file_paths.empty() || !commands.empty()) {
              TRY(KnowText(conn, secrets, hit, t));
              internal::ChunkSecrets::Shown shown =
                  secrets.Apply(r.SessionID, t.stored, t.findings, {}, file_paths, commands);
              file_paths = std::move(shown.file_paths);
              commands = std::move(shown.commands);
            }
            entry.Evidence.push_back(SearchEvidence{r.ChunkID, r.MsgStart, r.MsgEnd,
                                                    std::string(base::TrimSpace(snippet)), r.Score,
                                                    std::move(file_paths), std::move(commands)});
          }
        }
        return out;
      }));
}

}  // namespace strovia::sqlite
