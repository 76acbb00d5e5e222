// The vector ranking of fused search, over the quantized vector blocks.
//
// Every vector of the version and the query's dimension gets bounds of its
// cosine similarity from its 8-bit codes: one integer dot product against
// the query's 16-bit codes, give or take what the two quantizations can
// hide. Without filters, the best lower bounds set a floor that a vector's
// upper bound must reach to be kept at all. The kept candidates are then
// taken by falling upper bound and given their exact similarity from their
// stored embedding, until the list is full and the next bound lies below its
// worst member: no vector left can enter, so the list is exactly the one
// that comparing every vector would give, ties by chunk id included. Blocks
// marked stale (or holding an embedding that cannot be bounded) are
// compared exactly, row by row.
//
// Reading the blocks costs one system call per overflow page, most of a
// 384-dimension search. Two ways around it were measured slower on our
// machines: a memory map (a page fault costs more there than a read) and
// helper connections reading ranges of blocks on threads (the reads did not
// scale, and opening the connections costs a small search more than it saves).
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include <fmt/format.h>

#include "core/store/search/search.h"
#include "core/store/search/search_internal.h"
#include "core/store/tables/vector_blocks.h"

namespace strovia::sqlite::internal {

namespace {

constexpr char kStale[] = "SELECT block FROM chunk_vector_stale WHERE version IN (?, '')";
// Dimension 0 rows mark blocks whose embeddings of the version must be read
// one by one.
constexpr char kBlocks[] =
    "SELECT block, dimensions, data FROM chunk_vector_blocks "
    "WHERE version = ? AND dimensions IN (?, 0)";
// The exact comparison's rows, with every filter: the chunks of one block,
// or the chunks of a list of row ids.
constexpr char kRowsOfBlockPrefix[] =
    "SELECT c.id, ce.dimensions, ce.vector FROM chunks AS c CROSS JOIN sessions AS sess "
    "CROSS JOIN chunk_embeddings AS ce WHERE c.rowid BETWEEN ? AND ? AND sess.id = c.session_id "
    "AND ce.chunk_id = c.id AND ce.version = ?";
constexpr char kRowsOfListPrefix[] =
    "SELECT c.id, ce.dimensions, ce.vector FROM chunks AS c CROSS JOIN sessions AS sess "
    "CROSS JOIN chunk_embeddings AS ce WHERE c.rowid IN (SELECT value FROM json_each(?)) "
    "AND sess.id = c.session_id AND ce.chunk_id = c.id AND ce.version = ?";
constexpr char kPassingPrefix[] =
    "SELECT c.rowid FROM sessions AS sess JOIN chunks AS c ON c.session_id = sess.id WHERE 1";

// With filters, candidates that fail them cost a read each; once they are
// most of what is read, the passing chunks are listed once instead.
constexpr size_t kChecksBeforePassingSet = 256;

// The best `capacity` (similarity, chunk id) pairs seen: highest similarity
// first, equal ones by chunk id.
class TopCandidates {
 public:
  explicit TopCandidates(size_t capacity) : capacity_(capacity) {}

  void Offer(double score, std::string id) {
    if (capacity_ == 0) return;
    if (heap_.size() < capacity_) {
      heap_.push_back({score, std::move(id)});
      std::push_heap(heap_.begin(), heap_.end(), Better);
      return;
    }
    if (!Better({score, id}, heap_.front())) return;
    std::pop_heap(heap_.begin(), heap_.end(), Better);
    heap_.back() = {score, std::move(id)};
    std::push_heap(heap_.begin(), heap_.end(), Better);
  }
  size_t capacity() const { return capacity_; }
  bool full() const { return heap_.size() >= capacity_; }
  size_t missing() const { return full() ? 0 : capacity_ - heap_.size(); }
  // REQUIRES: !heap_.empty().
  double worst() const { return heap_.front().score; }

  std::vector<std::string> Take() {
    std::sort_heap(heap_.begin(), heap_.end(), Better);
    std::vector<std::string> ids;
    ids.reserve(heap_.size());
    for (Entry& e : heap_) ids.push_back(std::move(e.id));
    return ids;
  }

 private:
  struct Entry {
    double score;
    std::string id;
  };
  // The heap keeps the worst entry on top.
  static bool Better(const Entry& a, const Entry& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.id < b.id;
  }
  size_t capacity_;
  std::vector<Entry> heap_;
};

int32_t DotCodes(const int8_t* a, const int16_t* b, size_t n) {
  int32_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<int32_t>(a[i]) * static_cast<int32_t>(b[i]);
  return sum;
}

struct Bounded {
  double bound;
  int64_t rowid;
  bool operator<(const Bounded& o) const { return bound < o.bound; }
};

class VectorRanking {
 public:
  VectorRanking(Conn& conn, const SearchOptions& o, const SearchFilters& filters,
                int64_t candidates)
      : conn_(conn), o_(o), filters_(filters), top_(static_cast<size_t>(candidates)) {}

