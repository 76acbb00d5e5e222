#include "cli/internal/apiserve/http_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/base/path.h"

// Test programs link the transport in; the executable does not, and this
// stays null there.
extern "C" __attribute__((weak)) const StroviaHttpModule* strovia_http_module_v5(void);

namespace strovia::apiserve::internal {
namespace {

base::Error LoadError(std::string_view reason) {
  return base::Errorf("load local API server: {}", reason);
}

// The running executable's own path, links resolved: the module is
// installed beside the file, wherever it was started from.
base::Result<std::string> ExecutablePath() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n < 0) return base::Fail(base::Errorf("find the executable: {}", std::strerror(errno)));
  if (static_cast<size_t>(n) >= path.size()) {
    return base::Fail(base::NewError("find the executable: path too long"));
  }
  path.resize(static_cast<size_t>(n));
  return path;
}

base::Result<const StroviaHttpModule*> Load() {
  if (&strovia_http_module_v5 != nullptr) return strovia_http_module_v5();
  auto exe = ExecutablePath();
  if (!exe) return base::Fail(LoadError(exe.error().message()));
  return OpenHttpTransportModule(base::filepath::Join(base::filepath::Dir(*exe), kHttpModuleName));
}

}  // namespace

base::Result<const StroviaHttpModule*> OpenHttpTransportModule(const std::string& path) {
  // RTLD_LOCAL: the transport's libraries stay out of the process's global
  // symbol scope, so nothing loaded later binds to them by accident.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* e = ::dlerror();
    return base::Fail(LoadError(e != nullptr ? e : path + ": unknown error"));
  }
  void* entry = ::dlsym(module, STROVIA_HTTP_MODULE_SYMBOL);
  if (entry == nullptr) {
    ::dlclose(module);
    return base::Fail(LoadError(path + " lacks " STROVIA_HTTP_MODULE_SYMBOL));
  }
  return reinterpret_cast<decltype(&strovia_http_module_v5)>(entry)();
}

base::Result<const StroviaHttpModule*> LoadHttpTransport() {
  static const base::Result<const StroviaHttpModule*> loaded = Load();
  return loaded;
}

}  // namespace strovia::apiserve::internal
