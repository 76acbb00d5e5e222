// libcurl, loaded when the first call needs it rather than linked into the
// executable: it brings dozens of shared libraries (Kerberos, LDAP, SSH,
// RTMP, a second TLS library) whose loading and relocation every run would
// pay, though only the commands that reach the network use them.
//
//   const CurlLibrary* curl = TRY(LoadCurl());
//   CURL* easy = curl->easy_init();
#pragma once

#include <curl/curl.h>

#include <string>

#include "core/base/error.h"

namespace strovia::http::internal {

// The libcurl functions this package calls, resolved from the library.
struct CurlLibrary {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM*);
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd*, unsigned int, int, int*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  const char* (*multi_strerror)(CURLMcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int);
  const char* (*url_strerror)(CURLUcode);
  void (*free)(void*);
};

// The shared library the process loads.
inline constexpr const char* kCurlSoname = "libcurl.so.4";

// The process's libcurl, loaded on the first call; later calls return the
// same library, or the same failure: "load libcurl: <reason>". Safe from any
// thread.
base::Result<const CurlLibrary*> LoadCurl();

// The library LoadCurl loaded. REQUIRES: LoadCurl succeeded before (a
// handle to release proves it did).
const CurlLibrary& LoadedCurl();

// Opens `soname` and resolves every function, without caching; the library
// stays loaded. Errors: "load libcurl: <reason>" naming the library or the
// missing function.
base::Result<CurlLibrary> OpenCurlLibrary(const std::string& soname);

}  // namespace strovia::http::internal
