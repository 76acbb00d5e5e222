// What a process decided about the archive and could not write back: a
// reader finds the write lock taken, or the archive read-only, and keeps
// its decision for as long as the store lives rather than deciding it
// again at every request. The family that decides says what an entry
// holds and when it still stands (core/store/tables/chunk_secrets.cpp).
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace strovia::sqlite::internal {

// Entries by key, at most kMaxEntries: past that the oldest goes, so a
// long-lived process holds a bounded share of what it has read.
// Thread-safe; an entry, once found, is the caller's to read for as long as
// it holds it.
class KeptDecisions {
 public:
  static constexpr size_t kMaxEntries = 4096;

  struct Entry {
    virtual ~Entry() = default;
  };

  std::shared_ptr<const Entry> Find(std::string_view key) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second;
  }
  void Put(const std::string& key, std::shared_ptr<const Entry> entry) {
    std::lock_guard<std::mutex> lock(mu_);
    auto [it, added] = entries_.insert_or_assign(key, std::move(entry));
    if (added) order_.push_back(key);
    while (entries_.size() > kMaxEntries && !order_.empty()) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_.size();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const Entry>, std::less<>> entries_;
  std::deque<std::string> order_;  // keys in the order they were first kept
};

}  // namespace strovia::sqlite::internal
