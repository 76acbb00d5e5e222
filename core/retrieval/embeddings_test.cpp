/*
 * Checks how an embedder is chosen, how a query vector joins the search options, and how chunk
 * vectors reach a real store in a temporary directory. Environment variables come mostly from a
 * map, so the cases do not depend on the machine they run on; one test sets the real ones. A fake
 * embedder with switchable faults records what it was asked, which shows both the text passed on
 * and the calls that never happened. The chunk tests share a fixture that fills the store first,
 * then read rows back to see what was written and what was not.
 */
#include "core/retrieval/embeddings.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "core/llm/deterministic_embedder.h"
#include "core/llm/llm_testing.h"
#include "core/llm/local_model.h"
#include "core/store/search/search.h"
#include "core/store/sqlite/store_testing.h"
#include "core/store/tables/chunks.h"
#include "core/store/tables/embeddings.h"
#include "core/store/tables/import.h"

namespace strovia::retrieval {
namespace {

using llm::testing::TempDir;

// The map is moved into the returned function, which therefore stays usable after this call. A
// name that is not in the map reads as "", just as an unset variable does.
EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// The stream is a temporary, so the data is flushed and the file closed by the end of the
// statement, before the next line of a test reads it.
void Put(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Returns canned results, or fails, and counts its calls.
class FakeEmbedder : public llm::Embedder {
 public:
  int64_t Dimensions() const override { return 2; }
  base::Result<std::vector<llm::Embedding>> EmbedTexts(
      const base::Context&, const std::vector<std::string>& texts) const override {
    // Counted and recorded before the failure switch is looked at, so failed calls show up too.
    // EmbedTexts is const, which is why both fields are mutable.
    ++calls;
    seen = texts;
    if (fail) return base::Fail(base::NewError("model down"));
    std::vector<llm::Embedding> out;
    for (const std::string& t : texts) {
      // The length goes into the vector so that a test can tell which form of a text was embedded:
      // "ab" gives {2, 1}, and "ab " gives {3, 1}.
      out.push_back({t, {static_cast<float>(t.size()), 1}});
    }
    // Drops results from the end. The comparison keeps the unsigned subtraction from wrapping: one
    // result with drop 1 leaves none, and two leave one.
    if (drop > 0) out.resize(out.size() > drop ? out.size() - drop : 0);
    return out;
  }
  std::string Version() const override { return "fake-v1"; }

  bool fail = false;
  size_t drop = 0;
  mutable int calls = 0;
  mutable std::vector<std::string> seen;
};

TEST(DataDirEmbedderTest, DeterministicFromTheEnvironment) {
  TempDir dir;
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string want_version;
    int64_t want_dims;
  };
  const Case cases[] = {
      {"plain word", {{"STROVIA_EMBEDDER", "deterministic"}}, "deterministic-local-v1", 16},
      {"any case, blanks around",
       {{"STROVIA_EMBEDDER", "  DeTerMinistic\t"}},
       "deterministic-local-v1",
       16},
      {"test", {{"STROVIA_EMBEDDER", "test"}}, "deterministic-local-v1", 16},
      {"dimensions letters",
       {{"STROVIA_EMBEDDER", "test"}, {"STROVIA_EMBED_DIMENSIONS", "abc"}},
       "deterministic-local-v1",
       16},
      {"dimensions zero",
       {{"STROVIA_EMBEDDER", "test"}, {"STROVIA_EMBED_DIMENSIONS", "0"}},
       "deterministic-local-v1",
       16},
      {"dimensions negative",
       {{"STROVIA_EMBEDDER", "test"}, {"STROVIA_EMBED_DIMENSIONS", "-3"}},
       "deterministic-local-v1",
       16},
      {"dimensions and version trimmed",
       {{"STROVIA_EMBEDDER", "test"},
        {"STROVIA_EMBED_DIMENSIONS", " 48 "},
        {"STROVIA_EMBED_VERSION", " team-v3 \n"}},
       "team-v3",
       48},
      {"blank version",
       {{"STROVIA_EMBEDDER", "deterministic"}, {"STROVIA_EMBED_VERSION", "   "}},
       "deterministic-local-v1",
       16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = DataDirEmbedder(dir.path(), Env(c.env));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Version(), c.want_version);
    EXPECT_EQ(e->Dimensions(), c.want_dims);
    auto v = e->EmbedTexts(base::Context::Background(), {"text"});
    ASSERT_TRUE(v);
    // Comparing with a directly built embedder shows that version and dimensions reached the one
    // that computes, not just its accessors.
    auto want = llm::NewDeterministicEmbedder(c.want_version, c.want_dims)
                    .EmbedTexts(base::Context::Background(), {"text"});
    ASSERT_TRUE(want);
    EXPECT_EQ((*v)[0].Vector, (*want)[0].Vector);
  }
}

// The steps build on one data directory and must stay in order: nothing installed, then a working
// model, then the same installation damaged.
TEST(DataDirEmbedderTest, LocalModelOrNone) {
  TempDir dir;
  const std::string data = dir.path() + "/data";
  const std::string source = dir.path() + "/model.bin";
  Put(source, "weights");

  struct Case {
    std::string name;
    std::string embedder;
  };
  const Case words[] = {{"unset", ""}, {"onnx", "onnx"}, {"local", " Local "}, {"other", "gpu"}};

  // Nothing installed: no embedder, whatever the word.
  for (const Case& c : words) {
    SCOPED_TRACE("not installed, " + c.name);
    EXPECT_EQ(DataDirEmbedder(data, Env({{"STROVIA_EMBEDDER", c.embedder}})), nullptr);
  }

  // The words are the same as before and only the directory has changed, so the installation alone
  // decides between an embedder and nullptr.
  ASSERT_TRUE(llm::WriteLocalModelManifest(data, source));
  for (const Case& c : words) {
    SCOPED_TRACE("installed, " + c.name);
    auto e = DataDirEmbedder(data, Env({{"STROVIA_EMBEDDER", c.embedder}}));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Version(), "onnx-bge-small-en-v1.5-local-v1");
    EXPECT_EQ(e->Dimensions(), 384);
  }
  // The deterministic words win over an installed model.
  auto det = DataDirEmbedder(data, Env({{"STROVIA_EMBEDDER", "test"}}));
  ASSERT_NE(det, nullptr);
  EXPECT_EQ(det->Version(), "deterministic-local-v1");

