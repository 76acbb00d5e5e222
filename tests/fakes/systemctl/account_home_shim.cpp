// Preloaded into a process under test (LD_PRELOAD), it makes the account
// database report $FAKE_ACCOUNT_HOME as the current account's home
// directory, so that a service install in a test writes below a scratch
// directory instead of the real account's home.
#include <dlfcn.h>
#include <pwd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

extern "C" int getpwuid_r(uid_t uid, struct passwd* pwd, char* buf, size_t buflen,
                          struct passwd** result) {
  using Real = int (*)(uid_t, struct passwd*, char*, size_t, struct passwd**);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getpwuid_r"));
  const int rc = real(uid, pwd, buf, buflen, result);
  const char* home = std::getenv("FAKE_ACCOUNT_HOME");
  if (rc != 0 || *result == nullptr || home == nullptr) return rc;
  // The home text goes at the end of the caller's buffer.
  const size_t len = std::strlen(home) + 1;
  if (len > buflen) return ERANGE;
  char* slot = buf + buflen - len;
  const char* used_end = buf;
  for (char* field : {pwd->pw_name, pwd->pw_passwd, pwd->pw_gecos, pwd->pw_dir, pwd->pw_shell}) {
    if (field != nullptr && field >= buf && field < buf + buflen) {
      const char* end = field + std::strlen(field) + 1;
      if (end > used_end) used_end = end;
    }
  }
  if (slot < used_end) return ERANGE;
  std::memcpy(slot, home, len);
  pwd->pw_dir = slot;
  return 0;
}
