/*
 * Checks FlagSet from outside, through the variables it fills, the arguments it leaves over and
 * the exact text it writes. The fixture defines six options on one set, while the table tests
 * build a new set and stream for each case so that no value or output carries over. Output is
 * compared as whole strings, so a change in spacing, order or wording of the usage text fails
 * here.
 */
#include "core/base/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace strovia::base {
namespace {

struct Options {
  std::string dir;
  int64_t limit = 0;
  bool force = false;
  bool v = false;
  Duration every = 0;
  std::string model;
};

// Entries follow the sorted names, not the order of definition, so "every" comes before "force".
// "data-dir", "force" and "v" show no default because theirs are zero values, and the model's
// default is quoted with its inner quotes escaped.
constexpr char kUsage[] =
    "Usage of index embed:\n"
    "  -data-dir directory\n"
    "    \tarchive directory\n"
    "  -every duration\n"
    "    \thow often (default 30s)\n"
    "  -force\n"
    "    \tredo everything\n"
    "  -limit int\n"
    "    \tat most this many (default 100)\n"
    "  -model string\n"
    "    \tembedding model (default \"mini \\\"lm\\\"\")\n"
    "  -v\tverbose\n";

class FlagsTest : public ::testing::Test {
 protected:
  FlagsTest() : fs_("index embed", &out_) {
    fs_.StringVar(&o_.dir, "data-dir", "", "archive `directory`");
    fs_.IntVar(&o_.limit, "limit", 100, "at most this many");
    fs_.BoolVar(&o_.force, "force", false, "redo everything");
    fs_.BoolVar(&o_.v, "v", false, "verbose");
    fs_.DurationVar(&o_.every, "every", 30 * kSecond, "how often");
    fs_.StringVar(&o_.model, "model", "mini \"lm\"", "embedding model");
  }
  // Declared before fs_ so that the stream and the targets exist when the constructor passes their
  // addresses, and are destroyed after the set that points to them.
  std::ostringstream out_;
  Options o_;
  FlagSet fs_;
};

// Parse is not called here: the values must already be in place once the options are defined.
TEST_F(FlagsTest, DefaultsAreWrittenAtDefinition) {
  EXPECT_EQ(o_.limit, 100);
  EXPECT_EQ(o_.every, 30 * kSecond);
  EXPECT_EQ(o_.model, "mini \"lm\"");
}

// Mixes one and two dashes, attached and separate values. "pos" ends the options, so the later
// "-limit=9" stays an argument and limit keeps 7; a successful parse writes nothing.
TEST_F(FlagsTest, Syntax) {
  ASSERT_TRUE(fs_.Parse(
      {"-data-dir=/a", "--limit", "7", "-force", "--every=1m", "-v=false", "pos", "-limit=9"}));
  EXPECT_EQ(o_.dir, "/a");
  EXPECT_EQ(o_.limit, 7);
  EXPECT_TRUE(o_.force);
  EXPECT_FALSE(o_.v);
  EXPECT_EQ(o_.every, kMinute);
  EXPECT_EQ(fs_.Args(), (std::vector<std::string>{"pos", "-limit=9"}));
  EXPECT_TRUE(fs_.IsSet("limit"));
  EXPECT_FALSE(fs_.IsSet("model"));
  EXPECT_EQ(out_.str(), "");
}

// The word after "-force" becomes the first positional argument and stops the parsing, so "-limit
// 3" is not applied and limit keeps its default of 100.
TEST_F(FlagsTest, BooleanNeverTakesTheNextArgument) {
  ASSERT_TRUE(fs_.Parse({"-force", "false", "-limit", "3"}));
  EXPECT_TRUE(o_.force);
  EXPECT_EQ(o_.limit, 100);
  EXPECT_EQ(fs_.Args(), (std::vector<std::string>{"false", "-limit", "3"}));
}

TEST_F(FlagsTest, StopsAtDoubleDashAndLoneDash) {
  ASSERT_TRUE(fs_.Parse({"-v", "--", "-force"}));
  EXPECT_TRUE(o_.v);
  EXPECT_FALSE(o_.force);
  EXPECT_EQ(fs_.Args(), (std::vector<std::string>{"-force"}));

  // This set defines no options, so reaching "-a" would be an error. The lone dash stops the
  // parsing before it and, unlike "--", is itself kept, which makes two arguments.
  FlagSet other("x", &out_);
  ASSERT_TRUE(other.Parse({"-", "-a"}));
  EXPECT_EQ(other.NArg(), 2u);
}

// "-force" is consumed as the directory, so the boolean stays false, and parsing goes on to read
// 0x10 as 16.
TEST_F(FlagsTest, ValueMayLookLikeAnOption) {
  ASSERT_TRUE(fs_.Parse({"-data-dir", "-force", "-limit=0x10"}));
  EXPECT_EQ(o_.dir, "-force");
  EXPECT_FALSE(o_.force);
  EXPECT_EQ(o_.limit, 16);
}

TEST(Flags, ErrorTextsThenUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // The reported name has a single dash and no value, however it was typed, so "--nope=1" reads
  // "-nope". 18446744073709551616 is 2^64, the smallest value that overflows inside the digit
  // loop, so its last digit triggers the range error before the "x" is looked at.
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-limit"}, "flag needs an argument: -limit"},
      {{"-limit", "ten"}, "invalid value \"ten\" for flag -limit: parse error"},
      {{"-limit=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -limit: value out of range"},
      {{"-limit=1__0"}, "invalid value \"1__0\" for flag -limit: parse error"},
      // The overflow is reported where it happens, before a later bad digit.
      {{"-limit=99999999999999999999x"},
       "invalid value \"99999999999999999999x\" for flag -limit: value out of range"},
      {{"-limit=18446744073709551616x"},
       "invalid value \"18446744073709551616x\" for flag -limit: value out of range"},
      {{"-every=5"}, "invalid value \"5\" for flag -every: parse error"},
      {{"-force=yes"}, "invalid boolean value \"yes\" for -force: parse error"},
      {{"-force="}, "invalid boolean value \"\" for -force: parse error"},
      {{"---force"}, "bad flag syntax: ---force"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    int64_t limit = 0;
    bool force = false;
    Duration every = 0;
    FlagSet fs("cmd", &out);
    fs.IntVar(&limit, "limit", 0, "n");
    fs.BoolVar(&force, "force", false, "f");
    fs.DurationVar(&every, "every", 0, "d");
    auto st = fs.Parse(c.args);
    ASSERT_FALSE(st) << c.line;
    EXPECT_EQ(st.error().message(), c.line);
    EXPECT_FALSE(Is(st.error(), ErrHelp));
    // The error line comes once, followed by the full usage. No entry shows a default, since all
    // three are zero values.
    EXPECT_EQ(out.str(), c.line +
                             "\nUsage of cmd:\n  -every duration\n    \td\n  -force\n    \tf\n"
                             "  -limit int\n    \tn\n");
  }
}

TEST_F(FlagsTest, HelpWritesOnlyTheUsage) {
  // "-help=1" belongs here because the value is cut off before the name is looked up.
  for (const char* arg : {"-h", "-help", "--h", "--help", "-help=1"}) {
    std::ostringstream out;
    FlagSet fs("index embed", &out);
    Options o;
    fs.StringVar(&o.dir, "data-dir", "", "archive `directory`");
    fs.IntVar(&o.limit, "limit", 100, "at most this many");
    fs.BoolVar(&o.force, "force", false, "redo everything");
    fs.BoolVar(&o.v, "v", false, "verbose");
    fs.DurationVar(&o.every, "every", 30 * kSecond, "how often");
    fs.StringVar(&o.model, "model", "mini \"lm\"", "embedding model");
    auto st = fs.Parse({arg});
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrHelp)) << arg;
    // Equality with the usage alone proves that no error line was written with it.
    EXPECT_EQ(out.str(), kUsage) << arg;
  }
}

