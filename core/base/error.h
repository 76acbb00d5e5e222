// Errors as values: an immutable chain of messages that can be tested by
// identity through every wrapping, in the manner of wrapped errors.
//
//   base::Error e = base::Errorf("disk full");
//   base::Error w = base::Wrap(e, "open sqlite");    // "open sqlite: disk full"
//   base::Is(w, e);                                  // true
//
// An Error is cheap to copy (a shared immutable node) and thread-safe to
// share. Sentinels are made once with NewSentinel and compared by identity,
// never by text. No exception crosses one of our function boundaries: every
// failure travels as a Result<T> or a Status.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <fmt/format.h>

namespace strovia::base {

class [[nodiscard]] Error {
 public:
  // The full text of the error, including the text of every wrapped cause.
  const std::string& message() const { return node_->message; }
  const std::string& what() const { return node_->message; }

  // The errors this one wraps directly: none for a leaf, one for a plain
  // wrap, two for an error that joins two causes.
  std::vector<Error> causes() const;

  // Identity: true only for copies of the same error value.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::vector<std::shared_ptr<const Node>> causes;
    std::any payload;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;

  friend Error NewError(std::string message);
  friend Error WrapMessage(std::string message, const Error& cause);
  friend Error JoinMessage(std::string message, const Error& first, const Error& second);
  template <typename T>
  friend Error WithPayload(std::string message, T payload);
  template <typename T>
  friend Error WithPayload(std::string message, T payload, const Error& cause);
  friend bool Is(const Error& err, const Error& target);
  template <typename T>
  friend const T* As(const Error& err);
  static Error Make(std::string message, std::vector<std::shared_ptr<const Node>> causes,
                    std::any payload);
  const std::any* FindPayload(bool (*match)(const std::any&)) const;
};

// A new leaf error with exactly this text.
Error NewError(std::string message);

// Sentinels are ordinary leaf errors kept in a static and compared by identity.
inline Error NewSentinel(std::string message) { return NewError(std::move(message)); }

// A new leaf error from a {fmt} format.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return NewError(fmt::format(format, std::forward<Args>(args)...));
}

// An error whose text is `message` (already containing the cause's text
// wherever the format placed it) and that unwraps to `cause`.
Error WrapMessage(std::string message, const Error& cause);

// "context: <cause>", unwrapping to cause.
inline Error Wrap(const Error& cause, std::string_view context) {
  return WrapMessage(fmt::format("{}: {}", context, cause.message()), cause);
}

// "<formatted context>: <cause>", unwrapping to cause.
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return Wrap(cause, fmt::format(format, std::forward<Args>(args)...));
}

// An error with its own text that unwraps to two causes (a malformed-source
// error unwraps both to what went wrong and to the malformed sentinel).
Error JoinMessage(std::string message, const Error& first, const Error& second);

// An error that carries a typed payload, found again with As<T>.
template <typename T>
Error WithPayload(std::string message, T payload) {
  return Error::Make(std::move(message), {}, std::any(std::move(payload)));
}
template <typename T>
Error WithPayload(std::string message, T payload, const Error& cause) {
  return Error::Make(std::move(message), {cause.node_}, std::any(std::move(payload)));
}

// True when `target` is `err` or any error that `err` wraps, at any depth.
bool Is(const Error& err, const Error& target);

// The first payload of type T on the chain (depth first, outermost first), or
// nullptr. The pointer lives as long as any copy of `err`.
template <typename T>
const T* As(const Error& err) {
  const std::any* found =
      err.FindPayload([](const std::any& a) { return std::any_cast<T>(&a) != nullptr; });
  return found == nullptr ? nullptr : std::any_cast<T>(found);
}

// A value or the Error that prevented it. It is std::expected in every use
// (has_value, *r, r.error(), value(), comparisons), with one addition: a
// Result returned by a call cannot be dropped silently, so a failure is
// never lost by forgetting to look at it. Where dropping one is right, cast
// it to void and say why beside the cast.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;
  Result() = default;
  // The constructors that take the base itself are not inherited.
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};
using Status = Result<void>;

inline Status Ok() { return {}; }
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// ---- operating-system errors ----

// The payload of an error made from errno: the operation, the path and the
// errno value ("open /x/y: no such file or directory").
struct PathError {
  std::string op;
  std::string path;
  int code = 0;
};

// Sentinels that errno errors unwrap to, like the standard "file does not
// exist" family.
extern const Error ErrNotExist;    // ENOENT, ENOTDIR
extern const Error ErrExist;       // EEXIST
extern const Error ErrPermission;  // EACCES, EPERM

// "<op> <path>: <strerror>" carrying a PathError payload and unwrapping to the
// matching sentinel above when there is one.
Error ErrnoError(std::string_view op, std::string_view path, int code);
// "<op>: <strerror>" for calls that concern no path.
Error SyscallError(std::string_view op, int code);

}  // namespace strovia::base

template <>
struct fmt::formatter<strovia::base::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const strovia::base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

// Propagation helpers (statement expressions, supported by g++):
//   auto v = TRY(ReadThing());      // returns the error from the enclosing function
//   TRY(DoThing());                 // works for Status too
#define STROVIA_TRY_CONCAT_(a, b) a##b
#define STROVIA_TRY_NAME_(line) STROVIA_TRY_CONCAT_(strovia_try_result_, line)
#define TRY(expr)                                            \
  ({                                                         \
    auto&& STROVIA_TRY_NAME_(__LINE__) = (expr);             \
    if (!STROVIA_TRY_NAME_(__LINE__).has_value())            \
      return ::std::unexpected<::strovia::base::Error>(      \
          ::std::move(STROVIA_TRY_NAME_(__LINE__)).error()); \
    ::std::move(STROVIA_TRY_NAME_(__LINE__)).value();        \
  })
