// libFuzzer's entry for one target: STROVIA_FUZZ_ENTRY names its entry
// function when the executable is built.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tests/fuzz/fuzz_entries.h"

// One input before the fuzzing starts, so that what an entry builds once
// for the whole process (the scanner's compiled rules, the classifier's
// tables) is not charged to the first input, whose time a target's bound
// measures: a bound meant to catch a slow input, not a slow start.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  strovia::fuzz::STROVIA_FUZZ_ENTRY("password: x");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  strovia::fuzz::STROVIA_FUZZ_ENTRY(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
