// Chunk and session search: full text (FTS5, bm25, snippets), optionally
// fused with a vector ranking over stored embeddings, under the search
// filters, and grouped by session.
#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "core/base/text.h"
#include "core/searchcore/searchcore.h"
#include "core/store/sqlite/internal.h"

namespace strovia::sqlite {

namespace {

// Filter conditions over the aliases c (chunks) and sess (sessions), each
// with its one text argument. The SQL is made of constants only, so the
// statement cache holds one entry per combination of filters in use.
struct Filters {
  std::string sql;
  std::vector<std::string> args;
  // Every condition names only the session (sess), none the chunk.
  bool session_only = true;

  void Add(const char* condition, std::string arg) {
    sql.append(" AND ");
    sql.append(condition);
    args.push_back(std::move(arg));
  }
};

Filters AppendSearchFilters(const SearchOptions& o) {
  Filters f;
  if (!o.SourceType.empty()) f.Add("sess.source_type = ?", o.SourceType);
  if (!o.ChunkType.empty()) f.Add("c.type = ?", o.ChunkType);
  f.session_only = o.ChunkType.empty() && o.Command.empty() && o.FilePath.empty() && o.Risk.empty();
  if (!o.AccountHint.empty()) f.Add("sess.account_hint = ?", o.AccountHint);
  if (!o.MachineID.empty()) f.Add("sess.machine_id = ?", o.MachineID);
  if (!o.From.IsZero()) f.Add("sess.updated_at >= ?", internal::EncodeTime(o.From));
  if (!o.To.IsZero()) f.Add("sess.updated_at <= ?", internal::EncodeTime(o.To));
  if (!o.Command.empty()) {
    f.Add("EXISTS (SELECT 1 FROM json_each(c.commands) AS command_value "
          "WHERE command_value.value = ?)",
          o.Command);
  }
  if (!o.FilePath.empty()) {
    f.Add("EXISTS (SELECT 1 FROM json_each(c.file_paths) AS file_value "
          "WHERE file_value.value = ?)",
          o.FilePath);
  }
  // An event without a stored message counts for every chunk of its session.
  if (!o.Risk.empty()) {
    f.Add("EXISTS (SELECT 1 FROM events AS risk_event "
          "LEFT JOIN messages AS risk_message ON risk_message.id = risk_event.message_id "
          "WHERE risk_event.session_id = c.session_id AND risk_event.risk = ? "
          "AND (risk_message.id IS NULL OR risk_message.seq BETWEEN c.msg_start AND c.msg_end))",
          o.Risk);
  }
  return f;
}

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

#define RESULT_COLUMNS                                                                  \
  "c.id, c.session_id, sess.title, sess.source_type, sess.updated_at, c.type, c.msg_start, " \
  "c.msg_end, c.text, c.file_paths, c.commands"

// Ranking first, reading second: ranking carries only row ids and scores
// through its sort, so snippets and texts are produced for the kept hits
// alone.
//
// Once the full-text rows are known to sit under their chunks' row ids, the
// ranking reads the full-text index alone and the filters are checked hit by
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
// The kept hits are read in one pass over the query's matches: the row ids
// are tested by the unary-plus condition rather than handed to the index,
// which would seek every phrase of the query once per hit. CROSS JOIN keeps
// the full-text table as the outer loop.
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

constexpr char kAlignedDetail[] = "SELECT chunks_fts.rowid, " RESULT_COLUMNS
    ", snippet(chunks_fts, 2, '[', ']', '...', 12) FROM chunks_fts "
    "CROSS JOIN chunks AS c ON c.rowid = chunks_fts.rowid "
    "CROSS JOIN sessions AS sess ON sess.id = c.session_id "
    "WHERE chunks_fts MATCH ? AND +chunks_fts.rowid IN (SELECT value FROM json_each(?))";
// Before the alignment, full-text rows are joined to chunks by chunk id.
constexpr char kJoinedRankPrefix[] =
    "SELECT chunks_fts.rowid, bm25(chunks_fts) AS score FROM chunks_fts "
    "JOIN chunks AS c ON c.id = chunks_fts.chunk_id "
    "JOIN sessions AS sess ON sess.id = c.session_id WHERE chunks_fts MATCH ?";
constexpr char kJoinedRankSuffix[] = " ORDER BY score ASC LIMIT ?";
constexpr char kJoinedDetail[] = "SELECT chunks_fts.rowid, " RESULT_COLUMNS
    ", snippet(chunks_fts, 2, '[', ']', '...', 12) FROM chunks_fts "
    "CROSS JOIN chunks AS c ON c.id = chunks_fts.chunk_id "
    "CROSS JOIN sessions AS sess ON sess.id = c.session_id "
    "WHERE chunks_fts MATCH ? AND +chunks_fts.rowid IN (SELECT value FROM json_each(?))";
constexpr char kAlignmentMarker[] = "SELECT v FROM store_meta WHERE k = 'fts_rowid_aligned_v1'";
constexpr char kResultByChunkID[] = "SELECT " RESULT_COLUMNS
    " FROM chunks AS c JOIN sessions AS sess ON sess.id = c.session_id WHERE c.id = ?";
constexpr char kVectorPrefix[] =
    "SELECT ce.chunk_id, ce.dimensions, ce.vector FROM chunk_embeddings AS ce "
    "JOIN chunks AS c ON c.id = ce.chunk_id "
    "JOIN sessions AS sess ON sess.id = c.session_id WHERE ce.version = ?";

#undef RESULT_COLUMNS

// The columns of RESULT_COLUMNS from column `at` on; the snippet and score
// are the caller's.
base::Result<SearchResult> ScanResult(const sql::Statement& st, int at = 0) {
  SearchResult r;
  r.ChunkID = st.ColumnText(at + 0);
  r.SessionID = st.ColumnText(at + 1);
  r.SessionTitle = st.ColumnText(at + 2);
  r.SourceType = TRY(schema::ParseSourceType(st.ColumnText(at + 3)));
  r.UpdatedAt = internal::DecodeTime(st.ColumnText(at + 4));
  r.Type = TRY(schema::ParseChunkType(st.ColumnText(at + 5)));
  r.MsgStart = st.ColumnInt64(at + 6);
  r.MsgEnd = st.ColumnInt64(at + 7);
  r.Text = st.ColumnText(at + 8);
  r.FilePaths = internal::DecodeStringList(st.ColumnText(at + 9));
  r.Commands = internal::DecodeStringList(st.ColumnText(at + 10));
  return r;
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

// Both vectors of the same, non-zero length and neither all zeros.
std::optional<double> CosineSimilarity(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.empty() || a.size() != b.size()) return std::nullopt;
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += static_cast<double>(a[i]) * b[i];
    na += static_cast<double>(a[i]) * a[i];
    nb += static_cast<double>(b[i]) * b[i];
  }
  if (na == 0 || nb == 0) return std::nullopt;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

struct Ranked {
  int64_t rowid;
  double score;
};

// Steps a ranking statement, wrapping failures as the search's.
base::Result<bool> StepRanking(internal::Stmt& st, bool first) {
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), first ? "search chunks" : "iterate search results"));
  return *row;
}

