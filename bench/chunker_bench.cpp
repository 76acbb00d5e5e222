// Chunking a large session and following a growing raw snapshot.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/blobstore/blobstore.h"
#include "core/chunker/chunker.h"

namespace {

using namespace strovia;

std::string Prose(int i) {
  return "We looked at the failing build again (attempt " + std::to_string(i) +
         ") and decided to move the retry logic into the fetch helper so the caller "
         "does not have to know about back-off. See src/net/fetch.ts and lib/retry.go.\n";
}

std::string Code(int i) {
  return "```go\nfunc Retry" + std::to_string(i) +
         "(ctx context.Context, f func() error) error {\n\tfor attempt := 0; attempt < 5; "
         "attempt++ {\n\t\tif err := f(); err == nil {\n\t\t\treturn nil\n\t\t}\n\t\t"
         "time.Sleep(backoff.Next(attempt))\n\t}\n\treturn errors.New(\"gave up\")\n}\n```\n";
}

std::string Trace(int i) {
  std::string s = "Traceback (most recent call last):\n";
  for (int f = 0; f < 12; ++f) {
    s += "  File \"/app/module" + std::to_string(f) + ".py\", line " + std::to_string(i + f) +
         ", in handler\n    result = process(item)\n";
  }
  s += "ValueError: build failed for item " + std::to_string(i) + "\n";
  return s;
}

// The session depends on n alone, so runs chunk identical text. Out of ten messages in a row,
// seven are short prose, one is a trace, one is code with prose and one is very long.
std::vector<schema::Message> MakeSession(int n) {
  std::vector<schema::Message> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    schema::Message m;
    m.ID = "msg-" + std::to_string(i);
    m.SessionID = "bench";
    m.Seq = i;
    m.Role = i % 2 == 0 ? "user" : "assistant";
    // Roles follow parity, so the traces (i ending in 0) come from the user, and the code and long
    // turns (3 and 7) from the assistant. Ten thousand messages hold 1,000 long turns.
    switch (i % 10) {
      case 0:
        m.Text = "$ make test\n" + Trace(i);
        break;
      case 3:
        m.Text = Code(i) + Prose(i);
        break;
      case 7: {
        // A long turn that has to be split.
        for (int k = 0; k < 60; ++k) m.Text += Prose(k) + Code(k);
        break;
      }
      default:
        m.Text = Prose(i);
    }
    out.push_back(std::move(m));
  }
  return out;
}

void BM_ChunkLargeSession(benchmark::State& state) {
  const auto messages = MakeSession(10000);
  schema::Session session;
  session.ID = "bench";
  size_t bytes = 0;
  // Message text alone is counted, without ids or roles, so the throughput is bytes of text per
  // second.
  for (const auto& m : messages) bytes += m.Text.size();
  for (auto _ : state) {
    auto chunks = chunker::FromMessages(session, messages);
    // Keeps the compiler from dropping a result that nothing else uses.
    benchmark::DoNotOptimize(chunks.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(messages.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ChunkLargeSession)->Unit(benchmark::kMillisecond);

// Each iteration appends 64 KiB to a transcript and brings its raw snapshot up
// to date from the saved hash state, as the importer does per pass.
void BM_AppendGrowingSnapshot(benchmark::State& state) {
  char templ[] = "/tmp/strovia-bench-XXXXXX";
  if (::mkdtemp(templ) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  std::string root = templ;
  std::string src = root + "/t.jsonl";
  std::string chunk;
  while (chunk.size() < 65536) chunk += "{\"type\":\"assistant\",\"text\":\"" + Prose(1) + "\"}\n";
  {
    std::ofstream out(src, std::ios::binary);
    // The stream closes with its block, so the file is complete before the snapshot reads it.
    for (int i = 0; i < 160; ++i) out << chunk;  // a 10 MB transcript to start from
  }
  // Takes in the starting transcript outside the timed loop.
  auto first = blobstore::AppendSnapshot(root + "/blobs", src, "k", ".jsonl", 0, "");
  if (!first) {
    state.SkipWithError(first.error().message().c_str());
    return;
  }
  blobstore::Snapshot snap = *first;
  for (auto _ : state) {
    {
      // This write is part of the measured time. It too must be closed before AppendSnapshot runs,
      // or buffered bytes would be missed.
      std::ofstream out(src, std::ios::binary | std::ios::app);
      out << chunk;
    }
    auto next =
        blobstore::AppendSnapshot(root + "/blobs", src, "k", ".jsonl", snap.Size, snap.HashState);
    if (!next) {
      state.SkipWithError(next.error().message().c_str());
      break;
    }
    // Size and hash state belong together and are carried on as a pair. Without this, the tenth
    // pass would resume from the first snapshot and face ten chunks instead of one.
    snap = *next;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(chunk.size()));
  // Reached after a failed append as well, since the loop is left by break.
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_AppendGrowingSnapshot)->Unit(benchmark::kMicrosecond);

}  // namespace
