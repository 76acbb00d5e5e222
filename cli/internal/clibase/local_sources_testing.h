// Test helper: the agents' location variables unset for the scope, so that
// the default sources depend on HOME alone.
#pragma once

#include <memory>
#include <vector>

#include "cli/internal/clibase/cli_testing.h"

namespace strovia::clibase::testing {

class ScopedAgentLocationsUnset {
 public:
  ScopedAgentLocationsUnset() {
    for (const char* name : {"CLINE_DIR", "CLINE_DATA_DIR", "CLINE_SESSION_DATA_DIR", "HERMES_HOME",
                             "PI_CODING_AGENT_DIR", "PI_CODING_AGENT_SESSION_DIR", "T3CODE_HOME",
                             "OPENCODE_DB", "XDG_DATA_HOME"}) {
      unset_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> unset_;
};

}  // namespace strovia::clibase::testing