base::Result<std::unordered_set<int64_t>> SessionChunkRowIDs(internal::Conn& conn,
                                                             const Filters& filters) {
  auto st = TRY(conn.Prepare(std::string(kSessionChunksPrefix) + filters.sql, "search chunks"));
  for (size_t i = 0; i < filters.args.size(); ++i) {
    st->BindTextRef(static_cast<int>(i + 1), filters.args[i]);
  }
  std::unordered_set<int64_t> out;
  while (true) {
    auto row = st->Step();
    if (!row) return base::Fail(base::Wrap(row.error(), "search chunks"));
    if (!*row) return out;
    out.insert(st->ColumnInt64(0));
  }
}

base::Result<std::vector<Ranked>> RankAligned(internal::Conn& conn, const std::string& match,
                                              const Filters& filters, int64_t limit) {
  std::vector<Ranked> ranked;
  if (filters.args.empty()) {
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
  for (bool first = true; static_cast<int64_t>(ranked.size()) < limit && TRY(StepRanking(st, first));
       first = false) {
    const int64_t rowid = st->ColumnInt64(0);
    bool passes = false;
    if (allowed) {
      passes = allowed->contains(rowid);
    } else {
      check->Reset();
      check->BindInt64(1, rowid);
      for (size_t i = 0; i < filters.args.size(); ++i) {
        check->BindTextRef(static_cast<int>(i + 2), filters.args[i]);
      }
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

base::Result<std::vector<Ranked>> RankJoined(internal::Conn& conn, const std::string& match,
                                             const Filters& filters, int64_t limit) {
  std::vector<Ranked> ranked;
  auto st = TRY(conn.Prepare(std::string(kJoinedRankPrefix) + filters.sql + kJoinedRankSuffix,
                             "search chunks"));
  int i = 1;
  st->BindTextRef(i++, match);
  for (const std::string& arg : filters.args) st->BindTextRef(i++, arg);
  st->BindInt64(i, limit);
  for (bool first = true; TRY(StepRanking(st, first)); first = false) {
    ranked.push_back({st->ColumnInt64(0), st->ColumnDouble(1)});
  }
  return ranked;
}

base::Result<std::vector<SearchResult>> SearchChunksFTS(internal::Conn& conn, std::string_view query,
                                                        const SearchOptions& o, int64_t limit,
                                                        bool aligned) {
  const std::string match = TRY(o.MatchAny ? searchcore::FTS5AnyQuery(query) : searchcore::FTS5Query(query));
  const Filters filters = AppendSearchFilters(o);
  const std::vector<Ranked> ranked = aligned ? TRY(RankAligned(conn, match, filters, limit))
                                             : TRY(RankJoined(conn, match, filters, limit));

  if (ranked.empty()) return std::vector<SearchResult>{};

  std::unordered_map<int64_t, size_t> position;  // row id -> rank
  std::string rowids = "[";
  for (size_t i = 0; i < ranked.size(); ++i) {
    position.emplace(ranked[i].rowid, i);
    if (i > 0) rowids.push_back(',');
    rowids += std::to_string(ranked[i].rowid);
  }
  rowids.push_back(']');

  std::vector<std::optional<SearchResult>> slots(ranked.size());
  auto st = TRY(conn.Prepare(aligned ? kAlignedDetail : kJoinedDetail, "search chunks"));
  st->BindTextRef(1, match).BindTextRef(2, rowids);
  for (bool first = true;; first = false) {
    auto row = st->Step();
    if (!row) {
      return base::Fail(base::Wrap(row.error(), first ? "search chunks" : "iterate search results"));
    }
    if (!*row) break;
    auto at = position.find(st->ColumnInt64(0));
    if (at == position.end() || slots[at->second]) continue;
    SearchResult r = TRY(ScanResult(*st, 1));
    r.Snippet = st->ColumnText(12);
    r.Score = ranked[at->second].score;
    slots[at->second] = std::move(r);
  }
  // A chunk that went away between the two reads is left out.
  std::vector<SearchResult> out;
  out.reserve(ranked.size());
  for (auto& slot : slots) {
    if (slot) out.push_back(std::move(*slot));
  }
  return out;
}

base::Result<std::vector<std::string>> SearchVectorChunkIDs(internal::Conn& conn,
                                                            const SearchOptions& o,
                                                            int64_t candidates) {
  const Filters filters = AppendSearchFilters(o);
  auto st = TRY(conn.Prepare(std::string(kVectorPrefix) + filters.sql, "search vector chunks"));
  int i = 1;
  st->BindText(i++, o.EmbeddingVersion);
  for (const std::string& arg : filters.args) st->BindText(i++, arg);

  struct Candidate {
    std::string ChunkID;
    double Score;
  };
  std::vector<Candidate> found;
  for (bool first = true;; first = false) {
    auto row = st->Step();
    if (!row) {
      return base::Fail(
          base::Wrap(row.error(), first ? "search vector chunks" : "iterate vector candidates"));
    }
    if (!*row) break;
    std::vector<float> vector = TRY(internal::DecodeFloat32Vector(st->ColumnBlob(2)));
    const int64_t dimensions = st->ColumnInt64(1);
    if (static_cast<int64_t>(vector.size()) != dimensions) {
      return base::Fail(base::Errorf("stored vector length {} does not match dimensions {}",
                                     vector.size(), dimensions));
    }
    if (auto sim = CosineSimilarity(vector, o.QueryVector)) {
      found.push_back({std::string(st->ColumnText(0)), *sim});
    }
  }
  std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    if (a.Score != b.Score) return a.Score > b.Score;
    return a.ChunkID < b.ChunkID;
  });
  std::vector<std::string> ids;
  for (size_t k = 0; k < found.size() && static_cast<int64_t>(k) < candidates; ++k) {
    ids.push_back(std::move(found[k].ChunkID));
  }
  return ids;
}

base::Result<SearchResult> SearchResultByChunkID(internal::Conn& conn, const std::string& id) {
  auto st = TRY(conn.Prepare(kResultByChunkID, "get vector search result"));
  st->BindText(1, id);
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "get vector search result"));
  if (!*row) return base::Fail(internal::NotFound("chunk " + base::Quote(id)));
  SearchResult r = TRY(ScanResult(*st));
  r.Snippet = PlainSnippet(r.Text);
  return r;
}