  // A damaged installation is no embedder, not an error.
  Put(llm::LocalModelDir(data) + "/model.onnx", "weightz");
  // "weightz" is as long as the installed "weights", so a check of the file size alone would not
  // notice the change.
  EXPECT_EQ(DataDirEmbedder(data, Env({})), nullptr);
  Put(llm::LocalModelDir(data) + "/manifest.json", "{");
  // The manifest is now cut-off JSON, so opening fails on the manifest itself, whatever the model
  // file holds.
  EXPECT_EQ(DataDirEmbedder(data, Env({})), nullptr);
  EXPECT_EQ(DataDirEmbedder("", Env({})), nullptr);
}

TEST(DataDirEmbedderTest, ReadsTheProcessEnvironment) {
  TempDir dir;
  // These variables belong to the whole process, so they are removed again before the first
  // assertion on the result; a failure there cannot leave them set for later tests.
  ASSERT_EQ(::setenv("STROVIA_EMBEDDER", "deterministic", 1), 0);
  ASSERT_EQ(::setenv("STROVIA_EMBED_DIMENSIONS", "24", 1), 0);
  auto e = DataDirEmbedder(dir.path());
  ::unsetenv("STROVIA_EMBEDDER");
  ::unsetenv("STROVIA_EMBED_DIMENSIONS");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Dimensions(), 24);
  // With the variables gone the same directory gives no embedder, so the environment is read anew
  // on each call and not remembered from the first.
  EXPECT_EQ(DataDirEmbedder(dir.path()), nullptr);
}