  base::Result<std::vector<std::string>> Run() {
    // Without filters every vector in a block is a candidate, so the best
    // lower bounds set a floor that the others' upper bounds must reach.
    // Should some of those chunks turn out to be gone after all, the floor
    // was too high, and the ranking runs again without one.
    if (filters_.empty()) {
      const size_t capacity = top_.capacity();
      TRY(Rank(true));
      if (!pruned_ || (top_.full() && top_.worst() >= floor_.value())) return top_.Take();
      top_ = TopCandidates(capacity);
    }
    TRY(Rank(false));
    return top_.Take();
  }

 private:
  // The best `capacity` lower bounds seen, the smallest on top.
  class Floor {
   public:
    explicit Floor(size_t capacity) : capacity_(capacity) {}
    void Offer(double lower) {
      if (capacity_ == 0) return;
      if (heap_.size() < capacity_) {
        heap_.push_back(lower);
        std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
      } else if (lower > heap_.front()) {
        std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
        heap_.back() = lower;
        std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
      }
    }
    // No candidate whose upper bound lies below this can make the list.
    double value() const {
      return heap_.size() < capacity_ || heap_.empty() ? -INFINITY : heap_.front();
    }

   private:
    size_t capacity_;
    std::vector<double> heap_;
  };

  base::Status Rank(bool with_floor) {
    QueryCodes query;
    const bool bounded = EncodeQuery(o_.QueryVector, query);
    const std::unordered_set<int64_t> stale = TRY(Stale());
    std::vector<int64_t> exact(stale.begin(), stale.end());
    std::vector<Bounded> bounds;
    floor_ = Floor(with_floor ? top_.capacity() : 0);
    pruned_ = false;
    {
      auto st = TRY(conn_.Prepare(kBlocks, "search vector chunks"));
      st->BindTextRef(1, o_.EmbeddingVersion)
          .BindInt64(2, static_cast<int64_t>(o_.QueryVector.size()));
      for (bool first = true;; first = false) {
        auto row = st->Step();
        if (!row) {
          return base::Fail(base::Wrap(
              row.error(), first ? "search vector chunks" : "iterate vector candidates"));
        }
        if (!*row) break;
        const int64_t block = st->ColumnInt64(0);
        if (stale.contains(block)) continue;
        VectorBlockView view;
        // A block this version cannot read is compared exactly, like a stale one.
        if (st->ColumnInt64(1) == 0 || !view.Parse(st->ColumnBlob(2), st->ColumnInt64(1)) ||
            !bounded) {
          exact.push_back(block);
          continue;
        }
        Bound(view, block, query, bounds);
      }
    }
    for (int64_t block : exact) TRY(CompareBlock(block));
    return CompareBest(std::move(bounds));
  }

  base::Result<std::unordered_set<int64_t>> Stale() {
    auto st = TRY(conn_.Prepare(kStale, "search vector chunks"));
    st->BindTextRef(1, o_.EmbeddingVersion);
    std::unordered_set<int64_t> out;
    while (true) {
      auto row = st->Step();
      if (!row) return base::Fail(base::Wrap(row.error(), "search vector chunks"));
      if (!*row) return out;
      out.insert(st->ColumnInt64(0));
    }
  }

  void Bound(const VectorBlockView& view, int64_t block, const QueryCodes& q,
             std::vector<Bounded>& out) {
    for (size_t i = 0; i < view.size(); ++i) {
      const SimilarityBounds b = BoundSimilarity(view, i, q);
      floor_.Offer(b.lower);
      if (b.upper < floor_.value()) {
        pruned_ = true;
        continue;
      }
      out.push_back({b.upper, (block << kVectorBlockShift) | view.offset(i)});
    }
    // Those kept before the floor rose may have fallen below it since.
    if (out.size() > 4 * top_.capacity() + 65536) {
      const double floor = floor_.value();
      std::erase_if(out, [&](const Bounded& c) { return c.bound < floor; });
    }
  }

  // Reads rows of the exact comparison and offers their similarities;
  // returns how many rows passed.
  base::Result<size_t> Offer(Stmt& st) {
    size_t passed = 0;
    for (bool first = true;; first = false) {
      auto row = st->Step();
      if (!row) {
        return base::Fail(
            base::Wrap(row.error(), first ? "search vector chunks" : "iterate vector candidates"));
      }
      if (!*row) return passed;
      ++passed;
      std::vector<float> vector = TRY(DecodeFloat32Vector(st->ColumnBlob(2)));
      const int64_t dimensions = st->ColumnInt64(1);
      if (static_cast<int64_t>(vector.size()) != dimensions) {
        return base::Fail(base::Errorf("stored vector length {} does not match dimensions {}",
                                       vector.size(), dimensions));
      }
      auto sim = CosineSimilarity(vector, o_.QueryVector);
      // A similarity that is not a number has no place in the order.
      if (sim && !std::isnan(*sim)) top_.Offer(*sim, std::string(st->ColumnText(0)));
    }
  }

  base::Status CompareBlock(int64_t block) {
    auto st =
        TRY(conn_.Prepare(std::string(kRowsOfBlockPrefix) + filters_.sql, "search vector chunks"));
    st->BindInt64(1, block << kVectorBlockShift)
        .BindInt64(2, (block << kVectorBlockShift) | ((int64_t{1} << kVectorBlockShift) - 1))
        .BindTextRef(3, o_.EmbeddingVersion);
    filters_.Bind(*st, 4);
    TRY(Offer(st));
    return base::Ok();
  }

