// A server process's resident memory, as the end-to-end tests watch it:
// what it holds now, its peak while a test works it, and an environment in
// which the sanitizers' allocator keeps little of what was freed.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "core/base/text.h"
#include "tests/e2e/strovia_process.h"

namespace strovia::e2e {

// VmRSS of the process, in bytes (0 when it cannot be read).
inline uint64_t ResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (base::HasPrefix(line, "VmRSS:")) return std::stoull(line.substr(6)) * 1024;  // "kB"
  }
  return 0;
}

// Whether a process allocates through a sanitizer's runtime rather than the
// C library: the runtime is then mapped into it.
inline bool RunsSanitizerAllocator(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("/libasan.so") != std::string::npos ||
        line.find("/libtsan.so") != std::string::npos)
      return true;
  }
  return false;
}

// Samples a process's resident memory every few milliseconds until destroyed.
class PeakMemory {
 public:
  explicit PeakMemory(pid_t pid)
      : pid_(pid), thread_([this] {
          while (!stop_) {
            const uint64_t now = ResidentBytes(pid_);
            uint64_t seen = peak_.load();
            while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  ~PeakMemory() {
    stop_ = true;
    thread_.join();
  }
  uint64_t peak() const { return peak_.load(); }

 private:
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> peak_{0};
  std::thread thread_;
};

// The sanitizers' allocator keeps freed memory aside for a while to catch
// use after free; kept small here, so that resident memory shows what the
// server holds rather than what the allocator has not yet given back.
inline Env SmallQuarantineEnv(const std::string& home) {
  Env env(home);
  const char* asan = ::getenv("ASAN_OPTIONS");
  std::string options = asan != nullptr ? std::string(asan) + ":" : "";
  env.Set("ASAN_OPTIONS", options + "quarantine_size_mb=4:thread_local_quarantine_size_kb=256");
  return env;
}

}  // namespace strovia::e2e
