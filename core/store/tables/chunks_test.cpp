/*
 * Drives chunk and embedding writes through a store on disk and checks what SQLite then holds,
 * through the read calls, raw SQL and full-text matches. The fixture seeds two sessions first,
 * because a chunk that names an unknown session breaks a foreign key. The chunk table and its
 * full-text index share row ids and must change together, so several tests end with ExpectAligned.
 * Failing batches are checked for leaving the earlier rows as they were. Some tests damage rows,
 * the index or its marker with SQL, to reach states that the normal writes would not produce.
 */
#include <gtest/gtest.h>

#include "core/redact/redact.h"
#include "core/store/layout/fts.h"
#include "core/store/sqlite/store_testing.h"
#include "core/store/tables/chunks.h"
#include "core/store/tables/embeddings.h"
#include "core/store/tables/import.h"

namespace strovia::sqlite {
namespace {

using testing::ExecOrDie;
using testing::FTSMatches;
using testing::MakeChunk;
using testing::MakeSession;
using testing::QueryInt;
using testing::QueryText;

// Holds one store per test, on a file rather than in memory, so that a test can close it and open
// the same archive again.
class ChunksTest : public ::testing::Test {
 protected:
  // A failed ASSERT here ends SetUp and keeps the test body from running on a null store.
  void SetUp() override {
    store_ = testing::OpenOrDie(dir_.path() + "/strovia.db");
    ASSERT_TRUE(store_);
    for (const char* id : {"s1", "s2"}) {
      SessionImport in;
      in.Session = MakeSession(id);
      ASSERT_TRUE(sqlite::ImportSession(*store_, in));
    }
  }
  // Call it afresh after store_ is replaced: a reference kept from before the reopening would
  // dangle.
  Store& store() { return *store_; }

  // The index holds every chunk's text under its rowid, and nothing else.
  void ExpectAligned() { EXPECT_EQ(testing::FTSIndexProblem(store()), ""); }

