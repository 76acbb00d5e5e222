#include "cli/internal/clibase/signal_cancel.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace strovia::clibase {

SignalCancel::SignalCancel(base::Context ctx) : ctx_(std::move(ctx)) {
  if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
  write_fd_ = pipe_[1];
  struct sigaction sa = {};
  sa.sa_handler = &SignalCancel::onSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, &old_int_);
  ::sigaction(SIGTERM, &sa, &old_term_);
  installed_ = true;
  watcher_ = std::thread([this] {
    char c = 0;
    ssize_t n;
    do {
      n = ::read(pipe_[0], &c, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1 && c == 's') ctx_.Cancel();
  });
}

SignalCancel::~SignalCancel() {
  if (!installed_) return;
  ::sigaction(SIGINT, &old_int_, nullptr);
  ::sigaction(SIGTERM, &old_term_, nullptr);
  const char stop = 'x';
  (void)!::write(pipe_[1], &stop, 1);
  watcher_.join();
  write_fd_ = -1;
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

void SignalCancel::onSignal(int) {
  const int saved = errno;
  const char c = 's';
  if (write_fd_ >= 0) (void)!::write(write_fd_, &c, 1);
  errno = saved;
}

}  // namespace strovia::clibase
