/*
 * Installs a model file under a data directory and opens it again as an embedder, checking both
 * steps on disk. WriteLocalModelManifest places the file's bytes in the model directory and
 * records their SHA-256 in manifest.json; OpenLocalModelEmbedder reads that manifest, checks the
 * file against it and yields vectors. The fixture gives a test its own temporary directory, and
 * the helpers read and write files directly, so the tests can also build installations that the
 * writer would not produce.
 */
#include "core/llm/local_model.h"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <bit>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/base/text.h"
#include "core/llm/llm_testing.h"

namespace strovia::llm {
namespace {

using testing::TempDir;

// Reads in binary. A file that cannot be opened gives an empty string, so a missing file shows up
// as a mismatch with the expected text.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the parent directories first, since ofstream does not. An existing file is truncated, so
// shorter data leaves no old tail.
void Put(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Computes the digest apart from the code under test. Each byte gives two lower-case digits, high
// half first: 0xa7 becomes "a7", 64 characters in all.
std::string HexSha256(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : d) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  // A failed stat is recorded with EXPECT because ASSERT cannot be used in a function that returns
  // a value; the zeroed struct then yields mode 0.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

class LocalModelTest : public ::testing::Test {
 protected:
  // Spelled out here and not asked of the library, so a change to the installed layout fails these
  // tests.
  std::string ModelDir() const { return dir_.path() + "/data/models/bge-small-en-v1.5-onnx"; }
  std::string DataDir() const { return dir_.path() + "/data"; }
  // A model file outside the data directory, as `init` is given one.
  std::string Source(const std::string& bytes) {
    std::string path = dir_.path() + "/download/model.bin";
    Put(path, bytes);
    return path;
  }
  void PutManifest(const std::string& json) { Put(ModelDir() + "/manifest.json", json); }

  TempDir dir_;
};

TEST_F(LocalModelTest, InstallThenOpen) {
  const std::string bytes = "fake onnx weights \x01\x02\x03";
  auto m = WriteLocalModelManifest(DataDir(), Source(bytes));
  ASSERT_TRUE(m) << m.error().message();
  const std::string digest = HexSha256(bytes);
  EXPECT_EQ(m->SHA256, digest);
  EXPECT_EQ(m->Version, "onnx-bge-small-en-v1.5-local-v1");

  EXPECT_EQ(Slurp(ModelDir() + "/model.onnx"), bytes);
  // The whole text is compared, so key order, indentation and the final newline are fixed as well
  // as the values.
  EXPECT_EQ(Slurp(ModelDir() + "/manifest.json"),
            "{\n"
            "  \"modelId\": \"bge-small-en-v1.5-onnx\",\n"
            "  \"version\": \"onnx-bge-small-en-v1.5-local-v1\",\n"
            "  \"dimensions\": 384,\n"
            "  \"file\": \"model.onnx\",\n"
            "  \"sha256\": \"" +
                digest +
                "\",\n"
                "  \"license\": \"BAAI bge-small-en-v1.5 license; review before closed-source "
                "redistribution\"\n"
                "}\n");
  EXPECT_EQ(Mode(DataDir() + "/models"), 0700u);
  EXPECT_EQ(Mode(ModelDir()), 0700u);
  EXPECT_EQ(Mode(ModelDir() + "/model.onnx"), 0600u);
  EXPECT_EQ(Mode(ModelDir() + "/manifest.json"), 0600u);

  // Blanks around the data directory name the same installation.
  auto e = OpenLocalModelEmbedder(" " + DataDir() + "\n");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->Version(), "onnx-bge-small-en-v1.5-local-v1");
  EXPECT_EQ(e->Dimensions(), 384);
  EXPECT_EQ(e->ModelDir(), ModelDir());
  auto v = e->EmbedTexts(base::Context::Background(), {"query"});
  ASSERT_TRUE(v);
  // The opened embedder must give the same vector as a deterministic embedder built with the
  // manifest's version and dimension count.
  auto want = NewDeterministicEmbedder("onnx-bge-small-en-v1.5-local-v1", 384)
                  .EmbedTexts(base::Context::Background(), {"query"});
  ASSERT_TRUE(want);
  ASSERT_EQ((*v)[0].Vector.size(), 384u);
  EXPECT_EQ((*v)[0].Vector, (*want)[0].Vector);

  // A second installation replaces the first.
  ASSERT_TRUE(WriteLocalModelManifest(DataDir(), Source("newer weights")));
  EXPECT_EQ(Slurp(ModelDir() + "/model.onnx"), "newer weights");
  // Opening succeeds only if the manifest was rewritten along with the file, since the digest of
  // the first weights would not match the new ones.
  EXPECT_TRUE(OpenLocalModelEmbedder(DataDir()));
}

TEST_F(LocalModelTest, ChangedModelFileFailsTheChecksum) {
  const std::string bytes = "weights";
  ASSERT_TRUE(WriteLocalModelManifest(DataDir(), Source(bytes)));
  std::string changed = bytes;
  // Flips the lowest bit of the fourth byte: "weights" becomes "weifhts". The length stays the
  // same, so only the digest tells the two apart.
  changed[3] ^= 1;
  Put(ModelDir() + "/model.onnx", changed);
  auto e = OpenLocalModelEmbedder(DataDir());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "local model checksum mismatch: got " + HexSha256(changed) +
                                     " want " + HexSha256(bytes));
}

TEST_F(LocalModelTest, ManifestFieldsAndDefaults) {
  const std::string bytes = "model bytes";
  const std::string digest = HexSha256(bytes);
  struct Case {
    std::string name;
    std::string manifest;
    std::string file;  // where the model bytes are put
    std::string want_version;
    int64_t want_dims;
  };
  // In the raw literals \t stays a two-character JSON escape, which the parser turns into a tab. A
  // zero or negative dimension count gives the default 384, and the last case has no sha256 at
  // all, which opens just as an empty one does.
  const Case cases[] = {
      {"empty digest skips the check", R"({"sha256":""})", "model.onnx",
       "onnx-bge-small-en-v1.5-local-v1", 384},
      {"blank digest skips the check", R"({"sha256":" \t"})", "model.onnx",
       "onnx-bge-small-en-v1.5-local-v1", 384},
      {"digest in upper case", R"({"sha256":")" + base::ToUpper(digest) + R"("})", "model.onnx",
       "onnx-bge-small-en-v1.5-local-v1", 384},
      {"zero dimensions", R"({"dimensions":0,"sha256":")" + digest + R"("})", "model.onnx",
       "onnx-bge-small-en-v1.5-local-v1", 384},
      {"own version, dimension and file; unknown keys ignored",
       R"({"version":"mine-v2","dimensions":8,"file":"weights.bin","extra":[1,{"a":2}]})",
       "weights.bin", "mine-v2", 8},
      {"keys without regard to case", R"({"VERSION":"upper-v1","Dimensions":-4})", "model.onnx",
       "upper-v1", 384},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, so that a case cannot open with an earlier one's files.
    std::filesystem::remove_all(DataDir());
    PutManifest(c.manifest);
    Put(ModelDir() + "/" + c.file, bytes);
    auto e = OpenLocalModelEmbedder(DataDir());
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(e->Version(), c.want_version);
    EXPECT_EQ(e->Dimensions(), c.want_dims);
    // Keys absent from the manifest are filled in: no case gives modelId, and only one names a
    // file.
    EXPECT_EQ(e->Manifest().ModelID, "bge-small-en-v1.5-onnx");
    EXPECT_EQ(e->Manifest().File, c.file);
    auto v = e->EmbedTexts(base::Context::Background(), {"x"});
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)[0].Vector.size(), static_cast<size_t>(c.want_dims));
  }
}

