// Every input the fuzzers found a fault with, and every seed written for a
// target here, run through the target's entry function: the fault must stay
// mended without libFuzzer, in the ordinary sanitizer build.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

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
        target->Run(*bytes);
      }
    }
  }
}

TEST(FuzzRegressionsTest, TargetNamesAreUnique) {
  std::set<std::string_view> names;
  for (const Target& t : Targets()) EXPECT_TRUE(names.insert(t.Name).second) << t.Name;
}

}  // namespace
}  // namespace strovia::fuzz
