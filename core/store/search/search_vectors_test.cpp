// The vector ranking over quantized blocks against the plain one it
// replaces: read every embedding row through the joins and filters, compare
// each vector exactly, sort by similarity then chunk id, keep the first.
// Held in every state the blocks can be in: built, stale after writes that
// bypass this store (as an older version's would), rebuilt, and missing in an
// archive written before they existed.
#include <algorithm>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "core/store/search/search.h"
#include "core/store/search/search_internal.h"
#include "core/store/sqlite/store_testing.h"
#include "core/store/tables/embeddings.h"
#include "core/store/tables/import.h"

namespace strovia::sqlite {
namespace {

using testing::ExecOrDie;
using testing::MakeChunk;
using testing::MakeSession;
using testing::QueryInt;

// The plain ranking, computed row by row over every vector: what the block scan must reproduce.
base::Result<std::vector<std::string>> PlainRanking(Store& store, const SearchOptions& o,
                                                    int64_t candidates) {
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  const internal::SearchFilters filters = internal::AppendSearchFilters(o);
  auto st = TRY(lease->db().Prepare(
      "SELECT ce.chunk_id, ce.dimensions, ce.vector FROM chunk_embeddings AS ce "
      "JOIN chunks AS c ON c.id = ce.chunk_id JOIN sessions AS sess ON sess.id = c.session_id "
      "WHERE ce.version = ?" +
      filters.sql));
  st.BindText(1, o.EmbeddingVersion);
  filters.Bind(st, 2);
  std::vector<std::pair<double, std::string>> found;
  while (TRY(st.Step())) {
    std::vector<float> v = TRY(internal::DecodeFloat32Vector(st.ColumnBlob(2)));
    if (static_cast<int64_t>(v.size()) != st.ColumnInt64(1)) {
      return base::Fail(base::Errorf("stored vector length {} does not match dimensions {}",
                                     v.size(), st.ColumnInt64(1)));
    }
    // A similarity that is not a number has no place in the order.
    auto sim = internal::CosineSimilarity(v, o.QueryVector);
    if (sim && !std::isnan(*sim)) found.emplace_back(*sim, std::string(st.ColumnText(0)));
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::vector<std::string> ids;
  for (size_t i = 0; i < found.size() && static_cast<int64_t>(i) < candidates; ++i) {
    ids.push_back(found[i].second);
  }
  return ids;
}

base::Result<std::vector<std::string>> BlockRanking(Store& store, const SearchOptions& o,
                                                    int64_t candidates) {
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  return internal::SearchVectorChunkIDs(*lease, o, internal::AppendSearchFilters(o), candidates);
}

class VectorRankingTest : public ::testing::Test {
 protected:
  static constexpr char kVersion[] = "v1";

  void SetUp() override {
    store_ = testing::OpenOrDie(dir_.path() + "/strovia.db");
    ASSERT_TRUE(store_);
  }
  Store& store() { return *store_; }

  std::vector<float> RandomVector(size_t n) {
    std::vector<float> v(n);
    for (float& x : v) x = static_cast<float>(static_cast<int64_t>(rng_() % 2001) - 1000) / 997.0f;
    return v;
  }

  // Sessions of three sources with chunks of two types, vectors mostly of
  // the query's length: many random, some repeated (equal similarities, so
  // chunk ids decide), some all zeros, some of another length.
  void Fill(int sessions, int chunks_per_session, size_t dims) {
    std::vector<float> repeated = RandomVector(dims);
    for (int s = 0; s < sessions; ++s) {
      SessionImport in;
      in.Session = MakeSession("s" + std::to_string(s));
      in.Session.SourceType = s % 3 == 0 ? "codex" : s % 3 == 1 ? "claude_code" : "cline";
      std::vector<ChunkEmbedding> vectors;
      for (int c = 0; c < chunks_per_session; ++c) {
        schema::Chunk chunk = MakeChunk(in.Session.ID, fmt::format("{}:c{:03}", in.Session.ID, c),
                                        "text " + std::to_string(c));
        chunk.Type = c % 4 == 0 ? "command" : "conversation";
        ChunkEmbedding e{chunk.ID, chunk.SessionID, kVersion, static_cast<int64_t>(dims), {}, {}};
        const uint64_t kind = rng_() % 20;
        e.Vector = kind == 0   ? repeated
                   : kind == 1 ? std::vector<float>(dims, 0)
                               : RandomVector(dims);
        if (kind == 2) e.Vector = RandomVector(dims + 3);
        e.Dimensions = static_cast<int64_t>(e.Vector.size());
        in.Chunks.push_back(std::move(chunk));
        vectors.push_back(std::move(e));
      }
      ASSERT_TRUE(sqlite::ImportSession(store(), in));
      auto st = sqlite::UpsertChunkEmbeddings(store(), vectors);
      ASSERT_TRUE(st) << st.error().message();
    }
  }

  // Both rankings agree for random queries, the repeated vector's own
  // direction and a few filters and candidate counts.
  void ExpectSameRankings(size_t dims) {
    std::vector<SearchOptions> cases;
    for (int q = 0; q < 4; ++q) {
      SearchOptions o;
      o.EmbeddingVersion = kVersion;
      o.QueryVector = RandomVector(dims);
      cases.push_back(o);
      o.SourceType = "codex";
      cases.push_back(o);
      o.SourceType = "";
      o.ChunkType = "command";
      cases.push_back(o);
    }
    for (size_t i = 0; i < cases.size(); ++i) {
      for (int64_t candidates : {1, 7, 40, 1000}) {
        SCOPED_TRACE(fmt::format("case {} candidates {}", i, candidates));
        auto want = PlainRanking(store(), cases[i], candidates);
        auto got = BlockRanking(store(), cases[i], candidates);
        ASSERT_TRUE(want) << want.error().message();
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, *want);
      }
    }
  }

  int64_t Stale() { return QueryInt(store(), "SELECT count(*) FROM chunk_vector_stale"); }

  // Writes a vector the way another program could, past the store's checks.
  void SetVector(const std::string& chunk_id, const std::vector<float>& v) {
    auto lease = internal::StoreAccess::pool(store()).Acquire();
    ASSERT_TRUE(lease);
    auto st = (*lease)->db().Prepare(
        "UPDATE chunk_embeddings SET vector = ?, dimensions = ? WHERE chunk_id = ?");
    ASSERT_TRUE(st);
    const std::string blob = *internal::EncodeFloat32Vector(v);
    st->BindBlob(1, sql::Blob{blob})
        .BindInt64(2, static_cast<int64_t>(v.size()))
        .BindText(3, chunk_id);
    ASSERT_TRUE(st->Step());
  }

  testing::TempDir dir_;
  std::unique_ptr<Store> store_;
  std::mt19937_64 rng_{7};
};

TEST_F(VectorRankingTest, BuiltBlocksRankAsEveryRowWould) {
  // 600 chunks: three blocks of row ids, the last one partly filled.
  Fill(30, 20, 12);
  EXPECT_EQ(Stale(), 0);
  EXPECT_GE(QueryInt(store(), "SELECT count(*) FROM chunk_vector_blocks"), 3);
  ExpectSameRankings(12);
}

TEST_F(VectorRankingTest, WritesFromElsewhereMarkBlocksStaleAndTheRankingStaysExact) {
  Fill(30, 20, 12);
  ASSERT_EQ(Stale(), 0);
  // What another program would do: change, add and remove embeddings and
  // chunks without touching the blocks. Two vectors become the query's own
  // direction, the best any vector can be, where the blocks knew another.
  const std::vector<float> target = RandomVector(12);
  const char* const writes[] = {
      "DELETE FROM chunk_embeddings WHERE chunk_id = 's1:c001'",
      "DELETE FROM chunks WHERE session_id = 's7'",  // its embeddings go by cascade
      "INSERT INTO chunks(id, session_id, type, text) VALUES('s2:extra', 's2', 'conversation', "
      "'x')",
      "INSERT INTO chunk_embeddings(chunk_id, session_id, version, dimensions, vector, created_at) "
      "SELECT 's2:extra', 's2', version, dimensions, vector, created_at FROM chunk_embeddings "
      "WHERE chunk_id = 's9:c009'",
  };
  for (const char* sql : writes) ExecOrDie(store(), sql);
  SetVector("s2:extra", target);
  SetVector("s20:c001", target);
  EXPECT_GT(Stale(), 0);
  SearchOptions o;
  o.EmbeddingVersion = kVersion;
  o.QueryVector = target;
  auto best = BlockRanking(store(), o, 3);
  ASSERT_TRUE(best) << best.error().message();
  ASSERT_EQ(best->size(), 3u);
  EXPECT_EQ((*best)[0], "s20:c001");  // equal similarities: by chunk id, in byte order
  EXPECT_EQ((*best)[1], "s2:extra");
  ExpectSameRankings(12);

  // The next write through this store rebuilds them.
  ASSERT_TRUE(sqlite::UpsertChunkEmbeddings(store(), {}));
  EXPECT_EQ(Stale(), 0);
  ExpectSameRankings(12);
  EXPECT_EQ(*BlockRanking(store(), o, 3), *best);
}

// Each write marks what it can have changed: one version of one block for an
// embedding, every version of the block for a deleted chunk.
TEST_F(VectorRankingTest, WritesMarkTheBlocksAndVersionsTheyTouch) {
  Fill(14, 20, 12);  // chunk row ids 1 to 280: blocks 0 and 1
  ASSERT_TRUE(sqlite::UpsertChunkEmbeddings(
      store(), {{"s13:c019", "s13", "v2", 3, {1, 2, 3}, {}}}));  // another version in block 1
  ASSERT_EQ(Stale(), 0);
  auto marks = [&]() {
    return testing::QueryText(
        store(),
        "SELECT group_concat(block || ':' || version, ' ') FROM "
        "(SELECT block, version FROM chunk_vector_stale ORDER BY block, version)");
  };
  struct Case {
    const char* write;
    const char* want;
  } cases[] = {
      {"UPDATE chunk_embeddings SET created_at = 'x' WHERE chunk_id = 's0:c001'", "0:v1"},
      {"UPDATE chunk_embeddings SET created_at = 'x' WHERE chunk_id = 's13:c019' AND version = "
       "'v2'",
       "1:v2"},
      {"DELETE FROM chunk_embeddings WHERE chunk_id = 's13:c018'", "1:v1"},
      {"DELETE FROM chunks WHERE id = 's13:c017'", "1:"},
      {"DELETE FROM chunks WHERE id = 's13:c016'; "
       "UPDATE chunk_embeddings SET created_at = 'x' WHERE chunk_id = 's13:c015'",
       "1:"},  // every version of the block already
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.write);
    ExecOrDie(store(), c.write);
    EXPECT_EQ(marks(), c.want);
    ExpectSameRankings(12);
    ASSERT_TRUE(sqlite::UpsertChunkEmbeddings(store(), {}));
    EXPECT_EQ(Stale(), 0);
  }
}

// Rewriting stored embeddings (an upsert that updates) marks their block
// once however many of them share it, also when it is marked already.
TEST_F(VectorRankingTest, RewrittenEmbeddingsKeepTheirBlocksInStep) {
  Fill(5, 20, 12);
  ExecOrDie(store(),
            "UPDATE chunk_embeddings SET created_at = created_at WHERE chunk_id = 's1:c001'");
  ASSERT_EQ(Stale(), 1);
  std::vector<ChunkEmbedding> rewrite;
  for (int c = 0; c < 20; ++c) {
    rewrite.push_back({fmt::format("s2:c{:03}", c), "s2", kVersion, 12, RandomVector(12), {}});
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto st = sqlite::UpsertChunkEmbeddings(store(), rewrite);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(Stale(), 0);
    ExpectSameRankings(12);
  }
}

// The best vectors set a floor that the rest must reach; when their chunks
// turn out to be unreachable (a session deleted by a program with foreign
// keys off), the floor was wrong, and the others still rank.
TEST_F(VectorRankingTest, ChunksOfAVanishedSessionDoNotHideTheOthers) {
  Fill(20, 20, 12);
  const std::vector<float> target = RandomVector(12);
  for (int c = 0; c < 20; ++c) SetVector(fmt::format("s3:c{:03}", c), target);
  ASSERT_TRUE(sqlite::UpsertChunkEmbeddings(store(), {}));
  ASSERT_EQ(Stale(), 0);
  ASSERT_EQ(QueryInt(store(), "SELECT count(*) FROM chunk_vector_blocks WHERE dimensions = 0"), 0);
  {
    auto lease = internal::StoreAccess::pool(store()).Acquire();
    ASSERT_TRUE(lease);
    ASSERT_TRUE((*lease)->db().Exec("PRAGMA foreign_keys = OFF"));
    ASSERT_TRUE((*lease)->db().Exec("DELETE FROM sessions WHERE id = 's3'"));
    ASSERT_TRUE((*lease)->db().Exec("PRAGMA foreign_keys = ON"));
  }
  EXPECT_EQ(Stale(), 0);

  SearchOptions o;
  o.EmbeddingVersion = kVersion;
  o.QueryVector = target;
  for (int64_t candidates : {5, 30}) {
    SCOPED_TRACE(candidates);
    auto want = PlainRanking(store(), o, candidates);
    auto got = BlockRanking(store(), o, candidates);
    ASSERT_TRUE(want && got);
    EXPECT_EQ(got->size(), static_cast<size_t>(candidates));
    EXPECT_EQ(*got, *want);
  }
}

TEST_F(VectorRankingTest, ASessionReplacedByAnImportLeavesNoStaleBlocks) {
  Fill(10, 20, 12);
  SessionImport in;
  in.Session = MakeSession("s4");
  in.Chunks = {MakeChunk("s4", "s4:new", "new text")};
  in.Replace = true;
  ASSERT_TRUE(sqlite::ImportSession(store(), in));
  EXPECT_EQ(Stale(), 0);
  EXPECT_EQ(QueryInt(store(), "SELECT count(*) FROM chunk_embeddings WHERE session_id = 's4'"), 0);
  ExpectSameRankings(12);
}

TEST_F(VectorRankingTest, AnArchiveFromBeforeTheBlocksGetsThemMarkedAndBuilt) {
  Fill(12, 20, 12);
  // The archive as an earlier version left it: embeddings, no blocks.
  for (const char* sql : {"DROP TABLE chunk_vector_blocks", "DROP TABLE chunk_vector_stale",
                          "DROP TRIGGER chunk_vectors_on_embedding_insert",
                          "DROP TRIGGER chunk_vectors_on_embedding_update",
                          "DROP TRIGGER chunk_vectors_on_embedding_delete",
                          "DROP TRIGGER chunk_vectors_on_chunk_delete",
                          "DROP TRIGGER chunk_vectors_on_chunk_insert"}) {
    ExecOrDie(store(), sql);
  }
  ASSERT_TRUE(store_->Close());
  store_ = testing::OpenOrDie(dir_.path() + "/strovia.db");
  ASSERT_TRUE(store_);
  EXPECT_EQ(Stale(), 1);  // 240 chunks, all in block 0
  ExpectSameRankings(12);
  ASSERT_TRUE(sqlite::UpsertChunkEmbeddings(store(), {}));
  EXPECT_EQ(Stale(), 0);
  ExpectSameRankings(12);
}

TEST_F(VectorRankingTest, VectorsThatCannotBeBoundedAreComparedOneByOne) {
  Fill(12, 20, 12);
  std::vector<float> nan = RandomVector(12);
  nan[0] = NAN;
  SetVector("s2:c003", nan);
  ASSERT_TRUE(sqlite::UpsertChunkEmbeddings(store(), {}));
  EXPECT_EQ(Stale(), 0);
  EXPECT_EQ(QueryInt(store(), "SELECT count(*) FROM chunk_vector_blocks WHERE dimensions = 0"), 1);
  SearchOptions o;
  o.EmbeddingVersion = kVersion;
  o.QueryVector = RandomVector(12);
  auto got = BlockRanking(store(), o, 1000);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(std::count(got->begin(), got->end(), "s2:c003"), 0);
  auto want = PlainRanking(store(), o, 1000);
  ASSERT_TRUE(want);
  EXPECT_EQ(*got, *want);

  // A malformed row fails every search of its version, as it always has.
  ExecOrDie(store(), "UPDATE chunk_embeddings SET dimensions = 13 WHERE chunk_id = 's5:c001'");
  for (bool rebuilt : {false, true}) {
    SCOPED_TRACE(rebuilt ? "rebuilt" : "stale");
    if (rebuilt) {
      ASSERT_TRUE(sqlite::UpsertChunkEmbeddings(store(), {}));
    }
    auto bad = BlockRanking(store(), o, 10);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "stored vector length 12 does not match dimensions 13");
  }
}

