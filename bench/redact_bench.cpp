// Throughput of the standard scanner over realistic transcript text: prose,
// code, logs, paths, hashes and a few secrets, in message-sized pieces.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSTROVIA_TESTS=OFF
//   -DSTROVIA_BENCH=ON ninja -C build/bench redact_benchmark &&
//   build/bench/core/redact/bench/redact_benchmark
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "core/redact/redact.h"

namespace {

using strovia::redact::StandardScanner;

const char* const kProse[] = {
    "I looked at the failing test and the problem is that the fixture is created before the ",
    "temporary directory exists, so the open call fails with ENOENT. ",
    "Let me run the build again with verbose output to see which target breaks. ",
    "The migration adds the column only when it is missing, so running it twice is safe. ",
    "Here is the plan: first reproduce, then bisect the commits, then write a regression test. ",
    "Ich habe die Konfiguration geprüft; der Schlüssel fehlt in der Umgebung. ",
    "これはテストです。設定ファイルを確認してください。 ",
};
const char* const kCode[] = {
    "func (s *Store) ListSessions(ctx context.Context, limit int) ([]Session, error) {\n",
    "    rows, err := s.db.QueryContext(ctx, `SELECT id, title FROM sessions LIMIT ?`, limit)\n",
    "    if err != nil { return nil, fmt.Errorf(\"list sessions: %w\", err) }\n",
    "const config = { retries: 3, timeoutMs: 5000, baseUrl: process.env.API_BASE_URL };\n",
    "std::vector<std::string_view> fields = base::Fields(line); // split on white space\n",
    "import { useEffect, useState } from 'react';\n",
    "def parse_args(argv):\n    parser = argparse.ArgumentParser(description='sync tool')\n",
};
const char* const kLog[] = {
    "2026-01-02T10:00:00.500Z INFO  reconcile pass scanned=124 imported=3 skipped=121 failed=0\n",
    "npm WARN deprecated inflight@1.0.6: This module is not supported, and leaks memory.\n",
    "/Users/dev/src/project/node_modules/.pnpm/typescript@5.4.5/node_modules/typescript/lib/"
    "tsc.js:1\n",
    "commit 9fceb02d0ae598e95dc970b74767f19372d61af8 Author: Dev <dev@example.com>\n",
    "sha256:ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb  blob.tar\n",
    "GET /api/v1/sessions?cursor=eyJpZCI6IjEyMyJ9&limit=50 200 12ms\n",
    "error[E0502]: cannot borrow `x` as mutable because it is also borrowed as immutable\n",
};
const char* const kSecrets[] = {
    "export OPENAI_API_KEY=sk-proj-Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4z\n",
    "aws_access_key_id = AKIAIOSFODNN7EXAMPLE\n",
    "password = 'correct-horse-battery-staple'\n",
    "Authorization: Bearer eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0."
    "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c\n",
    "-----BEGIN RSA PRIVATE "
    "KEY-----\nMIIEowIBAAKCAQEAu1SU1LfVLPHCozMxH2Mo4lgOEePzNm0tRgeLezV6ffAt0gun\n"
    "-----END RSA PRIVATE KEY-----\n",
    "token: 9f8e7d6c5b4a39281706f5e4d3c2b1a0ZxYwVuTsRqPo\n",
};

// About `total` bytes of messages of 200 bytes to 8 KB; about one message in
// forty holds a secret.
std::vector<std::string> MakeMessages(size_t total) {
  std::mt19937 rng(42);
  auto pick = [&](const auto& table) { return table[rng() % (sizeof(table) / sizeof(table[0]))]; };
  std::vector<std::string> messages;
  size_t bytes = 0;
  while (bytes < total) {
    const size_t size = 200 + rng() % 8000;
    std::string m;
    while (m.size() < size) {
      switch (rng() % 3) {
        case 0:
          m += pick(kProse);
          break;
        case 1:
          m += pick(kCode);
          break;
        default:
          m += pick(kLog);
          break;
      }
    }
    if (rng() % 40 == 0) m += pick(kSecrets);
    bytes += m.size();
    messages.push_back(std::move(m));
  }
  return messages;
}

void BM_ScanStandard(benchmark::State& state) {
  static const std::vector<std::string> messages = MakeMessages(50 << 20);
  size_t findings = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& m : messages) {
      findings += StandardScanner().Scan(m).size();
      bytes += static_cast<int64_t>(m.size());
    }
  }
  benchmark::DoNotOptimize(findings);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ScanStandard)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_RedactStandard(benchmark::State& state) {
  static const std::vector<std::string> messages = MakeMessages(50 << 20);
  int64_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& m : messages) {
      benchmark::DoNotOptimize(strovia::redact::RedactStandard(m));
      bytes += static_cast<int64_t>(m.size());
    }
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_RedactStandard)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
