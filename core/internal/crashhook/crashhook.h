// Named stopping points for crash tests. An outside harness arms one point
// through the environment; the process stops there for good, holding
// whatever it holds (an open transaction keeps the write lock), until the
// harness kills it.
//
//   STROVIA_TEST_CRASH_POINT  the armed point's name
//   STROVIA_TEST_CRASH_DIR    where the stopped process writes "ready"
//                             ("<point>\npid=<pid>\n"); optional
//
// The environment is read on every call, so an unarmed point costs one
// lookup. Thread-safe as far as getenv is.
#pragma once

#include <string>
#include <string_view>

namespace strovia::crashhook {

inline constexpr char kPointVar[] = "STROVIA_TEST_CRASH_POINT";
inline constexpr char kDirVar[] = "STROVIA_TEST_CRASH_DIR";

// Returns at once unless `point` is armed; when it is, never returns.
void Maybe(std::string_view point);

// The ready file's text for a point and process id.
std::string ReadyText(std::string_view point, long pid);

}  // namespace strovia::crashhook