  // Declared before store_, so it is destroyed after it: the database is closed before its
  // directory goes.
  testing::TempDir dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(ChunksTest, ReupsertedChunkIsFoundByItsNewWordsOnly) {
  ASSERT_TRUE(sqlite::UpsertChunks(store(), {MakeChunk("s1", "c1", "original walrus text")}));
  // Taken before the rewrite: the full-text row is kept under this number, so replacing the chunk
  // must not move it to another.
  const std::string rowid = QueryText(store(), "SELECT rowid FROM chunks WHERE id = 'c1'");
  EXPECT_EQ(FTSMatches(store(), "walrus"), 1);

  // Same id with other text and message range, and with the list and map columns filled, to show
  // that a rewrite replaces these columns too.
  schema::Chunk c = MakeChunk("s1", "c1", "rewritten pelican text", 2, 3);
  c.Symbols = {"Foo::bar"};
  c.FilePaths = {"src/a.cc"};
  c.Commands = {"make <all>"};
  c.Metadata = {{"k", "v"}};
  ASSERT_TRUE(sqlite::UpsertChunks(store(), {c}));
  EXPECT_EQ(FTSMatches(store(), "walrus"), 0);
  EXPECT_EQ(FTSMatches(store(), "pelican"), 1);
  EXPECT_EQ(QueryText(store(), "SELECT rowid FROM chunks WHERE id = 'c1'"), rowid);
  // The JSON is stored with < and > escaped; reading the chunk back below gives the plain "make
  // <all>" again.
  EXPECT_EQ(QueryText(store(), "SELECT commands FROM chunks WHERE id = 'c1'"),
            R"(["make \u003call\u003e"])");
  ExpectAligned();

  auto listed = sqlite::ListChunks(store(), "s1", 0);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Text, "rewritten pelican text");
  EXPECT_EQ((*listed)[0].Symbols, schema::TextList{"Foo::bar"});
  EXPECT_EQ((*listed)[0].FilePaths, schema::TextList{"src/a.cc"});
  EXPECT_EQ((*listed)[0].Commands, schema::TextList{"make <all>"});
  EXPECT_EQ((*listed)[0].Metadata, (schema::StringMap{{"k", "v"}}));
  EXPECT_EQ((*listed)[0].MsgStart, 2);
  EXPECT_EQ((*listed)[0].MsgEnd, 3);
}

// One batch is indexed in one pass at commit: its full-text rows must not
// each become a segment of their own (that made imports several times slower).
TEST_F(ChunksTest, ABatchIsIndexedAsFewSegments) {
  std::vector<schema::Chunk> batch;
  for (int i = 0; i < 300; ++i) {
    // The shared word "number" lets one match count show that the whole batch was indexed.
    batch.push_back(MakeChunk("s1", "c" + std::to_string(i), "chunk number " + std::to_string(i)));
  }
  ASSERT_TRUE(sqlite::UpsertChunks(store(), batch));
  EXPECT_EQ(FTSMatches(store(), "number"), 300);
  // FTS5 keeps its segments as rows of this table, at least one for each, beside a few bookkeeping
  // rows. A count below 10 after 300 chunks therefore means that they share segments.
  EXPECT_LT(QueryInt(store(), "SELECT COUNT(*) FROM chunks_fts_data"), 10);
  ExpectAligned();
}

TEST_F(ChunksTest, SameIdTwiceInOneBatchKeepsTheSecond) {
  // Both chunks go through one transaction, so the second must also take back the first one's
  // words, which were never committed. Otherwise "falcon" would still match a row whose text is
  // now "second heron".
  auto st = sqlite::UpsertChunks(
      store(), {MakeChunk("s1", "c1", "first falcon"), MakeChunk("s1", "c1", "second heron")});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(QueryInt(store(), "SELECT COUNT(*) FROM chunks"), 1);
  EXPECT_EQ(FTSMatches(store(), "falcon"), 0);
  EXPECT_EQ(FTSMatches(store(), "heron"), 1);
  ExpectAligned();
}

TEST_F(ChunksTest, BadChunkInABatchLeavesNothing) {
  // Committed on its own before the failing batches, so it is the one row that must outlive each
  // of them.
  ASSERT_TRUE(sqlite::UpsertChunks(store(), {MakeChunk("s1", "keep", "kept otter")}));
  struct Case {
    schema::Chunk bad;
    std::string want;
  };
  schema::Chunk no_type = MakeChunk("s1", "c2", "x");
  no_type.Type = "";
  // A blank type is not trimmed to an empty one: it gets past the "required" check and fails as an
  // unknown type.
  schema::Chunk blank_type = MakeChunk("s1", "c2", "x");
  blank_type.Type = " ";
  // The number in the messages is the index from zero: the bad chunk comes third in the batch,
  // hence 2. The last case passes the check and fails only in SQLite, so its message carries no
  // index.
  const Case cases[] = {
      {MakeChunk("s1", "c2", "x", 3, 2),
       "validate chunk 2: chunk message end cannot be before start"},
      {no_type, "validate chunk 2: chunk type is required"},
      {blank_type, "validate chunk 2: unknown chunk type \" \""},
      {MakeChunk("nobody", "c2", "x"), "upsert chunk: FOREIGN KEY constraint failed"},
  };
  // The cases can share one store because each failure must bring back the same single row, which
  // the next round starts from.
  for (const Case& c : cases)
    for (bool ahead : {false, true}) {
      SCOPED_TRACE(c.want + (ahead ? " (encoded ahead)" : ""));
      // The first chunk rewrites a stored one: its old text must come back too.
      const std::vector<schema::Chunk> batch = {MakeChunk("s1", "keep", "replaced badger"),
                                                MakeChunk("s1", "c1", "new lynx"), c.bad};
      // Chunks checked where they were cut fail the same way.
      const EncodedChunks encoded = EncodeChunks(batch, {});
      // Encoded ahead, a bad chunk is already recorded in encoded.Valid, and the write has to
      // report that. With null, the write makes the same check itself.
      auto st = sqlite::UpsertChunks(store(), batch, {}, ahead ? &encoded : nullptr);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want);
      EXPECT_EQ(QueryInt(store(), "SELECT COUNT(*) FROM chunks"), 1);
      // The batch had already given "keep" new text when its third chunk failed, so finding
      // "otter" shows that the index was rolled back along with the table.
      EXPECT_EQ(FTSMatches(store(), "otter"), 1);
      EXPECT_EQ(FTSMatches(store(), "badger OR lynx"), 0);
      ExpectAligned();
    }
}

// Chunks and secrets encoded by another thread are stored byte for byte as
// the write would have encoded them; encoded for other chunks (another
// count), they are not used.
TEST_F(ChunksTest, ChunksEncodedAheadAreStoredAsEncodedHere) {
  // Cuts the same two chunks each time, differing only in the id prefix, so that rows written in
  // different ways can be compared.
  auto cut = [](const std::string& prefix) {
    std::vector<schema::Chunk> chunks = {MakeChunk("s1", prefix + "a", "run make <all>"),
                                         MakeChunk("s1", prefix + "b", "edit main.cc", 0, 0)};
    chunks[0].Commands = {"make <all>"};
    chunks[0].Metadata = {{"tool", "bash"}, {"exit", "0"}};
    chunks[1].Symbols = {"main", "Run"};
    chunks[1].FilePaths = {"src/main.cc"};
    return chunks;
  };
  // The first chunk has an empty list and the second one finding, so there is a list for each
  // chunk, as the write requires before it uses them.
  const std::vector<std::vector<redact::Finding>> secrets = {{},
                                                             {{"aws_access_key", "high", {5, 9}}}};
  // Joins the encoded columns of the chunks with this prefix into one string, in id order.
  // substr(c.id, 2) drops the one-letter prefix, so "pa" and "ea" both count as "a" and the
  // strings can be equal.
  auto rows_of = [&](const std::string& prefix) {
    return QueryText(store(),
                     "SELECT group_concat(r, '|') FROM (SELECT substr(c.id, 2) || c.symbols || "
                     "c.file_paths || c.commands || c.metadata || s.findings AS r FROM chunks c "
                     "JOIN chunk_secrets s ON s.chunk_id = c.id WHERE c.id LIKE '" +
                         prefix + "%' ORDER BY c.id)");
  };

  // The reference rows: the secrets are given, but the columns are encoded during the write.
  ASSERT_TRUE(sqlite::UpsertChunks(store(), cut("p"), secrets));
  const std::vector<schema::Chunk> ahead = cut("e");
  const EncodedChunks encoded = EncodeChunks(ahead, secrets);
  ASSERT_TRUE(sqlite::UpsertChunks(store(), ahead, secrets, &encoded));
  EXPECT_EQ(rows_of("e"), rows_of("p"));
  // The text "edit main.cc" holds nothing like such a key, so the name can only come from the
  // finding passed in. It also keeps the comparison above from passing on two empty strings.
  EXPECT_NE(rows_of("p").find("aws_access_key"), std::string::npos) << rows_of("p");
  EXPECT_NE(rows_of("p").find(R"(["src/main.cc"])"), std::string::npos) << rows_of("p");

  // Made wrong in two ways: one chunk where the write has two, which must be noticed, and metadata
  // "stale", which would show in the rows if the encoding were used all the same.
  std::vector<schema::Chunk> other = cut("x");
  for (schema::Chunk& c : other) c.Metadata = {{"stale", "1"}};
  other.pop_back();
  const EncodedChunks mismatched = EncodeChunks(other, {});
  ASSERT_TRUE(sqlite::UpsertChunks(store(), cut("s"), secrets, &mismatched));
  EXPECT_EQ(rows_of("s"), rows_of("p"));
  ExpectAligned();
}

TEST_F(ChunksTest, EmptyListDoesNothing) {
  // With the marker gone and the store's own flag cleared, a write that had chunks would rebuild
  // the index and set the marker. That it stays absent shows that an empty list returns before
  // this.
  ExecOrDie(store(), "DELETE FROM store_meta WHERE k = 'fts_rowid_aligned_v1'");
  internal::StoreAccess::fts_aligned(store()) = false;
  ASSERT_TRUE(sqlite::UpsertChunks(store(), {}));
  EXPECT_EQ(QueryText(store(), "SELECT v FROM store_meta WHERE k = 'fts_rowid_aligned_v1'"), "");
}

// A marker that is absent or anything but "true" makes the next chunk write
// rebuild the index under the chunks' rowids.
TEST_F(ChunksTest, MisalignedIndexIsRebuilt) {
  for (const char* marker : {"", "false"}) {
    SCOPED_TRACE(marker);
    // On the second round these ids exist already and are rewritten, so both rounds start from an
    // index that matches the table.
    ASSERT_TRUE(sqlite::UpsertChunks(
        store(), {MakeChunk("s1", "a", "apple"), MakeChunk("s1", "b", "pear")}));
    // Scramble: full-text rows under the wrong rowids, one stray row.
    ExecOrDie(store(), "DELETE FROM chunks_fts");
    // Each row lands 100 above its chunk's row id, so a lookup by row id would miss it or reach
    // the wrong chunk.
    ExecOrDie(store(),
              "INSERT INTO chunks_fts(rowid, chunk_id, session_id, text) "
              "SELECT rowid + 100, id, session_id, text FROM chunks");
    // No chunk has the id 'x', so rewriting the rows of known chunks would not remove this one;
    // the index has to be emptied first.
    ExecOrDie(store(),
              "INSERT INTO chunks_fts(chunk_id, session_id, text) VALUES('x', 's1', 'ghost')");
    // The empty marker stands for a missing row, the other for a row with a wrong value.
    if (*marker == '\0') {
      ExecOrDie(store(), "DELETE FROM store_meta WHERE k = 'fts_rowid_aligned_v1'");
    } else {
      ExecOrDie(store(), "UPDATE store_meta SET v = 'false' WHERE k = 'fts_rowid_aligned_v1'");
    }
    // A fresh store of the same file: the flag starts clear.
    ASSERT_TRUE(store_->Close());
    store_ = testing::OpenOrDie(dir_.path() + "/strovia.db");
    ASSERT_TRUE(store_);

    // Writes an unrelated chunk: the rebuild must also mend the rows of "a" and "b", which this
    // batch doesn't touch.
    ASSERT_TRUE(sqlite::UpsertChunks(store(), {MakeChunk("s1", "c", "plum")}));
    ExpectAligned();
    EXPECT_EQ(FTSMatches(store(), "ghost"), 0);
    EXPECT_EQ(QueryText(store(), "SELECT v FROM store_meta WHERE k = 'fts_rowid_aligned_v1'"),
              "true");
  }
}

TEST_F(ChunksTest, AutomergeAndOptimize) {
  // A setting that was never stored is reported as not found, not as 0, since 0 is a value that
  // can be set, as the loop shows.
  EXPECT_TRUE(testing::IsNotFound(sqlite::FTSAutomerge(store())));
  for (int64_t v : {0, 4}) {
    ASSERT_TRUE(sqlite::SetFTSAutomerge(store(), v));
    auto got = sqlite::FTSAutomerge(store());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, v);
  }
  ASSERT_TRUE(sqlite::UpsertChunks(store(), {MakeChunk("s1", "c1", "compact me")}));
  // Optimizing merges the index's segments and must leave its content alone, so the word still
  // matches.
  EXPECT_TRUE(sqlite::OptimizeFTS(store()));
  EXPECT_EQ(FTSMatches(store(), "compact"), 1);

