// Another process that holds an archive's write lock, as any program with
// the archive open in SQLite would: it takes the lock byte of the archive's
// shared-memory file ("<db>-shm", which a connection of the test must keep
// made) by a POSIX lock, as SQLite's write-ahead log does.
//
//   testsupport::WriteLockHolder holder(db, {"hold.py", "--token=sk-..."});
//   ... writers now wait for process holder.pid() ...
//   holder.Release();  // or its destruction
//
// The child uses only system calls between fork and exec (the test has
// threads).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace strovia::testsupport {

// SQLite's write-ahead-log write lock: this byte of the shared-memory file.
inline constexpr off_t kWalWriteLockByte = 120;

class WriteLockHolder {
 public:
  // Holds the lock until released, as "/bin/sh -c 'read x' <args...>": the
  // program name the system gives it is "sh", its command line carries
  // `args`.
  WriteLockHolder(const std::string& db, const std::vector<std::string>& args)
      : WriteLockHolder(db, args, std::chrono::milliseconds(0), std::chrono::milliseconds(0)) {}

  // Commits "transactions" back to back instead: holds the lock for `hold`,
  // lets it go and takes it again at once, until `total` has passed; then
  // ends.
  static WriteLockHolder BackToBack(const std::string& db, std::chrono::milliseconds hold,
                                    std::chrono::milliseconds total) {
    return WriteLockHolder(db, {}, hold, total);
  }

  WriteLockHolder(WriteLockHolder&& o) noexcept
      : pid_(o.pid_), execs_(o.execs_), ready_(o.ready_), release_(o.release_) {
    o.pid_ = -1;
    o.ready_ = o.release_ = -1;
  }
  WriteLockHolder(const WriteLockHolder&) = delete;
  WriteLockHolder& operator=(const WriteLockHolder&) = delete;
  ~WriteLockHolder() { Release(); }

  // Whether the child took the lock (within the tests' patience). A holder that runs a
  // program says so only once the program runs (the end of the pipe closes
  // on exec), so that what it is named by is the program's name.
  bool Held() const {
    pollfd p{ready_, POLLIN, 0};
    char got = 0;
    if (::poll(&p, 1, static_cast<int>(kPatience.count())) != 1) return false;
    const ssize_t n = ::read(ready_, &got, 1);
    return n == 1 ? got == 'y' : n == 0 && execs_;
  }
  int pid() const { return pid_; }

  // Ends the holder (its lock with it) and waits for it; the exit status.
  int Release() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (ready_ >= 0) ::close(ready_);
    ready_ = -1;
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  WriteLockHolder(const std::string& db, const std::vector<std::string>& args,
                  std::chrono::milliseconds hold, std::chrono::milliseconds total) {
    const std::string shm = db + "-shm";
    std::vector<std::string> argv_text = {"sh", "-c", "read x"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    int ready[2], release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(release, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      // Not closed on exec: the lock lives as long as the descriptor.
      const int fd = ::open(shm.c_str(), O_RDWR);
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      lock.l_start = kWalWriteLockByte;
      lock.l_len = 1;
      if (fd < 0 || ::fcntl(fd, F_SETLKW, &lock) != 0) {
        (void)!::write(ready[1], "n", 1);
        ::_exit(3);
      }
      if (total.count() != 0) (void)!::write(ready[1], "y", 1);
      if (total.count() == 0) {
        // Closing any descriptor of the file drops the process's locks on
        // it: those the test's own connections left open, marked to close
        // on exec, must stay open through it.
        struct stat mine {};
        if (::fstat(fd, &mine) == 0) {
          for (int other = 3; other < 1024; ++other) {
            struct stat st {};
            if (other != fd && ::fstat(other, &st) == 0 && st.st_dev == mine.st_dev &&
                st.st_ino == mine.st_ino) {
              ::fcntl(other, F_SETFD, 0);
            }
          }
        }
        ::dup2(release[0], 0);
        ::execv("/bin/sh", argv.data());
        (void)!::write(ready[1], "n", 1);
        ::_exit(4);
      }
      timespec start{}, now{};
      ::clock_gettime(CLOCK_MONOTONIC, &start);
      const timespec held{0, static_cast<long>(hold.count()) * 1000000L};
      for (;;) {
        ::nanosleep(&held, nullptr);
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const long long ms =
            (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000LL;
        if (ms >= total.count()) ::_exit(0);
        lock.l_type = F_UNLCK;
        ::fcntl(fd, F_SETLK, &lock);
        lock.l_type = F_WRLCK;
        if (::fcntl(fd, F_SETLKW, &lock) != 0) ::_exit(5);
      }
    }
    ::close(ready[1]);
    ::close(release[0]);
    execs_ = total.count() == 0;
    ready_ = ready[0];
    release_ = release[1];
    if (pid_ < 0) Release();
  }

  int pid_ = -1;
  bool execs_ = false;
  int ready_ = -1;
  int release_ = -1;
};

}  // namespace strovia::testsupport
