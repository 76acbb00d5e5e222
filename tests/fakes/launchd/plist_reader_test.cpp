/*
 * Checks ReadPlist from both sides. A complete property list must come back as a tree of typed
 * values, and malformed ones must be refused with an exact message and line number. Both tests put
 * the same header before their own body, so an expected line number counts from the start of the
 * whole text.
 */
#include "tests/fakes/launchd/plist_reader.h"

#include <gtest/gtest.h>

namespace strovia::fakes {
namespace {

constexpr char kHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

TEST(PlistReaderTest, ReadsWhatALaunchAgentHolds) {
  const std::string text =
      std::string(kHead) +
      "<dict>\n  <key>Label</key>\n  <string>a&amp;b &lt;&#34;&#39;&gt;</string>\n"
      "  <key>Args</key>\n  <array>\n    <string>x</string>\n    <string/>\n  </array>\n"
      "  <key>Run</key>\n\t<true/>\n  <key>N</key>\n  <integer>5</integer>\n"
      "  <key>Env</key>\n  <dict>\n    <key>V</key>\n    <string>1</string>\n  </dict>\n"
      "</dict>\n</plist>\n\t";
  PlistReading r = ReadPlist(text);
  ASSERT_TRUE(r.ok) << r.error;
  const PlistDict& d = *r.root.Dict();
  EXPECT_EQ(*d.at("Label").String(), "a&b <\"'>");
  // The self-closed string counts as an element with empty text; it is not dropped.
  ASSERT_EQ(d.at("Args").Array()->size(), 2u);
  EXPECT_EQ(*d.at("Args").Array()->at(1).String(), "");
  EXPECT_TRUE(*d.at("Run").Bool());
  EXPECT_EQ(*d.at("Env").Dict()->at("V").String(), "1");
}

TEST(PlistReaderTest, RefusesWhatPlutilRefuses) {
  struct Case {
    std::string name, body, error;
  } cases[] = {
      {"a raw ampersand", "<dict><key>L</key><string>a&b</string></dict>",
       "Encountered unknown ampersand-escape sequence at line 4"},
      {"a raw less-than", "<dict><key>L</key><string>a<b</string></dict>",
       "Encountered mismatched close tag or unexpected element while looking for </string> at line "
       "4"},
      {"a value without its key", "<dict>\n<string>x</string></dict>",
       "Found non-key inside <dict> at line 5"},
      {"an unclosed dictionary", "<dict><key>L</key><string>x</string>",
       "Found non-key inside <dict> at line 4"},
      {"junk after the root", "<dict/></plist>x", "Encountered unexpected element at line 4"},
      {"text after the root", "<dict></dict></plist>x", "Junk after close tag at line 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = std::string(kHead) + c.body;
    // Bodies ending in x close the plist themselves and stay as written. The others get the
    // closing tag here, which is what the unclosed dictionary runs into.
    if (!c.body.ends_with("x") && !c.body.ends_with("</plist>x")) text += "</plist>\n";
    PlistReading r = ReadPlist(text);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
  }
}

}  // namespace
}  // namespace strovia::fakes
