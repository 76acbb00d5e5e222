# SQLite, compiled into the program from the pinned amalgamation that
# scripts/install-deps puts in build/deps. Debian's library is built without
# the lookaside allocator and with secure delete on for every connection:
# together about a seventh of an import's writer instructions. Here lookaside
# is on, and the store turns secure delete on only where secrets are removed.
# The other options keep what Debian's build gives that the program or the
# archives of earlier releases rely on (recursive triggers by default, URI
# file names, FTS5, a high bound on bound parameters). The sqlite3 shell that
# scripts use stays Debian's.
set(STROVIA_SQLITE_VERSION 3530200)
set(STROVIA_DEPS_DIR "${PROJECT_SOURCE_DIR}/build/deps" CACHE PATH
  "Where scripts/install-deps puts the sources the build compiles in")
set(strovia_sqlite_dir "${STROVIA_DEPS_DIR}/sqlite-${STROVIA_SQLITE_VERSION}")
set(strovia_sqlite_sha256
  sqlite3.c 60d2f39a3726cd6b9021da6f4e868608d66fbb6528a9f513dc8ffcc640493422
  sqlite3.h 9e69a1353a4288450b0d5239ede11fc7f1f4c8e5eb07491fc8317eacb5b7de7e)
while(strovia_sqlite_sha256)
  list(POP_FRONT strovia_sqlite_sha256 file want)
  if(NOT EXISTS "${strovia_sqlite_dir}/${file}")
    message(FATAL_ERROR "${strovia_sqlite_dir}/${file} not found: scripts/install-deps fetches it")
  endif()
  file(SHA256 "${strovia_sqlite_dir}/${file}" got)
  if(NOT got STREQUAL want)
    message(FATAL_ERROR "${strovia_sqlite_dir}/${file} is not the pinned SQLite source "
                        "(SHA-256 ${got}); remove it and run scripts/install-deps")
  endif()
endwhile()

enable_language(C)
# No debug information for SQLite in the debug builds: its one source would
# carry most of the tree's.
set(CMAKE_C_FLAGS_DEBUG "")
add_library(strovia_sqlite3 STATIC "${strovia_sqlite_dir}/sqlite3.c")
target_include_directories(strovia_sqlite3 SYSTEM PUBLIC "${strovia_sqlite_dir}")
target_compile_definitions(strovia_sqlite3
  PRIVATE
    SQLITE_THREADSAFE=1
    SQLITE_DEFAULT_MEMSTATUS=0
    SQLITE_DEFAULT_RECURSIVE_TRIGGERS=1
    SQLITE_USE_URI=1
    SQLITE_MAX_VARIABLE_NUMBER=250000
    SQLITE_ENABLE_FTS5
    SQLITE_ENABLE_FTS3
    SQLITE_ENABLE_FTS3_PARENTHESIS
    SQLITE_ENABLE_FTS4
    SQLITE_ENABLE_MATH_FUNCTIONS
    SQLITE_LIKE_DOESNT_MATCH_BLOBS
    SQLITE_OMIT_LOAD_EXTENSION
    SQLITE_OMIT_SHARED_CACHE
    SQLITE_OMIT_DEPRECATED
    SQLITE_TEMP_STORE=1
    HAVE_USLEEP=1
    HAVE_FDATASYNC=1
    HAVE_LOCALTIME_R=1
    HAVE_GMTIME_R=1
    HAVE_ISNAN=1
    HAVE_MALLOC_USABLE_SIZE=1
    HAVE_STRCHRNUL=1)
# Optimized in every build, without the sanitizers or the fuzzer's coverage
# hooks, as Debian's library was: the sanitizers are for our code, and an
# instrumented SQLite would only slow every test and fuzz run.
set_target_properties(strovia_sqlite3 PROPERTIES
  COMPILE_OPTIONS "-O2;-w"
  POSITION_INDEPENDENT_CODE ON)
target_link_libraries(strovia_sqlite3 PUBLIC m ${CMAKE_DL_LIBS} Threads::Threads)
add_library(SQLite::SQLite3 ALIAS strovia_sqlite3)
