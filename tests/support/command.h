// For tests: running a command handler with its output captured.
#pragma once

#include <ostream>
#include <sstream>
#include <string>

namespace strovia::testsupport {

// What a command handler returned and wrote.
struct Captured {
  int status = -1;
  std::string out, err;
};

// Calls run(out, err), a command handler bound to everything but its output
// streams, and returns its status with what it wrote to each.
template <typename Run>
Captured RunCaptured(Run&& run) {
  std::ostringstream out, err;
  const int status = run(static_cast<std::ostream&>(out), static_cast<std::ostream&>(err));
  return {status, out.str(), err.str()};
}

}  // namespace strovia::testsupport
