#include "tests/fuzz/archive.h"

#include <cstdio>
#include <cstdlib>

#include "core/schema/records_testing.h"
#include "core/store/tables/import.h"

namespace strovia::fuzz {

namespace {

class Fixed final : public base::Clock {
 public:
  base::Time Now() const override { return base::Time::Unix(1767348000); }
};

}  // namespace

const base::Clock& FixedClock() {
  static const Fixed clock;
  return clock;
}

std::unique_ptr<sqlite::Store> NewArchive(bool seeded) {
  auto store = sqlite::Store::Open(":memory:", FixedClock());
  if (!store) {
    std::fprintf(stderr, "fuzz archive: %s\n", store.error().message().c_str());
    std::abort();
  }
  if (seeded) {
    namespace t = schema::testing;
    sqlite::SessionImport in;
    in.Session = t::MakeSession("s1", {.ProjectPath = "/work/app"});
    in.Session.MessageCount = 2;
    in.Session.EventCount = 1;
    in.Messages = {t::MakeMessage("s1", 0, "deploy the app with AKIAIOSFODNN7EXAMPLE"),
                   t::MakeMessage("s1", 1, "running make deploy")};
    in.Chunks = {t::MakeChunk(
        "s1", "s1:c0", "deploy the app with AKIAIOSFODNN7EXAMPLE running make deploy", 0, 1)};
    in.Chunks[0].Commands = {"make deploy"};
    in.Chunks[0].FilePaths = {"/work/app/Makefile"};
    in.Events = {t::MakeEvent("s1", "s1:event:0000", {.Command = "rm -rf build", .Risk = "high"})};
    in.RedactionFindings = {t::MakeFinding("s1", "s1:f0", {.Span = {20, 40}})};
    if (auto st = sqlite::ImportSession(**store, in); !st) {
      std::fprintf(stderr, "fuzz archive: %s\n", st.error().message().c_str());
      std::abort();
    }
  }
  return std::move(*store);
}

}  // namespace strovia::fuzz
