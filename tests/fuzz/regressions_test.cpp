// Every input the fuzzers found a fault with, and every seed written for a
// target here, run through the target's entry function: the fault must stay
// mended without libFuzzer, in the ordinary sanitizer build.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/agents/agents.h"
#include "core/base/files.h"
#include "tests/fuzz/fuzz_entries.h"

namespace strovia::fuzz {
namespace {

namespace fs = std::filesystem;

// The files below `dir`, in name order; none when it does not exist.
std::vector<fs::path> InputsIn(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FuzzRegressionsTest, EveryKeptInputRunsClean) {
  for (const char* kind : {"regressions", "seeds"}) {
    const fs::path root = fs::path(STROVIA_FUZZ_DIR) / kind;
    std::error_code ec;
    if (!fs::is_directory(root, ec)) continue;
    for (const auto& e : fs::directory_iterator(root)) {
      const std::string name = e.path().filename().string();
      const Target* target = FindTarget(name);
      // A directory named after no target would be skipped silently.
      ASSERT_NE(target, nullptr) << kind << "/" << name << " names no fuzz target";
      for (const fs::path& input : InputsIn(e.path())) {
        SCOPED_TRACE(input.string());
        auto bytes = base::ReadFile(input.string());
        ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
        RunTarget(*target, *bytes);
      }
    }
  }
}

TEST(FuzzRegressionsTest, TargetNamesAreUnique) {
  std::set<std::string_view> names;
  for (const Target& t : Targets()) EXPECT_TRUE(names.insert(t.Name).second) << t.Name;
}

// Each agent's row brings its fuzz targets: one at least, each read the way
// the row can be read, with its dictionary and seed directories in the tree.
TEST(FuzzRegressionsTest, EveryAgentHasTargetsItsRowCanRead) {
  const fs::path dir(STROVIA_FUZZ_DIR);
  const fs::path top = dir.parent_path().parent_path();
  for (const agents::Agent& agent : agents::All()) {
    SCOPED_TRACE(agent.Word);
    EXPECT_FALSE(agent.Fuzz.empty()) << "no fuzz target";
    for (const agents::FuzzForm& form : agent.Fuzz) {
      SCOPED_TRACE(form.Target);
      const Target* target = FindTarget(form.Target);
      ASSERT_NE(target, nullptr);
      EXPECT_EQ(target->Form, &form) << "the name is taken by another target";
      EXPECT_FALSE(form.Path.empty());
      switch (form.Reader) {
        case agents::FuzzReader::kFile:
          EXPECT_NE(agent.ParseFile, nullptr);
          break;
        case agents::FuzzReader::kDatabase:
          EXPECT_NE(agent.Database, nullptr);
          break;
        case agents::FuzzReader::kSessionFiles:
          EXPECT_NE(agent.SessionFiles, nullptr);
          break;
      }
      EXPECT_TRUE(fs::is_regular_file(dir / "dicts" / (std::string(form.Target) + ".dict")));
      for (std::string_view seeds : form.Seeds) {
        if (seeds.starts_with("realworld/")) continue;  // beside the tree, where it is there
        EXPECT_TRUE(fs::is_directory(top / seeds)) << seeds;
      }
    }
  }
}

}  // namespace
}  // namespace strovia::fuzz
