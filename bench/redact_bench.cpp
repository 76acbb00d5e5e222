// Throughput of the standard scanner over realistic transcript text: prose,
// code, logs, paths, hashes and a few secrets, in message-sized pieces.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSTROVIA_TESTS=OFF
//   -DSTROVIA_BENCH=ON && ninja -C build/bench redact_bench && build/bench/bench/redact_bench
//
// With --files DIR (any number of times) it scans real files instead: every
// text file under each DIR, cut into message-sized pieces at line ends as a
// transcript holds them, and prints the MB/s of the pass (CPU time of this
// process) and the redactions per MB. --rounds N repeats the pass N times
// and prints each; --max-mb M stops reading after M MB. With --mix-mb M it
// scans M MB of the message mix above the same way (with --rounds), so that
// an instruction counter (callgrind) can tell the cost of one pass from the
// one-time cost of the first scan: the difference of one round and two.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The text files under `dirs`, in a fixed order, cut into pieces of at most
// `piece` bytes at line ends; a file with a NUL byte in its head is binary.
std::vector<std::string> ReadPieces(const std::vector<std::string>& dirs, size_t max_bytes,
                                    size_t piece) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  for (const std::string& dir : dirs) {
    std::error_code ec;
    for (fs::recursive_directory_iterator
             it(dir, fs::directory_options::skip_permission_denied, ec),
         end;
         it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code kind;
      if (it->is_regular_file(kind) && !it->is_symlink(kind)) files.push_back(it->path());
    }
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> out;
  size_t bytes = 0;
  for (const fs::path& f : files) {
    if (bytes >= max_bytes) break;
    std::ifstream in(f, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.empty() || text.substr(0, 8192).find('\0') != std::string::npos) continue;
    for (size_t at = 0; at < text.size();) {
      size_t end = std::min(text.size(), at + piece);
      if (end < text.size()) {
        const size_t line = text.rfind('\n', end - 1);
        if (line != std::string::npos && line >= at) end = line + 1;
      }
      out.push_back(text.substr(at, end - at));
      bytes += end - at;
      at = end;
    }
  }
  return out;
}

int ScanPieces(const std::vector<std::string>& pieces, int rounds) {
  double megabytes = 0;
  for (const std::string& p : pieces) megabytes += static_cast<double>(p.size());
  megabytes /= 1024.0 * 1024.0;
  for (int round = 0; round < rounds; ++round) {
    size_t findings = 0;
    const double start = CpuSeconds();
    for (const std::string& p : pieces) findings += StandardScanner().Scan(p).size();
    const double seconds = CpuSeconds() - start;
    std::printf("%.2f MB in %zu pieces: %.3f s, %.2f MB/s, %zu redactions, %.2f per MB\n",
                megabytes, pieces.size(), seconds, megabytes / seconds, findings,
                static_cast<double>(findings) / megabytes);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> dirs;
  int rounds = 1;
  size_t max_bytes = SIZE_MAX;
  size_t mix_bytes = 0;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if ((flag == "--files" || flag == "--rounds" || flag == "--max-mb" || flag == "--mix-mb") &&
        i + 1 < argc) {
      const char* value = argv[++i];
      if (flag == "--mix-mb") mix_bytes = static_cast<size_t>(std::atof(value) * 1024 * 1024);
      if (flag == "--files") dirs.emplace_back(value);
      if (flag == "--rounds") rounds = std::max(1, std::atoi(value));
      if (flag == "--max-mb") max_bytes = static_cast<size_t>(std::atof(value) * 1024 * 1024);
      continue;
    }
    rest.push_back(argv[i]);
  }
  if (!dirs.empty()) return ScanPieces(ReadPieces(dirs, max_bytes, 16 << 10), rounds);
  if (mix_bytes > 0) return ScanPieces(MakeMessages(mix_bytes), rounds);
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  if (benchmark::ReportUnrecognizedArguments(n, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
