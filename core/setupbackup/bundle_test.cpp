/*
 * Tests the bundle's JSON form, its validation, decoding of altered text, and previews. Most tests
 * start from a valid bundle made by the two helpers and change one thing, so that the expected
 * error has a single cause. The exact JSON texts fix key order and number format, on which the
 * checksum of an encoded bundle depends.
 */
#include "core/setupbackup/bundle.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/json/json.h"

namespace strovia::setupbackup {
namespace {

// Builds a file whose size and checksum agree with its data, so a test that wants a mismatch has
// to make it afterwards. Both are taken before the data is moved away.
File MakeFile(std::string path, std::string data, uint32_t mode = 0600) {
  File f;
  f.Path = std::move(path);
  f.Checksum = Hash(data);
  f.Size = static_cast<int64_t>(data.size());
  f.Mode = mode;
  f.Data = Bytes(std::move(data));
  return f;
}

Bundle MakeBundle(std::string agent, std::vector<File> files) {
  Bundle b;
  b.Version = 1;
  b.Agent = std::move(agent);
  b.Files = std::move(files);
  b.Warnings = {std::string(kStandardWarning)};
  return b;
}

// Written out and not computed, so the tests would notice a change in Hash itself.
const std::string kHiHash =
    "sha256:8f434346648f6b96df89dda901c5176b10a6d83961dd3c1ac88b59b2dc327aa4";

TEST(HashTest, PrefixedLowerCaseHex) {
  EXPECT_EQ(Hash("hi"), kHiHash);
  EXPECT_EQ(Hash(""), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(BundleCodecTest, EncodesKeysInOrderWithBase64DataAndDecodesBack) {
  Bundle b = MakeBundle("claude", {MakeFile("CLAUDE.md", "hi"),
                                   MakeFile("skills/a/run.sh", std::string("\x00\xff", 2), 0711)});
  // An excluded path need not be on the allow-list, as Validate looks at the files alone.
  b.Excluded = {{"skills/link", std::string(kReasonSymlink)}};
  auto encoded = Encode(b);
  ASSERT_TRUE(encoded) << encoded.error().message();
  // Modes appear in decimal: 0600 is 6 * 64 = 384, and 0711 is 7 * 64 + 8 + 1 = 457. The second
  // file holds a NUL and a byte that is not UTF-8, which shows that contents survive through
  // base64.
  EXPECT_EQ(
      *encoded,
      fmt::format(
          R"({{"version":1,"agent":"claude","files":[)"
          R"({{"path":"CLAUDE.md","data":"aGk=","checksum":"{}","size":2,"mode":384}},)"
          R"({{"path":"skills/a/run.sh","data":"AP8=","checksum":"{}","size":2,"mode":457}}],)"
          R"("excluded":[{{"path":"skills/link","reason":"symlink"}}],"warnings":["{}"]}})",
          kHiHash, Hash(std::string("\x00\xff", 2)), kStandardWarning));
  auto decoded = Decode(*encoded);
  ASSERT_TRUE(decoded) << decoded.error().message();
  // Compares every field, so a field left out of the JSON would show here when it holds something
  // other than its default.
  EXPECT_EQ(*decoded, b);
}

TEST(BundleCodecTest, EmptyListsAreWrittenAsEmptyArrays) {
  // With no files at all the bundle is still valid, since Validate sets an upper bound on the
  // count and no lower one.
  Bundle b = MakeBundle("codex", {});
  auto encoded = Encode(b);
  ASSERT_TRUE(encoded) << encoded.error().message();
  EXPECT_EQ(*encoded, fmt::format(R"({{"version":1,"agent":"codex","files":[],"excluded":[],)"
                                  R"("warnings":["{}"]}})",
                                  kStandardWarning));
}

TEST(BundleValidateTest, RefusesUnsafeOrCorruptBundles) {
  struct Case {
    std::string name;
    Bundle bundle;
    base::Error want;
  };
  // Each call builds a fresh valid bundle and applies one change, so no case sees another's edits.
  auto with = [](auto change) {
    Bundle b =
        MakeBundle("codex", {MakeFile("config.toml", "hi"), MakeFile("skills/a/SKILL.md", "x")});
    change(b);
    return b;
  };
  // The rows isolate one check each. "ho" is as long as "hi", so the size still matches and just
  // the checksum fails. Modes 04600 and 01600 are both at or above 01000. The last two rows add a
  // file named like the folder of skills/a/SKILL.md, once in another case, which passes the
  // duplicate test and fails in the collision pass.
  std::vector<Case> cases = {
      {"version 0", with([](Bundle& b) { b.Version = 0; }), ErrInvalidManifest},
      {"version 2", with([](Bundle& b) { b.Version = 2; }), ErrInvalidManifest},
      {"unknown agent", with([](Bundle& b) { b.Agent = "cursor"; }), ErrInvalidManifest},
      {"path of the other agent", with([](Bundle& b) { b.Files[0] = MakeFile("CLAUDE.md", "hi"); }),
       ErrUnsafeOrCorruptFile},
      {"escaping path",
       with([](Bundle& b) { b.Files[1] = MakeFile("skills/../../../etc/passwd", "x"); }),
       ErrUnsafeOrCorruptFile},
      {"absolute path", with([](Bundle& b) { b.Files[1] = MakeFile("/skills/a", "x"); }),
       ErrUnsafeOrCorruptFile},
      {"secret-looking path",
       with([](Bundle& b) { b.Files[1] = MakeFile("skills/auth.json", "x"); }),
       ErrUnsafeOrCorruptFile},
      {"same path ignoring case",
       with([](Bundle& b) { b.Files.push_back(MakeFile("skills/A/skill.md", "y")); }),
       ErrUnsafeOrCorruptFile},
      {"set-user-id bit", with([](Bundle& b) { b.Files[0].Mode = 04600; }), ErrUnsafeOrCorruptFile},
      {"sticky bit", with([](Bundle& b) { b.Files[0].Mode = 01600; }), ErrUnsafeOrCorruptFile},
      {"size differs from data", with([](Bundle& b) { b.Files[0].Size = 3; }),
       ErrUnsafeOrCorruptFile},
      {"checksum differs", with([](Bundle& b) { b.Files[0].Data = Bytes("ho"); }),
       ErrUnsafeOrCorruptFile},
      {"checksum in upper case", with([](Bundle& b) {
         // The same digits in upper case are refused because checksums are compared as exact text.
         b.Files[0].Checksum =
             "sha256:8F434346648F6B96DF89DDA901C5176B10A6D83961DD3C1AC88B59B2DC327AA4";
       }),
       ErrUnsafeOrCorruptFile},
      {"file above a file", with([](Bundle& b) { b.Files.push_back(MakeFile("skills/a", "y")); }),
       ErrFileDirectoryCollision},
      {"file above a file ignoring case",
       with([](Bundle& b) { b.Files.push_back(MakeFile("skills/A", "y")); }),
       ErrFileDirectoryCollision},
  };
  {
    Bundle many = MakeBundle("codex", {});
    // The bound is inclusive, so this makes 32769 files, one more than allowed.
    for (int i = 0; i <= kMaxFiles; ++i)
      many.Files.push_back(MakeFile(fmt::format("skills/{}", i), ""));
    cases.push_back({"too many files", std::move(many), ErrInvalidManifest});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Status st = Validate(c.bundle);
    // Stops the test here if validation passes, because the next line reads the error.
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().SameAs(c.want)) << st.error().message();
    // Encode has to give the very same error, which shows that it validates before writing
    // anything.
    auto encoded = Encode(c.bundle);
    ASSERT_FALSE(encoded);
    EXPECT_TRUE(encoded.error().SameAs(c.want)) << encoded.error().message();
  }
}

TEST(BundleValidateTest, AcceptsTheLimitAndNullDataOfAnEmptyFile) {
  Bundle b = MakeBundle("codex", {});
  // The bound is exclusive here, giving exactly 32768 files, the largest count accepted.
  for (int i = 0; i < kMaxFiles; ++i) b.Files.push_back(MakeFile(fmt::format("skills/{}", i), ""));
  EXPECT_TRUE(Validate(b));
  Bundle empty = MakeBundle("claude", {MakeFile("CLAUDE.md", "")});
  // The size 0 and the checksum of no bytes set by MakeFile still match, because missing data is
  // viewed as empty.
  empty.Files[0].Data = Bytes();
  EXPECT_TRUE(Validate(empty));
  // Exclusions and warnings carry nothing that is restored.
  empty.Excluded = {{"/etc/passwd", "whatever"}};
  empty.Warnings.clear();
  EXPECT_TRUE(Validate(empty));
}

TEST(BundleDecodeTest, PassesJsonErrorsOnAndValidates) {
  const std::string good = Encode(MakeBundle("claude", {MakeFile("CLAUDE.md", "hi")})).value();
  // Changes the first match in a copy of the good text. If the pattern were missing, find would
  // return npos and replace would throw, so a stale pattern cannot leave a case testing unaltered
  // text.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    std::string name;
    std::string text;
    base::Error want;
  };
  // The first rows fail in the JSON reader and the tampered ones in Validate, which runs after it.
  // Dropping the last character removes the closing brace. 4294967296 is 2 to the power 32, one
  // more than the 32-bit mode can hold. The tampered data row leaves the recorded checksum as it
  // was, so the two no longer agree.
  const Case cases[] = {
      {"cut short", good.substr(0, good.size() - 1), json::ErrUnexpectedEnd},
      {"syntax", good + "x", json::ErrSyntax},
      {"version as text", replaced(R"("version":1)", R"("version":"1")"), json::ErrType},
      {"mode beyond 32 bits", replaced(R"("mode":384)", R"("mode":4294967296)"), json::ErrType},
      {"negative mode", replaced(R"("mode":384)", R"("mode":-1)"), json::ErrType},
      {"data as a number", replaced(R"("data":"aGk=")", R"("data":7)"), json::ErrType},
      {"tampered data", replaced(R"("data":"aGk=")", R"("data":"aG8=")"), ErrUnsafeOrCorruptFile},
      {"tampered path", replaced(R"("path":"CLAUDE.md")", R"("path":"../CLAUDE.md")"),
       ErrUnsafeOrCorruptFile},
      {"version 2", replaced(R"("version":1)", R"("version":2)"), ErrInvalidManifest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = Decode(c.text);
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(base::Is(decoded.error(), c.want)) << decoded.error().message();
  }

  // Without its padding the text has 3 characters, which is not a full group of 4.
  auto bad_base64 = Decode(replaced(R"("data":"aGk=")", R"("data":"aGk")"));
  ASSERT_FALSE(bad_base64);
  EXPECT_NE(bad_base64.error().message().find("illegal base64 data at input byte"),
            std::string::npos)
      << bad_base64.error().message();

  // Keys match without regard to case, as the bundle's readers always have.
  auto folded = Decode(replaced(R"("agent")", R"("Agent")"));
  ASSERT_TRUE(folded) << folded.error().message();
  EXPECT_EQ(folded->Agent, "claude");
}

TEST(DescribeTest, PreviewCarriesNoContentsAndChecksumsTheEncodedBundle) {
  Bundle b = MakeBundle("claude", {MakeFile("CLAUDE.md", "hi")});
  b.Excluded = {{"skills/logs", std::string(kReasonNotSupported)}};
  // Encoded separately from Describe, so length and checksum are compared with the text that an
  // upload would carry.
  const std::string encoded = Encode(b).value();
  DescribeResult d = Describe(b);
  ASSERT_TRUE(d.status) << d.status.error().message();
  EXPECT_EQ(d.preview.ByteLength, static_cast<int64_t>(encoded.size()));
  EXPECT_EQ(d.preview.Checksum, Hash(encoded));
  EXPECT_EQ(
      json::Marshal(d.preview).value(),
      fmt::format(R"({{"agent":"claude","files":[{{"path":"CLAUDE.md","data":null,)"
                  R"("checksum":"{}","size":2,"mode":384}}],"excluded":[{{"path":"skills/logs",)"
                  R"("reason":"not supported setup data"}}],"warnings":["{}"],"byteLength":{},)"
                  R"("checksum":"{}"}})",
                  kHiHash, kStandardWarning, encoded.size(), Hash(encoded)));
}

TEST(DescribeTest, InvalidBundleStillGivesAPreview) {
  Bundle b = MakeBundle("claude", {MakeFile("CLAUDE.md", "hi")});
  // The data is 2 bytes long, so a recorded size of 9 makes Encode fail while the rest of the
  // bundle remains fit to show.
  b.Files[0].Size = 9;
  DescribeResult d = Describe(b);
  ASSERT_FALSE(d.status);
  EXPECT_TRUE(d.status.error().SameAs(ErrUnsafeOrCorruptFile));
  EXPECT_EQ(d.preview.Agent, "claude");
  ASSERT_EQ(d.preview.Files.size(), 1u);
  // Contents stay out of the preview on the failure path too.
  EXPECT_FALSE(d.preview.Files[0].Data.value.has_value());
  EXPECT_EQ(d.preview.ByteLength, 0);
  EXPECT_EQ(d.preview.Checksum, Hash(""));
}

TEST(DescribeTest, PreviewLargerThanItsLimitFails) {
  // Long paths make the preview itself pass 15 MiB while the bundle stays valid.
  Bundle b = MakeBundle("codex", {});
  // Paths come to at most 7 + 5 + 1000 = 1012 bytes, below the limit of 1024. 16000 of them hold
  // over 16,000,000 bytes, more than the 15,728,640 of 15 MiB.
  const std::string pad(1000, 'p');
  for (int i = 0; i < 16000; ++i)
    b.Files.push_back(MakeFile(fmt::format("skills/{}{}", i, pad), ""));
  DescribeResult d = Describe(b);
  ASSERT_FALSE(d.status);
  EXPECT_TRUE(d.status.error().SameAs(ErrSetupSelectionExceedsLimits));
  EXPECT_EQ(d.preview.Files.size(), b.Files.size());
  // The length is that of the encoded bundle, which succeeded; it was the preview's own JSON that
  // went over its limit.
  EXPECT_GT(d.preview.ByteLength, 15 * kMiB);
}

TEST(DescribeTest, LargeBundleCarriesBothWarnings) {
  // Just over 128 MiB once base64 has grown it by a third.
  Bundle b = MakeBundle("codex", {MakeFile("skills/big/blob.bin", std::string(97 * kMiB, 'a'))});
  // 97 MiB of data becomes about 129.3 MiB of base64, past the 128 MiB threshold and far below the
  // 512 MiB limit.
  DescribeResult d = Describe(b);
  ASSERT_TRUE(d.status) << d.status.error().message();
  // Guards the premise: if the bundle were not large enough, the comparison of warnings below
  // would prove nothing.
  ASSERT_GT(d.preview.ByteLength, kLargeBundleBytes);
  // Compares the whole list, so the standard warning must come first and neither may appear twice.
  EXPECT_EQ(d.preview.Warnings, (std::vector<std::string>{std::string(kStandardWarning),
                                                          std::string(kLargeBundleWarning)}));
}

}  // namespace
}  // namespace strovia::setupbackup