TEST_F(LocalModelTest, OpenFailures) {
  for (const char* blank : {"", "  \t"}) {
    auto e = OpenLocalModelEmbedder(blank);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "data dir is required");
  }

  // Nothing installed.
  auto none = OpenLocalModelEmbedder(DataDir());
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrLocalModelNotInstalled));
  EXPECT_EQ(none.error().message(), "local embedding model is not installed");

  // A manifest whose model file is missing.
  PutManifest(R"({"file":"gone.onnx"})");
  auto gone = OpenLocalModelEmbedder(DataDir());
  ASSERT_FALSE(gone);
  // A manifest without its model file counts as not installed, the same sentinel as for an empty
  // data directory.
  EXPECT_TRUE(base::Is(gone.error(), ErrLocalModelNotInstalled));

  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string prefix;
  };
  // The unreadable cases put a directory where a file is expected: the path exists, yet reading it
  // as a file fails. Unlike removed permissions, this also works when the tests run as root.
  const Case cases[] = {
      {"manifest not JSON", [&] { PutManifest("{\"version\": "); }, "parse local model manifest: "},
      {"manifest of a wrong type", [&] { PutManifest(R"({"dimensions":"many"})"); },
       "parse local model manifest: "},
      {"manifest unreadable",
       [&] { std::filesystem::create_directories(ModelDir() + "/manifest.json"); },
       "read local model manifest: "},
      {"model file unreadable",
       [&] {
         PutManifest(R"({"file":"dir.onnx"})");
         std::filesystem::create_directories(ModelDir() + "/dir.onnx");
       },
       "verify local model: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(DataDir());
    c.setup();
    auto e = OpenLocalModelEmbedder(DataDir());
    ASSERT_FALSE(e);
    EXPECT_TRUE(base::HasPrefix(e.error().message(), c.prefix)) << e.error().message();
    EXPECT_FALSE(base::Is(e.error(), ErrLocalModelNotInstalled));
  }
}

TEST_F(LocalModelTest, WriteFailures) {
  const std::string source = Source("w");
  struct Case {
    std::string name;
    std::string data_dir;
    std::string model_path;
    std::string want;  // exact message, or a prefix when it ends in ": "
  };
  // A regular file where a directory is needed, so that no directory can be created below it.
  Put(dir_.path() + "/plain-file", "not a directory");
  const Case cases[] = {
      {"blank data dir", " ", source, "data dir is required"},
      {"blank model path", DataDir(), "\t", "model path is required"},
      {"missing model file", DataDir(), dir_.path() + "/absent.onnx",
       "open " + dir_.path() + "/absent.onnx: "},
      {"data dir under a file", dir_.path() + "/plain-file", source, "create local model dir: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = WriteLocalModelManifest(c.data_dir, c.model_path);
    ASSERT_FALSE(m);
    // What follows the final ": " is the underlying error's own text, so such cases compare only
    // the prefix.
    if (base::HasSuffix(c.want, ": ")) {
      EXPECT_TRUE(base::HasPrefix(m.error().message(), c.want)) << m.error().message();
    } else {
      EXPECT_EQ(m.error().message(), c.want);
    }
  }
  // The missing file's error comes back as it is, still a not-exist error.
  auto missing = WriteLocalModelManifest(DataDir(), dir_.path() + "/absent.onnx");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
  // The failed installs into this data directory, with a blank model path and with an absent file,
  // must leave no model directory behind.
  EXPECT_FALSE(std::filesystem::exists(ModelDir()));
}

}  // namespace
}  // namespace strovia::llm
