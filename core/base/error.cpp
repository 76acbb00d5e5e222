/*
 * Builds and searches the immutable node trees behind Error. Make fills one node and then shares
 * it as const; wrapping adds a node that points at the cause's existing one, so identity survives
 * any depth of wrapping. Is and FindPayload walk those pointers with an explicit stack. The errno
 * helpers combine the system's text for a code with one of the three sentinels where one fits.
 */
#include "core/base/error.h"

#include <cerrno>
#include <cstring>

namespace strovia::base {

// These are built during static initialisation, so another source file's static initialiser must
// not count on them being ready.
const Error ErrNotExist = NewSentinel("file does not exist");
const Error ErrExist = NewSentinel("file already exists");
const Error ErrPermission = NewSentinel("permission denied");

Error Error::Make(std::string message, std::vector<std::shared_ptr<const Node>> causes,
                  std::any payload) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->causes = std::move(causes);
  node->payload = std::move(payload);
  return Error(std::move(node));
}

std::vector<Error> Error::causes() const {
  std::vector<Error> out;
  for (const auto& c : node_->causes) out.push_back(Error(c));
  return out;
}

// The raw pointers stay valid because the root node owns its causes, and they own theirs. The
// result points into such a node, so it must not outlive the last Error that holds it.
const std::any* Error::FindPayload(bool (*match)(const std::any&)) const {
  std::vector<const Node*> stack{node_.get()};
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (n->payload.has_value() && match(n->payload)) return &n->payload;
    // Pushed in reverse so that the first cause is popped first: for causes {a, b}, all of a's
    // subtree is searched before b.
    for (auto it = n->causes.rbegin(); it != n->causes.rend(); ++it) stack.push_back(it->get());
  }
  return nullptr;
}

Error NewError(std::string message) { return Error::Make(std::move(message), {}, {}); }

Error WrapMessage(std::string message, const Error& cause) {
  return Error::Make(std::move(message), {cause.node_}, {});
}

Error JoinMessage(std::string message, const Error& first, const Error& second) {
  return Error::Make(std::move(message), {first.node_, second.node_}, {});
}

// Compares node addresses, never text. The visiting order does not affect a yes or no answer, so
// causes are pushed as they come.
bool Is(const Error& err, const Error& target) {
  std::vector<const Error::Node*> stack{err.node_.get()};
  while (!stack.empty()) {
    const Error::Node* n = stack.back();
    stack.pop_back();
    if (n == target.node_.get()) return true;
    for (const auto& c : n->causes) stack.push_back(c.get());
  }
  return false;
}

namespace {
// Go spells the C library's messages in lower case ("no such file or directory").
std::string ErrnoText(int code) {
  std::string text = std::strerror(code);
  // Lowers the first letter only when the second is not a capital too, so "No such file" changes
  // but a text starting with an acronym such as "RPC" stays.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

const Error* SentinelFor(int code) {
  switch (code) {
    case ENOENT:
    // ENOTDIR means a parent in the path is not a directory, so nothing can exist under that name.
    case ENOTDIR:
      return &ErrNotExist;
    case EEXIST:
      return &ErrExist;
    case EACCES:
    case EPERM:
      return &ErrPermission;
    default:
      return nullptr;
  }
}
}  // namespace

Error ErrnoError(std::string_view op, std::string_view path, int code) {
  std::string message = fmt::format("{} {}: {}", op, path, ErrnoText(code));
  // Copies op and path, because the error may outlive the strings behind the views.
  PathError payload{std::string(op), std::string(path), code};
  if (const Error* sentinel = SentinelFor(code)) {
    return WithPayload(std::move(message), std::move(payload), *sentinel);
  }
  return WithPayload(std::move(message), std::move(payload));
}

Error SyscallError(std::string_view op, int code) {
  std::string message = fmt::format("{}: {}", op, ErrnoText(code));
  // No payload is attached, so As<PathError> finds nothing in these errors.
  if (const Error* sentinel = SentinelFor(code)) return WrapMessage(std::move(message), *sentinel);
  return NewError(std::move(message));
}

}  // namespace strovia::base
