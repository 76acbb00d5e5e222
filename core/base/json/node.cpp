// Owned JSON values.
#include "core/base/json/node.h"

#include <algorithm>
#include <charconv>

#include "core/base/text.h"

namespace strovia::json {

Node Node::Bool(bool b) {
  Node n;
  n.kind_ = Kind::kBool;
  n.bool_ = b;
  return n;
}

// The buffer holds the longest 64-bit text, since "-9223372036854775808" takes 20 characters.
// to_chars writes no terminator, so res.ptr marks where the string ends.
Node Node::Int(int64_t i) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, i);
  return Number(std::string(buf, res.ptr));
}

Node Node::Uint(uint64_t u) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, u);
  return Number(std::string(buf, res.ptr));
}

Node Node::Float(double d) {
  // Non-finite values keep a text ("NaN", "+Inf") that the writer refuses.
  return Number(base::FormatFloatJSON(d));
}

Node Node::Number(std::string literal) {
  Node n;
  n.kind_ = Kind::kNumber;
  n.text_ = std::move(literal);
  return n;
}

Node Node::String(std::string s) {
  Node n;
  n.kind_ = Kind::kString;
  n.text_ = std::move(s);
  return n;
}

Node Node::Array() {
  Node n;
  n.kind_ = Kind::kArray;
  return n;
}

Node Node::Object() {
  Node n;
  n.kind_ = Kind::kObject;
  return n;
}

// A map differs from an object by the flag alone: kind() still reports kObject and members stay in
// the order they were added.
Node Node::Map() {
  Node n = Object();
  n.sorted_ = true;
  return n;
}

// kind_ stays kNull, so a caller that switches on kind() has to test is_raw() first or it will
// take the text for a null.
Node Node::Raw(std::string json) {
  Node n;
  n.raw_ = true;
  n.text_ = std::move(json);
  return n;
}

Node::~Node() {
  // Nodes destroyed by the loop below have already lost their children and leave here, which keeps
  // the destructor from recursing.
  if (elements_.empty() && members_.empty()) return;
  std::vector<Node> pending;
  auto take_children = [&pending](Node& n) {
    for (Node& e : n.elements_) pending.push_back(std::move(e));
    for (auto& m : n.members_) pending.push_back(std::move(m.second));
    n.elements_.clear();
    n.members_.clear();
  };
  take_children(*this);
  // Children move to a heap list before their parent dies. For [[1]], the inner array is popped,
  // gives up its 1, and is then destroyed empty.
  while (!pending.empty()) {
    Node n = std::move(pending.back());
    pending.pop_back();
    take_children(n);
  }
}

// Built top-down with an explicit work list: values may nest as deep as the
// reader allows. Each container's children are allocated in full before any
// of them is filled, so the pointers in the work list stay valid.
Node Node::FromValue(const Value& v) {
  Node root;
  std::vector<std::pair<Value, Node*>> work{{v, &root}};
  std::vector<Member> members;
  while (!work.empty()) {
    // Copies the pair out of the list, because pop_back and the later emplace_back calls would
    // leave a reference dangling.
    auto [value, dst] = work.back();
    work.pop_back();
    switch (value.kind()) {
      case Kind::kNull:
        *dst = Null();
        break;
      case Kind::kBool:
        *dst = Bool(*value.AsBool());
        break;
      case Kind::kNumber:
        *dst = Number(std::string(value.NumberText()));
        break;
      case Kind::kString:
        *dst = String(std::string(value.String()));
        break;
      case Kind::kArray: {
        *dst = Array();
        dst->elements_.resize(value.size());
        size_t i = 0;
        // The list is taken from the back, so later elements are filled first. The order does not
        // matter, as an entry carries its own destination.
        for (Value e : value.elements()) work.emplace_back(e, &dst->elements_[i++]);
        break;
      }
      case Kind::kObject: {
        // Sorted once with duplicates resolved to the last: Set per member
        // would be quadratic on large objects.
        members.clear();
        for (Member m : value.members()) members.push_back(m);
        // Stability keeps equal keys in document order, so the last of a run is the latest
        // duplicate. With b:1, a:2, b:3 the sort gives a:2, b:1, b:3, and skipping b:1 leaves a:2,
        // b:3.
        std::stable_sort(members.begin(), members.end(),
                         [](const Member& a, const Member& b) { return a.key < b.key; });
        *dst = Map();
        dst->members_.reserve(members.size());
        for (size_t i = 0; i < members.size(); ++i) {
          if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
          dst->members_.emplace_back(std::string(members[i].key), Node());
        }
        // The second pass must skip exactly what the first one skipped, or k would pair a value
        // with the wrong key.
        size_t k = 0;
        for (size_t i = 0; i < members.size(); ++i) {
          if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
          work.emplace_back(members[i].value, &dst->members_[k++].second);
        }
        break;
      }
    }
  }
  return root;
}

std::optional<bool> Node::AsBool() const {
  if (kind_ != Kind::kBool) return std::nullopt;
  return bool_;
}

std::optional<int64_t> Node::AsInt64() const {
  if (kind_ != Kind::kNumber) return std::nullopt;
  // Goes by spelling, not by value: "3.0" and "1e3" give nullopt although both are whole numbers.
  if (text_.find_first_of(".eE") != std::string::npos) return std::nullopt;
  return base::ParseInt(text_);
}

std::optional<double> Node::AsDouble() const {
  if (kind_ != Kind::kNumber) return std::nullopt;
  return base::ParseFloat(text_);
}

// The returned reference points into elements_, so a later Append that makes the vector grow
// invalidates it.
Node& Node::Append(Node n) { return elements_.emplace_back(std::move(n)); }

Node& Node::Set(std::string key, Node n) {
  // The lookup comes before key is moved from. It also keeps keys unique, which lets Find stop at
  // the first match. A reference returned earlier dies when a new member makes members_ grow.
  if (Node* existing = Find(key)) {
    *existing = std::move(n);
    return *existing;
  }
  return members_.emplace_back(std::move(key), std::move(n)).second;
}

const Node* Node::Find(std::string_view key) const {
  for (const auto& [k, v] : members_) {
    if (k == key) return &v;
  }
  return nullptr;
}

Node* Node::Find(std::string_view key) {
  for (auto& [k, v] : members_) {
    if (k == key) return &v;
  }
  return nullptr;
}

size_t Node::size() const {
  if (kind_ == Kind::kArray) return elements_.size();
  if (kind_ == Kind::kObject) return members_.size();
  return 0;
}

bool operator==(const Node& a, const Node& b) {
  // Compares the stored form, not the meaning: the numbers "1" and "1.0" differ, and so do two
  // maps with the same members added in another order.
  return a.kind_ == b.kind_ && a.bool_ == b.bool_ && a.sorted_ == b.sorted_ && a.raw_ == b.raw_ &&
         a.text_ == b.text_ && a.elements_ == b.elements_ && a.members_ == b.members_;
}

}  // namespace strovia::json