TEST(AddQueryEmbeddingTest, Cases) {
  sqlite::SearchOptions base_options;
  base_options.Limit = 7;
  base_options.SourceType = "codex";
  // A value from before the call tells options left alone from options that were cleared.
  base_options.EmbeddingVersion = "earlier";

  FakeEmbedder fake;
  struct Case {
    std::string name;
    std::string query;
    const llm::Embedder* embedder;
    size_t drop;
    bool want_added;
    int want_calls;
  };
  // The blank query must not reach the embedder (0 calls), while the empty result comes from a
  // call that was made (1) and whose single embedding was dropped.
  const Case cases[] = {
      {"no embedder", "find this", nullptr, 0, false, 0},
      {"blank query", " \t\n", &fake, 0, false, 0},
      {"empty result", "find this", &fake, 1, false, 1},
      {"vector added, query untrimmed", "  find this ", &fake, 0, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake is shared by the cases, so its switch and counter are set afresh for each one.
    fake.drop = c.drop;
    fake.calls = 0;
    auto r = AddQueryEmbedding(base::Context::Background(), c.query, c.embedder, base_options);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Added, c.want_added);
    EXPECT_EQ(fake.calls, c.want_calls);
    EXPECT_EQ(r->Options.Limit, 7);
    EXPECT_EQ(r->Options.SourceType, "codex");
    if (c.want_added) {
      EXPECT_EQ(fake.seen, std::vector<std::string>{c.query});
      EXPECT_EQ(r->Options.EmbeddingVersion, "fake-v1");
      // The query "  find this " has 12 characters with its blanks, so the vector is {12, 1}; a
      // trimmed query would have given {9, 1}.
      EXPECT_EQ(r->Options.QueryVector, (std::vector<float>{float(c.query.size()), 1}));
    } else {
      EXPECT_EQ(r->Options.EmbeddingVersion, "earlier");
      EXPECT_TRUE(r->Options.QueryVector.empty());
    }
  }

  fake.drop = 0;
  fake.fail = true;
  auto failed = AddQueryEmbedding(base::Context::Background(), "q", &fake, base_options);
  ASSERT_FALSE(failed);
  // The embedder's message arrives without a prefix, unlike the chunk path, which puts "embed
  // chunks: " in front.
  EXPECT_EQ(failed.error().message(), "model down");
}

// Holds a store with one session and three chunks: one with blanks around its text, one wholly
// blank, and one plain. The session is imported before the chunks that name it.
class ChunkEmbeddingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = sqlite::testing::OpenOrDie(dir_.path() + "/strovia.db");
    ASSERT_NE(store_, nullptr);
    sqlite::SessionImport import;
    import.Session = sqlite::testing::MakeSession("s1");
    ASSERT_TRUE(sqlite::ImportSession(*store_, import));
    chunks_ = {sqlite::testing::MakeChunk("s1", "c1", "  first chunk\n"),
               sqlite::testing::MakeChunk("s1", "c2", " \t "),
               sqlite::testing::MakeChunk("s1", "c3", "third chunk")};
    ASSERT_TRUE(sqlite::UpsertChunks(*store_, chunks_));
  }

  // A missing row is an ordinary false, but any other error also fails the test, so a broken read
  // cannot pass for "not stored". It uses EXPECT because the ASSERT macros need a function that
  // returns void.
  bool HasEmbedding(const std::string& chunk_id, const std::string& version) {
    auto e = sqlite::GetChunkEmbedding(*store_, chunk_id, version);
    if (!e) {
      EXPECT_TRUE(base::Is(e.error(), sqlite::ErrNotFound)) << e.error().message();
    }
    return e.has_value();
  }

  // Declared before store_ because members are destroyed in reverse order: the store goes first,
  // while its directory object still exists.
  TempDir dir_;
  std::unique_ptr<sqlite::Store> store_;
  std::vector<schema::Chunk> chunks_;
};

