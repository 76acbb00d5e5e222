/*
 * Checks the embedder's vectors bit for bit, against a second implementation of the same
 * construction and against fixed bit patterns. The remaining tests cover repeatability, the
 * factory's defaults, and failure on a bad dimension or a cancelled context. Most vectors pass
 * through EmbedOne and Bits, so a change in rounding fails a test just as a change of hash input
 * does.
 */
#include "core/llm/deterministic_embedder.h"

#include <openssl/sha.h>

#include <bit>
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

namespace strovia::llm {
namespace {

// The construction written out again, on OpenSSL's one-shot SHA-256 rather
// than the streaming hasher the embedder uses.
std::vector<float> Reference(const std::string& version, int64_t n, const std::string& text) {
  // The arithmetic must keep the embedder's order of steps and its roundings to float, because the
  // results are compared by bits and not within a tolerance.
  std::vector<float> out;
  double s = 0;
  for (int64_t j = 0; j < n; ++j) {
    std::string input = version;
    input.push_back('\0');
    input += std::to_string(j);
    input.push_back('\0');
    input += text;
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), d);
    uint32_t u = (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | d[3];
    double x = double(u) / 4294967295.0;
    x = x + x;
    x = x - 1;
    out.push_back(float(x));
    s = std::fma(x, x, s);
  }
  if (s > 0) {
    float f = float(1.0 / std::sqrt(s));
    for (float& c : out) c = c * f;
  }
  return out;
}

// Comparing the raw 32 bits is stricter than comparing floats: 0.0 and -0.0 are equal as floats
// but differ here.
std::vector<uint32_t> Bits(const std::vector<float>& v) {
  std::vector<uint32_t> out;
  for (float f : v) out.push_back(std::bit_cast<uint32_t>(f));
  return out;
}

// Failures are recorded without ending the test, so a failed call yields an empty vector, which
// the caller's size or bit comparison then rejects.
std::vector<float> EmbedOne(const Embedder& e, const std::string& text) {
  auto r = e.EmbedTexts(base::Context::Background(), {text});
  EXPECT_TRUE(r) << r.error().message();
  if (!r || r->size() != 1) return {};
  EXPECT_EQ((*r)[0].Text, text);
  return (*r)[0].Vector;
}

TEST(DeterministicEmbedderTest, VectorsFollowTheKeyedHash) {
  struct Case {
    std::string version;
    int64_t dims;
    std::string text;
  };
  const std::string long_text(5000, 'x');  // spans many hash blocks
  // The cases cover an empty text, multi-byte characters, a single component and a text with a NUL
  // inside. That last string needs its length, 3 + 1 + 6 = 10, because construction from the bare
  // literal would stop at the NUL.
  const Case cases[] = {
      {"golden-v1", 4, "hello, world"},
      {"deterministic-local-v1", 16, ""},
      {"v", 384, "naïve ünïcode\n"},
      {"deterministic-fake-v1", 1, "one component"},
      {"deterministic-local-v1", 12, long_text},
      {"v", 3, std::string("nul\0inside", 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + "/" + std::to_string(c.dims));
    DeterministicEmbedder e = NewDeterministicEmbedder(c.version, c.dims);
    std::vector<float> got = EmbedOne(e, c.text);
    ASSERT_EQ(got.size(), static_cast<size_t>(c.dims));
    EXPECT_EQ(Bits(got), Bits(Reference(c.version, c.dims, c.text)));
    double norm = 0;
    for (float f : got) norm += double(f) * f;
    // Each component was rounded to single precision, so the norm is only close to 1.
    EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-6);
  }
}

TEST(DeterministicEmbedderTest, MatchesVectorsComputedOutsideThisCode) {
  // Bit patterns computed with Python's hashlib and exact rational arithmetic
  // for the fused multiply-add, independently of this project's code.
  struct Case {
    std::string version;
    std::string text;
    std::vector<uint32_t> bits;
  };
  const Case cases[] = {
      {"golden-v1", "hello, world", {0x3eabe6ab, 0x3ec1c2f2, 0x3f32d6a4, 0x3f018915}},
      {"deterministic-local-v1", "", {0xbefe871f, 0xbf497a84, 0x3ebb0b05}},
      {"v", "naïve ünïcode\n", {0xbef3db5f, 0xbe288aaa, 0x3e820728, 0xbf3d3a69, 0xbebc4127}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // The number of expected patterns sets the dimension, here 4, 3 and 5, so a missing or extra
    // component also shows up as a mismatch.
    auto e = NewDeterministicEmbedder(c.version, static_cast<int64_t>(c.bits.size()));
    EXPECT_EQ(Bits(EmbedOne(e, c.text)), c.bits);
  }
}

TEST(DeterministicEmbedderTest, SameInputsSameVectorsAndVersionChangesThem) {
  auto a = NewDeterministicEmbedder("v1", 32);
  auto b = NewDeterministicEmbedder("v1", 32);
  auto other = NewDeterministicEmbedder("v2", 32);
  // Repeated texts are not merged: three texts give three embeddings in the order given.
  auto twice = a.EmbedTexts(base::Context::Background(), {"same text", "same text", "other"});
  ASSERT_TRUE(twice);
  ASSERT_EQ(twice->size(), 3u);
  EXPECT_EQ(Bits((*twice)[0].Vector), Bits((*twice)[1].Vector));
  EXPECT_NE(Bits((*twice)[0].Vector), Bits((*twice)[2].Vector));
  EXPECT_EQ((*twice)[2].Text, "other");
  // Two separately built embedders must agree, so a vector cannot depend on the instance that made
  // it.
  EXPECT_EQ(Bits(EmbedOne(a, "same text")), Bits(EmbedOne(b, "same text")));
  EXPECT_NE(Bits(EmbedOne(a, "same text")), Bits(EmbedOne(other, "same text")));
}

TEST(DeterministicEmbedderTest, ConstructorDefaults) {
  struct Case {
    std::string version;
    int64_t dims;
    std::string want_version;
    int64_t want_dims;
  };
  // Each default applies on its own: the third case replaces the version but keeps dimension 7. "
  // kept " shows that trimming only decides blankness, and 1 is the smallest dimension left alone.
  const Case cases[] = {
      {"", 0, "deterministic-fake-v1", 16},
      {" \t\n", -3, "deterministic-fake-v1", 16},
      {"\u3000", 7, "deterministic-fake-v1", 7},  // Unicode white space is blank too
      {" kept ", 1, " kept ", 1},
      {"v9", 384, "v9", 384},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    auto e = NewDeterministicEmbedder(c.version, c.dims);
    EXPECT_EQ(e.Version(), c.want_version);
    EXPECT_EQ(e.Dimensions(), c.want_dims);
  }
}

TEST(DeterministicEmbedderTest, Failures) {
  for (int64_t dims : {0, -1}) {
    DeterministicEmbedder raw("v", dims);  // bypasses the constructor's defaults
    // The empty list is tried as well, since the dimension must be rejected even when there is
    // nothing to embed.
    for (const std::vector<std::string>& texts :
         {std::vector<std::string>{}, std::vector<std::string>{"text"}}) {
      auto r = raw.EmbedTexts(base::Context::Background(), texts);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "embedding dimensions must be positive");
    }
  }

  // Cancelled before the call, so the check ahead of the first text must already stop it.
  base::Context ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  auto e = NewDeterministicEmbedder("v", 8);
  auto r = e.EmbedTexts(ctx, {"a", "b"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));

  // With a valid dimension, no texts is a success with an empty list, unlike the failures above.
  auto none = e.EmbedTexts(base::Context::Background(), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace strovia::llm
