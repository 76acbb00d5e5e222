// The texts inside generated turns: prose with a Zipf-like vocabulary, code,
// stack traces, command outputs and diffs, drawn from one seeded stream.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace strovia::homegen {

// splitmix64: tiny, fast and fully specified, so the same seed gives the same
// texts everywhere.
class Stream {
 public:
  explicit Stream(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
  // In [lo, hi].
  int64_t Between(int64_t lo, int64_t hi) {
    return lo + static_cast<int64_t>(Next() % static_cast<uint64_t>(hi - lo + 1));
  }
  bool Chance(double p) { return static_cast<double>(Next() >> 11) * 0x1p-53 < p; }
  double Unit() { return static_cast<double>(Next() >> 11) * 0x1p-53; }
  template <typename T, size_t N>
  const T& Pick(const T (&items)[N]) {
    return items[Below(N)];
  }

 private:
  uint64_t state_;
};

// Seed of a sub-stream: independent streams for (seed, a, b).
uint64_t Mix(uint64_t seed, uint64_t a, uint64_t b = 0);

class Content {
 public:
  explicit Content(Stream& s) : s_(s) {}

  // Sentences of about `bytes` bytes in all.
  void Prose(std::string& out, size_t bytes);
  // A user's request, sometimes with pasted output.
  void Prompt(std::string& out);
  void Code(std::string& out, size_t lines);
  void StackTrace(std::string& out);
  void Diff(std::string& out);
  // A plausible shell command and, separately, its output.
  std::string Command();
  void CommandOutput(std::string& out, std::string_view command, size_t bytes);
  // Source text with line numbers, as file-reading tools return it.
  void FileListing(std::string& out, size_t lines);
  std::string FilePath();
  std::string Identifier();
  // Base64-looking bytes (signatures, encrypted reasoning).
  void Opaque(std::string& out, size_t bytes);

 private:
  void Word(std::string& out);
  Stream& s_;
};

// Appends `text` as the inside of a JSON string (no quotes).
void AppendJSONEscaped(std::string& out, std::string_view text);

}  // namespace strovia::homegen
