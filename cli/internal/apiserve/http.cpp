/*
 * Implements the header list, the request lookups and the reply builder that handlers work with.
 * Header fields sit in one ordered vector that is searched in full with SameName, so repeated
 * fields survive and keep their order. The reply keeps status 0 until something sets it, and the
 * first status set stays.
 */
#include "cli/internal/apiserve/http.h"

#include <algorithm>

namespace strovia::apiserve {
namespace {

// Folds A to Z by hand, so the result does not depend on the process locale.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (SameName(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (SameName(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return SameName(f.first, name); });
}

// Removing first means a replaced field moves to the end of the list.
void Headers::Set(std::string_view name, std::string value) {
  Remove(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return SameName(f.first, name); });
}

std::string Request::QueryValue(std::string_view key) const {
  // lower_bound gives the earliest inserted of equal keys, which find on a multimap does not
  // promise.
  auto it = query.lower_bound(std::string(key));
  return it == query.end() || it->first != key ? "" : it->second;
}

std::string Request::PathValue(std::string_view name) const {
  auto it = path_values.find(name);
  return it == path_values.end() ? "" : it->second;
}

void ResponseWriter::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

void ResponseWriter::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  body_.append(data);
}

void ResponseWriter::Stream(StreamBody body) {
  if (status_ == 0) status_ = 200;
  stream_ = std::move(body);
  stream_length_ = -1;
}

void ResponseWriter::StreamSized(uint64_t length, StreamBody body) {
  // Stream resets stream_length_ to -1, so the length must be stored after this call.
  Stream(std::move(body));
  stream_length_ = static_cast<int64_t>(length);
}

}  // namespace strovia::apiserve
