// Test helpers: small legacy storage trees, a private TMPDIR to watch for
// leftover replay directories, and compact renderings of parsed records.
// Tests only.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/time.h"
#include "core/parsers/opencodelegacy/legacy.h"
#include "core/parsers/parsers_testing.h"

namespace strovia::parsers::opencodelegacy::testing {

using parsers::testing::TempDir;

// Points TMPDIR at a directory of its own for the test's length, so that a
// test can see what replays leave behind.
class PrivateTmpdir {
 public:
  PrivateTmpdir() {
    if (const char* old = ::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  ~PrivateTmpdir() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // Names of the entries in the directory.
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      out.push_back(e.path().filename());
    return out;
  }

 private:
  TempDir dir_;
  std::optional<std::string> old_;
};

// "2026-01-02T10:00:00Z" style, "-" for the zero time.
inline std::string When(const base::Time& t) {
  if (t.IsZero()) return "-";
  base::Result<std::string> text = base::FormatRFC3339Nano(t.UTC());
  return text ? *text : "?";
}

// "<seq> <role> <id> | <text>"
inline std::string Render(const schema::Message& m) {
  return fmt::format("{} {} {} | {}", m.Seq, m.Role, m.ID, m.Text);
}
// "<type> <id> -> <message id> cmd=<command> file=<path> | <text>"
inline std::string Render(const schema::Event& e) {
  return fmt::format("{} {} -> {} cmd={} file={} | {}", e.Type, e.ID, e.MessageID, e.Command,
                     e.FilePath, e.Text);
}
template <typename T>
std::vector<std::string> RenderAll(const std::vector<T>& records) {
  std::vector<std::string> out;
  for (const T& r : records) out.push_back(Render(r));
  return out;
}

// A central-layout storage root "<dir>/storage" with one healthy session
// "s1" of project "p1": a project file and three messages (m2 and m1 at the
// same time, m2 with two part files and an ignored "parts" array, m1 with an
// embedded part, m0 without a time). Returns the session-info path.
inline std::string WriteCentralSession(const TempDir& dir) {
  dir.Write("storage/project/p1.json", R"({"id":"p1","worktree":"/work/app"})");
  dir.Write("storage/session/p1/s1.json",
            R"({"id":"s1","title":"","version":"0.3.1","parentID":"s0","path":"sub",
                "time":{"created":1700000000,"updated":1700000500000}})");
  dir.Write(
      "storage/message/s1/m2.json",
      R"({"id":"m2","role":"assistant","time":{"created":1700000100},"path":{"cwd":"/elsewhere"},
                "parts":[{"type":"text","text":"ignored: m2 has part files"}]})");
  dir.Write("storage/part/m2/b.json", R"({"type":"text","text":"second part"})");
  dir.Write("storage/part/m2/a.json",
            R"({"type":"tool","tool":"bash","callID":"c1","state":{"status":"completed",
                "input":{"command":"ls -la"},"output":"total 0","time":{"start":1700000101,"end":1700000102}}})");
  dir.Write("storage/message/s1/m1.json",
            R"({"id":"m1","role":"user","time":{"created":1700000100},
                "parts":["skipped",{"type":"text","text":"hello there"}]})");
  dir.Write("storage/message/s1/m0.json", R"({"id":"m0","role":"assistant","content":"no time"})");
  return dir.path() + "/storage/session/p1/s1.json";
}

// A project-layout storage root "<dir>/project/p9/storage" with session
// "s9": one user message with a part file. Returns the session-info path.
inline std::string WriteProjectSession(const TempDir& dir) {
  dir.Write(
      "project/p9/storage/session/info/s9.json",
      R"({"title":"Fix it","directory":"/src/p9","time":{"created":"2026-01-02T10:00:00+02:00"}})");
  dir.Write("project/p9/storage/session/message/s9/u1.json",
            R"({"role":"user","time":{"created":1767340800000}})");
  dir.Write("project/p9/storage/session/part/s9/u1/x.json",
            R"({"type":"text","text":"please fix"})");
  dir.Write("project/p9/storage/session/message/s9/u2.json",
            R"({"role":"assistant","time":{"created":1767340900000},
                "summary":{"title":"Fixed","diffs":[{"file":"a.go","patch":"@@"}]}})");
  return dir.path() + "/project/p9/storage/session/info/s9.json";
}

}  // namespace strovia::parsers::opencodelegacy::testing
