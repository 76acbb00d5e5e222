# Debian packages, installed by scripts/install-deps.
find_package(PkgConfig REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(LibArchive REQUIRED)
find_package(fmt REQUIRED)
find_package(Threads REQUIRED)
include(${CMAKE_CURRENT_LIST_DIR}/SQLite.cmake)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
# The local API's HTTP transport: Boost.Beast over Boost.Asio, headers only.
find_package(Boost 1.74 REQUIRED)
if(STROVIA_TESTS OR STROVIA_BENCH)
  # The tests' HTTP clients and fake servers (the cloud stand-in); nothing
  # that ships links it.
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
if(STROVIA_TESTS)
  find_package(GTest REQUIRED)
endif()
if(STROVIA_BENCH)
  find_package(benchmark REQUIRED)
endif()