TEST_F(ChunkEmbeddingsTest, StoresOneVectorPerNonBlankChunk) {
  auto embedder = llm::NewDeterministicEmbedder("test-v1", 8);
  ASSERT_TRUE(UpsertChunkEmbeddings(base::Context::Background(), store_.get(), &embedder, chunks_));
  EXPECT_FALSE(HasEmbedding("c2", "test-v1"));
  for (const auto& [id, text] : {std::pair{"c1", "first chunk"}, std::pair{"c3", "third chunk"}}) {
    SCOPED_TRACE(id);
    auto got = sqlite::GetChunkEmbedding(*store_, id, "test-v1");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->SessionID, "s1");
    EXPECT_EQ(got->Dimensions, 8);
    EXPECT_FALSE(got->CreatedAt.IsZero());
    // The trimmed text is what is embedded.
    EXPECT_EQ(got->Vector, embedder.Vector(text));
  }

  // Another version is kept beside the first.
  auto other = llm::NewDeterministicEmbedder("test-v2", 4);
  // The second embedder differs in dimensions as well (4 against 8), and both rows for c1 must
  // still be there afterwards.
  ASSERT_TRUE(UpsertChunkEmbeddings(base::Context::Background(), store_.get(), &other, chunks_));
  EXPECT_TRUE(HasEmbedding("c1", "test-v1"));
  EXPECT_TRUE(HasEmbedding("c1", "test-v2"));
}

TEST_F(ChunkEmbeddingsTest, NothingToDo) {
  FakeEmbedder fake;
  EXPECT_TRUE(UpsertChunkEmbeddings(base::Context::Background(), store_.get(), nullptr, chunks_));
  // This is c2, whose text is only a space and a tab.
  std::vector<schema::Chunk> blank = {chunks_[1]};
  EXPECT_TRUE(UpsertChunkEmbeddings(base::Context::Background(), store_.get(), &fake, blank));
  EXPECT_TRUE(UpsertChunkEmbeddings(base::Context::Background(), store_.get(), &fake, {}));
  // Two of the calls above passed the fake, so zero shows that they returned before any embedding
  // was asked for.
  EXPECT_EQ(fake.calls, 0);
  EXPECT_FALSE(HasEmbedding("c2", "fake-v1"));
}

TEST_F(ChunkEmbeddingsTest, Failures) {
  FakeEmbedder fake;
  // The embedder and the chunks are usable here, which leaves the null store as the one cause of
  // the error.
  auto no_store = UpsertChunkEmbeddings(base::Context::Background(), nullptr, &fake, chunks_);
  ASSERT_FALSE(no_store);
  EXPECT_EQ(no_store.error().message(), "store is required");

  fake.fail = true;
  auto failed = UpsertChunkEmbeddings(base::Context::Background(), store_.get(), &fake, chunks_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "embed chunks: model down");

  fake.fail = false;
  fake.drop = 1;
  auto short_by_one =
      UpsertChunkEmbeddings(base::Context::Background(), store_.get(), &fake, chunks_);
  ASSERT_FALSE(short_by_one);
  // The count is 2, not 3, because the blank c2 is left out before embedding; with one result
  // dropped, 1 is left. The mismatch rejects the whole batch, so even c1, which did get a vector,
  // is not stored.
  EXPECT_EQ(short_by_one.error().message(), "embed chunks: got 1 embeddings for 2 chunks");
  EXPECT_FALSE(HasEmbedding("c1", "fake-v1"));

  // A cancelled context stops the embedder; nothing is stored.
  base::Context ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  auto det = llm::NewDeterministicEmbedder("test-v1", 8);
  auto cancelled = UpsertChunkEmbeddings(ctx, store_.get(), &det, chunks_);
  ASSERT_FALSE(cancelled);
  // The cause must still be found beneath the "embed chunks" wrapping, so that callers can tell a
  // cancellation from a model failure.
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrCanceled));
  EXPECT_FALSE(HasEmbedding("c1", "test-v1"));

  // A chunk the archive does not hold fails in the store, and the whole batch
  // is left unwritten.
  std::vector<schema::Chunk> with_stranger = chunks_;
  // The stranger goes last, behind two chunks that could be stored, so finding no row for c1 shows
  // that the earlier rows did not stay.
  with_stranger.push_back(sqlite::testing::MakeChunk("s1", "c-missing", "no such row"));
  auto stranger =
      UpsertChunkEmbeddings(base::Context::Background(), store_.get(), &det, with_stranger);
  ASSERT_FALSE(stranger);
  EXPECT_FALSE(HasEmbedding("c1", "test-v1"));
}

}  // namespace
}  // namespace strovia::retrieval
