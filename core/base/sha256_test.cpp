/*
 * Holds one-shot digests against fixed hex strings, then uses the one-shot function as the
 * reference for hashing in pieces and for resuming from a saved state. The last two tests pin the
 * saved bytes by offset and check that a rejected state changes nothing.
 */
#include "core/base/sha256.h"

#include <gtest/gtest.h>

#include "core/base/encoding.h"

namespace strovia::base {
namespace {

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string in;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",  // 56 bytes: two-block padding
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) EXPECT_EQ(HexEncode(Sha256(c.in)), c.hex) << c.in.size();
}

// The byte pattern repeats only every 251 bytes, which shares no factor with 64, so the blocks of
// a sample all differ and a skipped or swapped one changes the digest.
std::string Sample(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
  return s;
}

TEST(Sha256, StreamingInAnyPiecesMatchesOnePass) {
  const std::string data = Sample(1000);
  const Sha256Digest want = Sha256(data);
  // Sizes around the 64-byte block: 63 leaves a buffer the next write tops up, 64 bypasses the
  // buffer, and the second write of 200 fills it, hashes two blocks directly and keeps 16 bytes.
  for (size_t piece : {1u, 3u, 63u, 64u, 65u, 200u}) {
    Sha256Hasher h;
    for (size_t i = 0; i < data.size(); i += piece)
      h.Write(std::string_view(data).substr(i, piece));
    EXPECT_EQ(h.Sum(), want) << piece;
    EXPECT_EQ(h.BytesWritten(), data.size());
  }
  Sha256Hasher h;
  h.Write(data.substr(0, 10));
  (void)h.Sum();  // taking a sum does not disturb the stream
  h.Write(data.substr(10));
  EXPECT_EQ(h.Sum(), want);
}

TEST(Sha256, StateSavedMidStreamResumesToTheSameDigest) {
  const std::string data = Sample(777);
  const Sha256Digest want = Sha256(data);
  for (size_t cut : {0u, 1u, 63u, 64u, 100u, 776u, 777u}) {
    Sha256Hasher first;
    first.Write(std::string_view(data).substr(0, cut));
    const std::string state = first.MarshalState();
    ASSERT_EQ(state.size(), Sha256Hasher::kStateSize);

    Sha256Hasher resumed;
    // At cut 0 the saved state equals a fresh hasher's, so a restore that did nothing would go
    // unnoticed without these bytes.
    resumed.Write("unrelated bytes that the restore replaces");
    ASSERT_TRUE(resumed.UnmarshalState(state));
    resumed.Write(std::string_view(data).substr(cut));
    EXPECT_EQ(resumed.Sum(), want) << cut;
    EXPECT_EQ(resumed.MarshalState().size(), 108u);
  }
}

TEST(Sha256, StateLayout) {
  Sha256Hasher h;
  h.Write(std::string(70, 'x'));  // one block hashed, six bytes buffered
  const std::string state = h.MarshalState();
  EXPECT_EQ(state.substr(0, 4), std::string("sha\x03", 4));
  EXPECT_EQ(state.substr(36, 6), "xxxxxx");
  EXPECT_EQ(state.substr(42, 58), std::string(58, '\0'));  // unused buffer bytes are zero
  // The count is in bytes, not bits: 70 is 0x46.
  EXPECT_EQ(HexEncode(state.substr(100)), "0000000000000046");

  Sha256Hasher fresh;
  EXPECT_EQ(HexEncode(fresh.MarshalState().substr(4, 8)), "6a09e667bb67ae85");
}

TEST(Sha256, BadStateIsRefusedAndLeavesTheHasherAlone) {
  Sha256Hasher h;
  h.Write("abc");
  std::string state = h.MarshalState();

  std::string wrong_magic = state;
  wrong_magic[3] = '\x02';
  auto st = h.UnmarshalState(wrong_magic);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sha256: invalid hash state identifier");

  // The identifier is intact here, so the size check is what fails; the empty string below already
  // fails on the identifier.
  st = h.UnmarshalState(state.substr(0, 107));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sha256: invalid hash state size");
  EXPECT_FALSE(h.UnmarshalState(""));

  EXPECT_EQ(h.Sum(), Sha256("abc"));
}

}  // namespace
}  // namespace strovia::base
