/*
 * Opens libcurl with dlopen, fills a CurlLibrary table through dlsym and keeps the outcome for the
 * process. LoadCurl and LoadedCurl share the static in Loaded, whose first use opens the library
 * and runs global_init; later calls see the same table or the same error. OpenCurlLibrary alone
 * neither caches nor initialises.
 */
#include "core/base/http/curl_library.h"

#include <dlfcn.h>

#include <fmt/format.h>

namespace strovia::http::internal {
namespace {

// The loader's own text: it names the library and why it failed.
std::string LoaderError() {
  // dlerror returns null when no failure is pending, and a std::string must not be built from
  // null.
  const char* e = dlerror();
  return e != nullptr ? std::string(e) : std::string("unknown error");
}

// Fn is deduced from the field, so the cast takes the signature declared there. missing keeps the
// first absent name; later lookups still run but do not replace it.
template <typename Fn>
bool Resolve(void* lib, const char* name, Fn*& out, std::string& missing) {
  out = reinterpret_cast<Fn*>(dlsym(lib, name));
  if (out == nullptr && missing.empty()) missing = name;
  return out != nullptr;
}

}  // namespace

base::Result<CurlLibrary> OpenCurlLibrary(const std::string& soname) {
  // RTLD_NOW makes an unresolved function symbol fail here, not in the middle of a transfer;
  // RTLD_LOCAL keeps libcurl's symbols from serving libraries loaded later.
  void* lib = dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return base::Fail(base::Errorf("load libcurl: {}", LoaderError()));
  CurlLibrary c{};
  std::string missing;
  Resolve(lib, "curl_global_init", c.global_init, missing);
  Resolve(lib, "curl_easy_init", c.easy_init, missing);
  Resolve(lib, "curl_easy_cleanup", c.easy_cleanup, missing);
  Resolve(lib, "curl_easy_reset", c.easy_reset, missing);
  Resolve(lib, "curl_easy_setopt", c.easy_setopt, missing);
  Resolve(lib, "curl_easy_getinfo", c.easy_getinfo, missing);
  Resolve(lib, "curl_easy_strerror", c.easy_strerror, missing);
  Resolve(lib, "curl_multi_init", c.multi_init, missing);
  Resolve(lib, "curl_multi_cleanup", c.multi_cleanup, missing);
  Resolve(lib, "curl_multi_add_handle", c.multi_add_handle, missing);
  Resolve(lib, "curl_multi_remove_handle", c.multi_remove_handle, missing);
  Resolve(lib, "curl_multi_perform", c.multi_perform, missing);
  Resolve(lib, "curl_multi_poll", c.multi_poll, missing);
  Resolve(lib, "curl_multi_info_read", c.multi_info_read, missing);
  Resolve(lib, "curl_multi_strerror", c.multi_strerror, missing);
  Resolve(lib, "curl_slist_append", c.slist_append, missing);
  Resolve(lib, "curl_slist_free_all", c.slist_free_all, missing);
  Resolve(lib, "curl_url", c.url, missing);
  Resolve(lib, "curl_url_cleanup", c.url_cleanup, missing);
  Resolve(lib, "curl_url_set", c.url_set, missing);
  Resolve(lib, "curl_url_get", c.url_get, missing);
  Resolve(lib, "curl_url_strerror", c.url_strerror, missing);
  Resolve(lib, "curl_free", c.free, missing);
  if (!missing.empty()) {
    // Too old a libcurl: every function is needed, so none is used.
    dlclose(lib);
    return base::Fail(base::Errorf("load libcurl: {} lacks {}", soname, missing));
  }
  // lib stays open on purpose: the pointers in c are valid only while the library is mapped.
  return c;
}

namespace {

const base::Result<CurlLibrary>& Loaded() {
  // A function-local static is initialised once even when threads race, so global_init runs once
  // and a failure is never retried.
  static const base::Result<CurlLibrary> loaded = []() -> base::Result<CurlLibrary> {
    CurlLibrary c = TRY(OpenCurlLibrary(kCurlSoname));
    if (CURLcode rc = c.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      return base::Fail(base::Errorf("initialise libcurl: {}", c.easy_strerror(rc)));
    }
    return c;
  }();
  return loaded;
}

}  // namespace

base::Result<const CurlLibrary*> LoadCurl() {
  const base::Result<CurlLibrary>& loaded = Loaded();
  if (!loaded) return base::Fail(loaded.error());
  return &*loaded;
}

const CurlLibrary& LoadedCurl() { return *Loaded(); }

}  // namespace strovia::http::internal
