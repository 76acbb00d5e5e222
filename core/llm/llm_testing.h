// Helpers for the embedder tests of this package and of retrieval.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace strovia::llm::testing {

using TempDir = ::strovia::testsupport::TempDir;

}  // namespace strovia::llm::testing
