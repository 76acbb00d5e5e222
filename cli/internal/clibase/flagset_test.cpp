#include "cli/internal/clibase/flagset.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace strovia::clibase {
namespace {

// An option set shaped like the commands': a text, a number and a switch.
struct Options {
  std::string dataDir;
  int64_t limit = 0;
  bool force = false;
};

std::unique_ptr<base::FlagSet> Declare(std::ostream& err, Options& o) {
  auto fs = newFlagSet("index embed", err);
  fs->StringVar(&o.dataDir, "data-dir", "/home/u/.strovia", "local Strovia data directory");
  fs->IntVar(&o.limit, "limit", 0, "at most this many");
  fs->BoolVar(&o.force, "force", false, "redo everything");
  return fs;
}

const char kUsage[] =
    "Usage of index embed:\n"
    "  -data-dir string\n"
    "    \tlocal Strovia data directory (default \"/home/u/.strovia\")\n"
    "  -force\n"
    "    \tredo everything\n"
    "  -limit int\n"
    "    \tat most this many\n";

TEST(FlagSetTest, ErrorsWriteOneLineAndTheUsage) {
  struct Case {
    Args args;
    std::string line;  // "" for a help request: the usage alone
  } cases[] = {
      {{"--bogus"}, "flag provided but not defined: -bogus\n"},
      {{"-limit"}, "flag needs an argument: -limit\n"},
      {{"--limit=ten"}, "invalid value \"ten\" for flag -limit: parse error\n"},
      {{"--force=maybe"}, "invalid boolean value \"maybe\" for -force: parse error\n"},
      {{"---x"}, "bad flag syntax: ---x\n"},
      {{"-h"}, ""},
      {{"-help"}, ""},
      {{"--h"}, ""},
      {{"--help"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::ostringstream err;
    Options o;
    auto fs = Declare(err, o);
    EXPECT_FALSE(parseFlags(*fs, c.args));
    EXPECT_EQ(err.str(), c.line + kUsage);
  }
}

TEST(FlagSetTest, ParsesOneAndTwoDashForms) {
  std::ostringstream err;
  Options o;
  auto fs = Declare(err, o);
  ASSERT_TRUE(parseFlags(*fs, {"-data-dir", "/d", "--limit=5", "--force", "rest", "--x"}));
  EXPECT_EQ(o.dataDir, "/d");
  EXPECT_EQ(o.limit, 5);
  EXPECT_TRUE(o.force);
  EXPECT_EQ(fs->Args(), (Args{"rest", "--x"}));
  EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace strovia::clibase
