// The home's layout and file sizes.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "bench/homegen/content.h"
#include "bench/homegen/homegen.h"
#include "core/base/files.h"

namespace strovia::homegen {

namespace {

const char* const kProjects[] = {"shop",       "api-gateway", "ml-pipeline", "infra",
                                 "mobile-app", "docs-site",   "billing",     "search-service"};

// Most transcripts are small and a few are huge, as in real homes: sizes are
// log-uniform up to 1.5 MB for 98.5% of files and log-uniform above that for
// the rest.
int64_t FileSize(Stream& s, const HomeOptions& o) {
  // The floor of 1 keeps log(lo) finite when MinFileBytes is zero or negative.
  const double lo = static_cast<double>(std::max<int64_t>(o.MinFileBytes, 1));
  const double hi = static_cast<double>(std::max(o.MaxFileBytes, o.MinFileBytes));
  // With the default options the split stays at 1.5 MiB, and a Unit() of 0.5 in the small range
  // gives sqrt(4 KiB * 1536 KiB), about 78 KiB. When MaxFileBytes is below 1.5 MiB the split falls
  // back to it, so the tail shrinks to that single size.
  const double split = std::clamp(1.5 * static_cast<double>(kMiB), lo, hi);
  const bool tail = s.Chance(0.015);
  const double a = tail ? split : lo, b = tail ? hi : split;
  return static_cast<int64_t>(std::exp(std::log(a) + s.Unit() * (std::log(b) - std::log(a))));
}

std::string UUID(Stream& s) {
  const uint64_t a = s.Next(), b = s.Next();
  // The fixed 4 and 8 are the UUID version and variant digits. The first three groups come from a,
  // the last two from the top 12 and low 48 bits of b.
  return fmt::format("{:08x}-{:04x}-4{:03x}-8{:03x}-{:012x}", a >> 32, (a >> 16) & 0xffff,
                     a & 0xfff, b >> 52, b & 0xffffffffffff);
}

base::Status AppendTo(const std::string& path, const std::string& data, bool truncate) {
  FILE* f = std::fopen(path.c_str(), truncate ? "wb" : "ab");
  if (f == nullptr) return base::Fail(base::ErrnoError("open", path, errno));
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  const int err = errno;
  if (std::fclose(f) != 0 || !ok) return base::Fail(base::ErrnoError("write", path, err));
  return base::Ok();
}

}  // namespace

// A target already reached writes nothing. Otherwise the last turn is kept whole, so the file may
// end past the target but not short of it.
base::Status Grow(Transcript& t, int64_t target) {
  std::string buf;
  while (t.Bytes < target) {
    // Writes in pieces of about a megabyte, whatever the file's size.
    for (; t.Bytes + static_cast<int64_t>(buf.size()) < target && buf.size() < 1 << 20; ++t.Turns) {
      buf += TurnLines(t, t.Turns);
    }
    TRY(AppendTo(t.Path, buf, false));
    t.Bytes += static_cast<int64_t>(buf.size());
    buf.clear();
  }
  return base::Ok();
}

base::Result<Home> Generate(const std::string& root, const HomeOptions& options) {
  Home home;
  home.Root = root;
  for (uint64_t i = 0; home.Bytes < options.TotalBytes; ++i) {
    // The third argument sets this stream apart from t.Seed, which mixes in 0. The order of draws
    // (id, size, project) is part of the output: moving one changes paths or sizes for the same
    // seed.
    Stream s(Mix(options.Seed, i, 1));
    Transcript t;
    t.SourceType = i % 2 == 0 ? "claude_code" : "codex";
    t.Seed = Mix(options.Seed, i);
    t.SessionID = UUID(s);
    const int64_t size = FileSize(s, options);
    std::string dir;
    if (t.SourceType == "claude_code") {
      dir = fmt::format("{}/-home-dev-{}", home.ClaudeProjects(), s.Pick(kProjects));
      t.Path = fmt::format("{}/{}.jsonl", dir, t.SessionID);
    } else {
      // The rollout's directory and name carry the session's first timestamp.
      const std::string first = HeaderLines(t).substr(14, 19);  // after {"timestamp":"
      // A first timestamp of 2025-03-04T05:06:07 gives the directory 2025/03/04.
      dir = fmt::format("{}/{}/{}/{}", home.CodexSessions(), first.substr(0, 4), first.substr(5, 2),
                        first.substr(8, 2));
      std::string stamp = first;
      // Starts at the T, index 10, so 05:06:07 becomes 05-06-07 in the file name.
      std::replace(stamp.begin() + 10, stamp.end(), ':', '-');
      t.Path = fmt::format("{}/rollout-{}-{}.jsonl", dir, stamp, t.SessionID);
    }
    TRY(base::MkdirAll(dir, 0755));
    const std::string header = HeaderLines(t);
    // Truncating here drops an older file at the same path; Grow then only appends.
    TRY(AppendTo(t.Path, header, true));
    t.Bytes = static_cast<int64_t>(header.size());
    TRY(Grow(t, std::max<int64_t>(size, 1)));
    home.Bytes += t.Bytes;
    home.Files.push_back(std::move(t));
  }
  return home;
}

}  // namespace strovia::homegen