  // Written past SetFTSAutomerge, which takes only integers. The error must quote the bad text
  // rather than pass for a missing setting.
  ExecOrDie(store(), "UPDATE chunks_fts_config SET v = 'x1' WHERE k = 'automerge'");
  auto bad = sqlite::FTSAutomerge(store());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "parse fts automerge \"x1\": strconv.ParseInt: parsing \"x1\": invalid syntax");
}

TEST_F(ChunksTest, EmbeddingVectorsAreLittleEndianFloat32) {
  ASSERT_TRUE(sqlite::UpsertChunks(store(), {MakeChunk("s1", "c1", "embedded")}));
  // The last field, the creation time, is left zero, so the store fills in its own clock's time.
  ASSERT_TRUE(sqlite::UpsertChunkEmbeddings(store(), {{"c1", "s1", "v1", 2, {1.0f, -2.5f}, {}}}));
  // 1.0f is 0x3F800000 and -2.5f is 0xC0200000; with the low byte first they become 0000803F and
  // 000020C0.
  EXPECT_EQ(QueryText(store(), "SELECT hex(vector) FROM chunk_embeddings"), "0000803F000020C0");
  auto got = sqlite::GetChunkEmbedding(store(), "c1", "v1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Vector, (std::vector<float>{1.0f, -2.5f}));
  EXPECT_EQ(got->SessionID, "s1");
  EXPECT_EQ(got->Dimensions, 2);
  EXPECT_TRUE(got->CreatedAt.Equal(testing::TestClock().Now()));

  // Again for the same chunk and version: one row, the second vector and time.
  ASSERT_TRUE(sqlite::UpsertChunkEmbeddings(
      store(), {{"c1", "s1", "v1", 2, {3.0f, 4.0f}, base::Time::Unix(1767348000)}}));
  EXPECT_EQ(QueryInt(store(), "SELECT COUNT(*) FROM chunk_embeddings"), 1);
  got = sqlite::GetChunkEmbedding(store(), "c1", "v1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Vector, (std::vector<float>{3.0f, 4.0f}));
  EXPECT_TRUE(got->CreatedAt.Equal(base::Time::Unix(1767348000)));
}

TEST_F(ChunksTest, EmbeddingFailures) {
  ASSERT_TRUE(sqlite::UpsertChunks(store(), {MakeChunk("s1", "c1", "embedded")}));
  struct Case {
    ChunkEmbedding bad;
    std::string want;
  };
  // Each row breaks one rule. With 0 dimensions the vector is empty too, so the lengths agree and
  // only the check for a positive number can fail.
  const Case cases[] = {
      {{" ", "s1", "v1", 1, {1}, {}}, "validate chunk embedding 1: chunk id is required"},
      {{"c1", "", "v1", 1, {1}, {}}, "validate chunk embedding 1: session id is required"},
      {{"c1", "s1", "\t", 1, {1}, {}}, "validate chunk embedding 1: embedding version is required"},
      {{"c1", "s1", "v1", 0, {}, {}},
       "validate chunk embedding 1: embedding dimensions must be positive"},
      {{"c1", "s1", "v1", 4, {1, 2, 3}, {}},
       "validate chunk embedding 1: vector length 3 does not match dimensions 4"},
      {{"nochunk", "s1", "v1", 1, {1}, {}},
       "upsert chunk embedding: FOREIGN KEY constraint failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // The valid embedding comes first, so the bad one has index 1, and the count of 0 shows that
    // the first was rolled back with it.
    auto st = sqlite::UpsertChunkEmbeddings(store(), {{"c1", "s1", "v2", 1, {1}, {}}, c.bad});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_EQ(QueryInt(store(), "SELECT COUNT(*) FROM chunk_embeddings"), 0);
  }

  auto missing = sqlite::GetChunkEmbedding(store(), "c1", "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));
  EXPECT_EQ(missing.error().message(), "not found: chunk embedding \"c1\" \"nope\"");

  // Inserted by SQL, because the write checks the length against the dimensions. Six bytes are not
  // a whole number of 4-byte floats.
  ExecOrDie(store(),
            "INSERT INTO chunk_embeddings VALUES('c1', 's1', 'six', 2, x'000000000000', '')");
  // Eight bytes decode well into two floats, but the row claims three dimensions.
  ExecOrDie(store(),
            "INSERT INTO chunk_embeddings VALUES('c1', 's1', 'short', 3, x'0000803F000020C0', '')");
  auto six = sqlite::GetChunkEmbedding(store(), "c1", "six");
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().message(), "get chunk embedding: invalid vector byte length 6");
  // A damaged row must stay distinct from a missing one, or a caller could take it for an
  // embedding not yet made.
  EXPECT_FALSE(base::Is(six.error(), ErrNotFound));
  auto mismatch = sqlite::GetChunkEmbedding(store(), "c1", "short");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(),
            "get chunk embedding: stored vector length 2 does not match dimensions 3");
}

TEST_F(ChunksTest, ListChunksOrderLimitAndLenientLists) {
  std::vector<schema::Chunk> chunks;
  for (int i = 0; i < 25; ++i) {
    chunks.push_back(MakeChunk("s1", fmt::format("z{:02}", i), "t", 10 + i, 10 + i));
  }
  // "a" and "b" cover the same messages, so only the id orders them; "b" is stored first, so
  // storage order would give the wrong answer. "c" starts at 1 as well but ends at 2, before their
  // 5, and leads the list.
  chunks.push_back(MakeChunk("s1", "b", "t", 1, 5));
  chunks.push_back(MakeChunk("s1", "a", "t", 1, 5));
  chunks.push_back(MakeChunk("s1", "c", "t", 1, 2));
  chunks.push_back(MakeChunk("s2", "other", "t", 0, 0));
  ASSERT_TRUE(sqlite::UpsertChunks(store(), chunks));
  // An empty string, text that is not JSON and a JSON null must each read as an empty list or map,
  // without failing the listing.
  ExecOrDie(store(), "UPDATE chunks SET file_paths = '' WHERE id = 'a'");
  ExecOrDie(store(), "UPDATE chunks SET file_paths = 'not json', metadata = 'null' WHERE id = 'b'");

  auto listed = sqlite::ListChunks(store(), "s1", 0);
  ASSERT_TRUE(listed) << listed.error().message();
  // Session s1 has 25 + 3 = 28 chunks; limit 0 falls back to 20. The chunk of s2 is never counted.
  ASSERT_EQ(listed->size(), 20u);
  EXPECT_EQ((*listed)[0].ID, "c");
  EXPECT_EQ((*listed)[1].ID, "a");
  EXPECT_EQ((*listed)[2].ID, "b");
  EXPECT_EQ((*listed)[3].ID, "z00");
  EXPECT_TRUE((*listed)[1].FilePaths.empty());
  EXPECT_TRUE((*listed)[2].FilePaths.empty());
  EXPECT_TRUE((*listed)[2].Metadata.empty());
  ASSERT_TRUE(sqlite::ListChunks(store(), "s1", 100));
  EXPECT_EQ(sqlite::ListChunks(store(), "s1", 100)->size(), 28u);
  EXPECT_EQ(sqlite::ListChunks(store(), "s1", 2)->size(), 2u);
  EXPECT_TRUE(sqlite::ListChunks(store(), "nobody", -1)->empty());

  // Unlike a bad list, an unknown type fails the whole listing. "c" sorts first, so the limit of 5
  // is sure to reach it.
  ExecOrDie(store(), "UPDATE chunks SET type = 'bogus' WHERE id = 'c'");
  auto bad = sqlite::ListChunks(store(), "s1", 5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown chunk type \"bogus\"");
}

TEST_F(ChunksTest, DiagnosticsCountBytesNotCharacters) {
  auto empty = store().DiagnosticsStats();
  ASSERT_TRUE(empty);
  // The two sessions are those of SetUp; the import below makes them three.
  EXPECT_EQ(empty->Sessions, 2);
  EXPECT_EQ(empty->Chunks, 0);
  EXPECT_EQ(empty->IndexedChunkTextBytes, 0);

  SessionImport in;
  in.Session = MakeSession("s3");
  in.Messages = {testing::MakeMessage("s3", 0, "hi")};
  in.Events = {testing::MakeEvent("s3", "e1")};
  // In UTF-8 é takes two bytes and ✓ three, the other five characters one each: 2 + 3 + 5 = 10.
  in.Chunks = {MakeChunk("s3", "c1", "héllo ✓")};  // 7 characters, 10 bytes
  schema::RedactionFinding f;
  f.ID = "f1";
  f.SessionID = "s3";
  f.RuleID = "r";
  in.RedactionFindings = {f};
  ASSERT_TRUE(sqlite::ImportSession(store(), in));
  auto stats = store().DiagnosticsStats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->Sessions, 3);
  EXPECT_EQ(stats->Messages, 1);
  EXPECT_EQ(stats->Events, 1);
  EXPECT_EQ(stats->Chunks, 1);
  EXPECT_EQ(stats->RedactionFindings, 1);
  EXPECT_EQ(stats->IndexedChunkTextBytes, 10);
}

}  // namespace
}  // namespace strovia::sqlite
