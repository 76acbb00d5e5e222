// Tests that read the real agent transcripts kept beside the project
// (../shared/realworld, other projects' public fixtures) run where that
// directory is present and skip, saying why, where it is not: a clone placed
// anywhere else still passes.
#pragma once

#include <filesystem>

#include <gtest/gtest.h>

#define STROVIA_REQUIRE_REALWORLD()                                                   \
  do {                                                                                \
    if (!std::filesystem::is_directory(STROVIA_REALWORLD_DIR)) {                      \
      GTEST_SKIP() << "real-world transcripts not found at " << STROVIA_REALWORLD_DIR \
                   << " (they live beside the project, in ../shared/realworld)";      \
    }                                                                                 \
  } while (0)