TEST(SimilarityBoundTest, TheExactSimilarityLiesWithinTheBounds) {
  std::mt19937_64 rng(3);
  auto uniform = [&](double lo, double hi) {
    return lo + (hi - lo) * static_cast<double>(rng() >> 11) * 0x1p-53;
  };
  int checked = 0;
  for (size_t n : {1, 2, 3, 16, 17, 384, 1536}) {
    for (int trial = 0; trial < 200; ++trial) {
      // Magnitudes from tiny to huge, sparse vectors and one dominant value.
      const double magnitude = std::pow(10.0, uniform(-20, 20));
      std::vector<float> a(n), b(n);
      for (size_t i = 0; i < n; ++i) {
        a[i] = static_cast<float>(uniform(-1, 1) * magnitude);
        b[i] = static_cast<float>(uniform(-1, 1));
        if (trial % 5 == 1 && rng() % 4 != 0) a[i] = 0;
      }
      const bool dominant = trial % 7 == 2;
      if (dominant) a[rng() % n] = static_cast<float>(50 * magnitude);
      if (trial % 11 == 3) b = a;  // the most similar a vector can be
      internal::QuantizedVector q;
      internal::QueryCodes codes;
      if (internal::QuantizeVector(a, q) != internal::Quantized::kVector ||
          !internal::EncodeQuery(b, codes)) {
        continue;
      }
      internal::VectorBlockView view;
      const std::string data = internal::EncodeVectorBlock(static_cast<int64_t>(n), {q});
      ASSERT_TRUE(view.Parse(data, static_cast<int64_t>(n)));
      const std::optional<double> exact = internal::CosineSimilarity(a, b);
      ASSERT_TRUE(exact);
      const internal::SimilarityBounds bounds = internal::BoundSimilarity(view, 0, codes);
      EXPECT_LE(bounds.lower, *exact) << "n " << n << " trial " << trial;
      EXPECT_GE(bounds.upper, *exact) << "n " << n << " trial " << trial;
      // Tight enough to prune, unless one value dwarfs the others.
      if (!dominant) {
        EXPECT_LT(bounds.upper - bounds.lower, 0.1) << "n " << n << " trial " << trial;
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 1000);
}

TEST(VectorBlockTest, EncodedBlocksReadBackAndOtherBytesAreRefused) {
  std::vector<internal::QuantizedVector> vectors(3);
  for (size_t i = 0; i < vectors.size(); ++i) {
    ASSERT_EQ(internal::QuantizeVector({1.0f * static_cast<float>(i + 1), -2.0f, 0.5f}, vectors[i]),
              internal::Quantized::kVector);
    vectors[i].offset = static_cast<uint8_t>(10 * i + 1);
  }
  const std::string data = internal::EncodeVectorBlock(3, vectors);
  internal::VectorBlockView view;
  ASSERT_TRUE(view.Parse(data, 3));
  ASSERT_EQ(view.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(view.offset(i), vectors[i].offset);
    EXPECT_EQ(view.scale(i), vectors[i].scale);
    EXPECT_EQ(view.residual(i), vectors[i].residual);
    EXPECT_TRUE(std::equal(vectors[i].codes.begin(), vectors[i].codes.end(), view.codes(i)));
  }
  // (3, -2, 0.5): the largest value spans all 127 codes, in units of the norm.
  EXPECT_EQ(vectors[2].codes[0], 127);
  EXPECT_FLOAT_EQ(vectors[2].scale, static_cast<float>(3.0 / std::sqrt(13.25) / 127));
  EXPECT_FALSE(view.Parse(data, 4));                             // another dimension
  EXPECT_FALSE(view.Parse(data.substr(0, data.size() - 1), 3));  // cut short
  EXPECT_FALSE(view.Parse(std::string(1, '\0'), 3));             // the marker row
  EXPECT_FALSE(view.Parse("", 3));

  internal::QuantizedVector q;
  EXPECT_EQ(internal::QuantizeVector({0, 0}, q), internal::Quantized::kZero);
  EXPECT_EQ(internal::QuantizeVector({1, INFINITY}, q), internal::Quantized::kNotFinite);
  EXPECT_EQ(internal::QuantizeVector({1, NAN}, q), internal::Quantized::kNotFinite);
}

}  // namespace
}  // namespace strovia::sqlite