  base::Status CompareBest(std::vector<Bounded> bounds) {
    std::make_heap(bounds.begin(), bounds.end());
    auto st =
        TRY(conn_.Prepare(std::string(kRowsOfListPrefix) + filters_.sql, "search vector chunks"));
    size_t checked = 0, passed = 0;
    bool narrowed = filters_.empty();
    std::string rowids;
    while (!bounds.empty()) {
      // Nothing left can enter: every bound lies below the worst kept
      // similarity. An equal bound might still win on chunk id.
      if (top_.full() && bounds.front().bound < top_.worst()) break;
      // A batch of the best bounds, compared in one statement: enough to fill
      // the list, and a little more, since the next best are likely to enter.
      rowids.assign(1, '[');
      const size_t batch = top_.missing() + 32;
      size_t taken = 0;
      for (; taken < batch && !bounds.empty(); ++taken) {
        if (taken > 0) rowids.push_back(',');
        fmt::format_to(std::back_inserter(rowids), "{}", bounds.front().rowid);
        std::pop_heap(bounds.begin(), bounds.end());
        bounds.pop_back();
      }
      rowids.push_back(']');
      st->Reset();
      st->BindTextRef(1, rowids).BindTextRef(2, o_.EmbeddingVersion);
      filters_.Bind(*st, 3);
      checked += taken;
      passed += TRY(Offer(st));
      st->Reset();
      if (!narrowed && checked >= kChecksBeforePassingSet && passed * 8 < checked) {
        TRY(KeepPassing(bounds));
        narrowed = true;
      }
    }
    return base::Ok();
  }

  // Drops the candidates that fail the filters, listed once.
  base::Status KeepPassing(std::vector<Bounded>& bounds) {
    auto st =
        TRY(conn_.Prepare(std::string(kPassingPrefix) + filters_.sql, "search vector chunks"));
    filters_.Bind(*st, 1);
    std::unordered_set<int64_t> passing;
    while (true) {
      auto row = st->Step();
      if (!row) return base::Fail(base::Wrap(row.error(), "search vector chunks"));
      if (!*row) break;
      passing.insert(st->ColumnInt64(0));
    }
    std::erase_if(bounds, [&](const Bounded& b) { return !passing.contains(b.rowid); });
    std::make_heap(bounds.begin(), bounds.end());
    return base::Ok();
  }

  Conn& conn_;
  const SearchOptions& o_;
  const SearchFilters& filters_;
  TopCandidates top_;
  Floor floor_{0};
  bool pruned_ = false;
};

}  // namespace

bool EncodeQuery(const std::vector<float>& b, QueryCodes& q) {
  const size_t n = b.size();
  const int64_t range = std::min<int64_t>(32767, 2147483647 / (127 * static_cast<int64_t>(n)));
  if (range < 1) return false;
  double norm2 = 0, max_abs = 0;
  for (float x : b) {
    if (!std::isfinite(x)) return false;
    norm2 += static_cast<double>(x) * x;
    max_abs = std::max(max_abs, std::fabs(static_cast<double>(x)));
  }
  if (norm2 == 0 || !std::isfinite(norm2)) return false;
  const double norm = std::sqrt(norm2);
  q.scale = max_abs / norm / static_cast<double>(range);
  q.codes.resize(n);
  double error = 0;
  for (size_t i = 0; i < n; ++i) {
    const double x = b[i] / norm;
    const double c = std::clamp(std::nearbyint(x / q.scale), -static_cast<double>(range),
                                static_cast<double>(range));
    q.codes[i] = static_cast<int16_t>(c);
    error = std::max(error, std::fabs(x - q.scale * c));
  }
  q.error = error * (1 + 1e-6) + 1e-300;
  return true;
}

// Both vectors in units of their norms: the dot product of the codes,
// scaled, give or take what the stored vector's quantization can hide (its
// residual against the whole query) and what the query's can (each of its
// errors against every stored code, at most 127 in size); widened by far
// more than the rounding of the exact similarity and of this arithmetic
// (floats included), far less than what separates ranks in practice.
SimilarityBounds BoundSimilarity(const VectorBlockView& view, size_t i, const QueryCodes& q) {
  constexpr double kSlack = 1e-6;
  const size_t n = q.codes.size();
  const double scale = view.scale(i);
  const double dot = scale * q.scale * DotCodes(view.codes(i), q.codes.data(), n);
  const double error = scale * 127.0 * static_cast<double>(n) * q.error + view.residual(i);
  return {dot - error - kSlack, dot + error + kSlack};
}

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

base::Result<std::vector<std::string>> SearchVectorChunkIDs(Conn& conn, const SearchOptions& o,
                                                            const SearchFilters& filters,
                                                            int64_t candidates) {
  return VectorRanking(conn, o, filters, candidates).Run();
}

}  // namespace strovia::sqlite::internal