// With "h" defined, the lookup finds it first: the variable is set, Parse succeeds and no usage
// appears.
TEST(Flags, DefinedHelpIsAnOrdinaryOption) {
  std::ostringstream out;
  bool help = false;
  FlagSet fs("x", &out);
  fs.BoolVar(&help, "h", false, "help");
  ASSERT_TRUE(fs.Parse({"-h"}));
  EXPECT_TRUE(help);
  EXPECT_EQ(out.str(), "");
}

TEST(Flags, IntegerForms) {
  struct Case {
    const char* text;
    int64_t want;
  };
  // "017" and "0o17" are both octal, 1 * 8 + 7 = 15, and "0x_1F" is 16 + 15 = 31. The last case is
  // the lowest int64_t, whose magnitude is valid only with the minus sign.
  const Case cases[] = {{"-5", -5},    {"+5", 5},       {"0", 0},
                        {"017", 15},   {"0o17", 15},    {"0b101", 5},
                        {"0x_1F", 31}, {"1_000", 1000}, {"-9223372036854775808", INT64_MIN}};
  for (const auto& c : cases) {
    std::ostringstream out;
    int64_t n = 0;
    FlagSet fs("x", &out);
    fs.IntVar(&n, "n", 0, "");
    ASSERT_TRUE(fs.Parse({std::string("-n=") + c.text})) << c.text << out.str();
    EXPECT_EQ(n, c.want) << c.text;
  }
  // "08" has a digit outside octal, "0x" has no digits, "_1" and "1_" have an underscore without a
  // digit on both sides, and 9223372036854775808 is one above the largest int64_t.
  for (const char* bad : {"08", "0x", "_1", "1_", "9223372036854775808", ""}) {
    std::ostringstream out;
    int64_t n = 0;
    FlagSet fs("x", &out);
    fs.IntVar(&n, "n", 0, "");
    EXPECT_FALSE(fs.Parse({std::string("-n=") + bad})) << bad;
  }
}

// An empty name drops the "of" part of the heading, and each line break in the help text gets the
// same indent as its first line.
TEST(Flags, UnnamedSetUsageAndMultiLineHelp) {
  std::ostringstream out;
  std::string s;
  FlagSet fs("", &out);
  fs.StringVar(&s, "name", "", "first\nsecond");
  fs.Usage();
  EXPECT_EQ(out.str(), "Usage:\n  -name string\n    \tfirst\n    \tsecond\n");
}

}  // namespace
}  // namespace strovia::base