base::Result<std::vector<SearchResult>> SearchChunksFused(internal::Conn& conn,
                                                          std::string_view query,
                                                          const SearchOptions& o, bool aligned) {
  const int64_t limit = o.Limit;
  const int64_t candidates = SearchCandidateCount(limit);
  std::vector<SearchResult> lexical = TRY(SearchChunksFTS(conn, query, o, candidates, aligned));
  std::vector<std::string> vector = TRY(SearchVectorChunkIDs(conn, o, candidates));
  auto first_lexical = [&]() {
    if (static_cast<int64_t>(lexical.size()) > limit) lexical.resize(static_cast<size_t>(limit));
    return lexical;
  };
  if (vector.empty()) return first_lexical();

  const searchcore::QueryClass cls = searchcore::ClassifyQuery(query);
  searchcore::RankedList lexical_list{"lexical", cls.lexical_weight, {}};
  std::unordered_map<std::string_view, size_t> by_id;
  for (size_t i = 0; i < lexical.size(); ++i) {
    lexical_list.IDs.push_back(lexical[i].ChunkID);
    by_id.emplace(lexical[i].ChunkID, i);
  }
  std::vector<searchcore::FusedResult> fused = searchcore::ReciprocalRankFusion(
      {std::move(lexical_list), {"vector", cls.vector_weight, std::move(vector)}}, cls.k);
  if (fused.empty()) return first_lexical();

  std::vector<SearchResult> out;
  for (const searchcore::FusedResult& f : fused) {
    if (static_cast<int64_t>(out.size()) >= limit) break;
    auto it = by_id.find(f.ID);
    SearchResult r = it != by_id.end() ? lexical[it->second] : TRY(SearchResultByChunkID(conn, f.ID));
    r.Score = -f.Score;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

int64_t SearchCandidateCount(int64_t limit) {
  // From 50 on the cap holds; deciding that first keeps 4 x a huge limit from
  // overflowing.
  if (limit >= 50) return 200;
  return std::min<int64_t>(200, std::max<int64_t>(4 * limit, limit + 20));
}

base::Result<std::vector<SearchResult>> Store::SearchChunks(std::string_view query, int64_t limit) {
  SearchOptions o;
  o.Limit = limit;
  return SearchChunksWithOptions(query, o);
}

base::Result<std::vector<SearchResult>> Store::SearchChunksWithOptions(std::string_view query,
                                                                       const SearchOptions& options) {
  const SearchOptions o = TRY(NormalizeSearchOptions(options));
  auto lease = TRY(pool_->Acquire());
  // Searching never realigns (that is a write); it only notices the marker.
  bool aligned = fts_aligned_.load();
  if (!aligned) {
    auto marker = TRY(lease->Prepare(kAlignmentMarker, "read fts alignment marker"));
    auto row = marker->Step();
    if (!row) return base::Fail(base::Wrap(row.error(), "read fts alignment marker"));
    aligned = *row && marker->ColumnText(0) == "true";
    marker->Reset();
    if (aligned) fts_aligned_.store(true);
  }
  if (!o.EmbeddingVersion.empty() && !o.QueryVector.empty()) {
    return SearchChunksFused(*lease, query, o, aligned);
  }
  return SearchChunksFTS(*lease, query, o, o.Limit, aligned);
}

base::Result<std::vector<SessionSearchResult>> Store::SearchSessionsWithOptions(
    std::string_view query, int64_t evidence_limit, const SearchOptions& options) {
  const int64_t limit = options.Limit < 1 ? 20 : options.Limit;
  const size_t evidence = evidence_limit <= 0 ? 3 : static_cast<size_t>(evidence_limit);
  SearchOptions chunk_options = options;
  chunk_options.Limit = SearchCandidateCount(limit);
  std::vector<SearchResult> hits = TRY(SearchChunksWithOptions(query, chunk_options));

  std::vector<SessionSearchResult> out;
  std::unordered_map<std::string, size_t> index;
  for (SearchResult& hit : hits) {
    auto it = index.find(hit.SessionID);
    if (it == index.end()) {
      if (static_cast<int64_t>(out.size()) >= limit) continue;
      it = index.emplace(hit.SessionID, out.size()).first;
      out.push_back(SessionSearchResult{hit.SessionID, hit.SessionTitle, hit.SourceType,
                                        hit.UpdatedAt, hit.Score, 0, {}});
    }
    SessionSearchResult& entry = out[it->second];
    ++entry.HitCount;
    if (entry.Evidence.size() < evidence) {
      entry.Evidence.push_back(SearchEvidence{hit.ChunkID, hit.MsgStart, hit.MsgEnd,
                                              std::string(base::TrimSpace(hit.Snippet)), hit.Score,
                                              std::move(hit.FilePaths), std::move(hit.Commands)});
    }
  }
  return out;
}

}  // namespace strovia::sqlite
