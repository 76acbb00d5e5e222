// An owned, mutable JSON value for building documents to write, and for
// keeping an untyped value after its Document is gone.
//
//   json::Node n = json::Node::Object();
//   n.Set("name", json::Node::String("x"));
//   n.Set("tags", json::Node::Array()).Append(json::Node::Int(1));
//   json::Writer(out).WriteNode(n);
//
// Objects keep their members in insertion order (a record's layout); maps
// (Node::Map, and every object copied from a Document) are written with keys
// in sorted byte order. Numbers are kept as literal text. Copyable; not
// thread-safe to mutate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json/value.h"

namespace strovia::json {

class Node {
 public:
  // null
  Node() = default;
  // Destruction is iterative, so that deeply nested values cannot exhaust
  // the stack.
  ~Node();
  Node(const Node&) = default;
  Node(Node&&) noexcept = default;
  Node& operator=(const Node&) = default;
  Node& operator=(Node&&) noexcept = default;

  static Node Null() { return Node(); }
  static Node Bool(bool b);
  static Node Int(int64_t i);
  static Node Uint(uint64_t u);
  // Written in Go's shortest layout; NaN and Inf fail when written.
  static Node Float(double d);
  // A number given by its literal text, written unchanged; text that is not a
  // JSON number fails when written.
  static Node Number(std::string literal);
  static Node String(std::string s);
  static Node Array();
  // Members written in insertion order.
  static Node Object();
  // Members written in sorted byte order of their keys.
  static Node Map();
  // One JSON value kept as text and written through Writer::Raw (compacted or
  // re-indented; checked when written). kind() reports kNull for it.
  static Node Raw(std::string json);
  // A deep copy of a DOM value; objects become maps (sorted on write, a later
  // duplicate key replacing the earlier member). An absent value gives null.
  static Node FromValue(const Value& v);

  Kind kind() const { return kind_; }
  bool is_raw() const { return raw_; }
  bool sorted() const { return sorted_; }

  // Scalars: nullopt or empty when the kind differs.
  std::optional<bool> AsBool() const;
  const std::string& text() const { return text_; }  // string, number literal or raw text
  std::optional<int64_t> AsInt64() const;
  std::optional<double> AsDouble() const;

  // Arrays. REQUIRES: kind() == kArray for Append.
  Node& Append(Node n);
  const std::vector<Node>& elements() const { return elements_; }
  std::vector<Node>& elements() { return elements_; }

  // Objects and maps. Set replaces the value of an existing key (keeping its
  // place) or appends a member. REQUIRES: kind() == kObject.
  Node& Set(std::string key, Node n);
  // The member with this key, or nullptr.
  const Node* Find(std::string_view key) const;
  Node* Find(std::string_view key);
  const std::vector<std::pair<std::string, Node>>& members() const { return members_; }

  size_t size() const;  // elements or members; 0 for scalars

  friend bool operator==(const Node& a, const Node& b);

 private:
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  bool sorted_ = false;
  bool raw_ = false;
  std::string text_;
  std::vector<Node> elements_;
  std::vector<std::pair<std::string, Node>> members_;
};

}  // namespace strovia::json
