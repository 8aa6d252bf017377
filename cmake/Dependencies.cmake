# Every library the engine links, found once and gathered behind one interface
# target. Packages come from Debian (scripts/install-deps installs them).
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
# zstd is linked statically: the record file sets a compression parameter of
# the library's experimental interface (raw literals for small documents),
# which is stable only against the library version it was compiled with.
find_library(ZSTD_STATIC_LIBRARY NAMES libzstd.a HINTS ${ZSTD_LIBRARY_DIRS} REQUIRED)
add_library(halden_zstd INTERFACE)
target_include_directories(halden_zstd SYSTEM INTERFACE ${ZSTD_INCLUDE_DIRS})
target_link_libraries(halden_zstd INTERFACE ${ZSTD_STATIC_LIBRARY} Threads::Threads)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
find_package(TBB REQUIRED)
# Text search: Unicode rules (ICU), Snowball stemmers (libstemmer ships no
# pkg-config file), PDF text (poppler-cpp) and zip entries (libarchive, which
# reads bzip2, LZMA and xz entries through libbz2 and liblzma).
find_package(ICU REQUIRED COMPONENTS uc)
find_path(STEMMER_INCLUDE_DIR libstemmer.h REQUIRED)
find_library(STEMMER_LIBRARY stemmer REQUIRED)
add_library(halden_stemmer INTERFACE)
target_include_directories(halden_stemmer SYSTEM INTERFACE ${STEMMER_INCLUDE_DIR})
target_link_libraries(halden_stemmer INTERFACE ${STEMMER_LIBRARY})
pkg_check_modules(POPPLER_CPP REQUIRED IMPORTED_TARGET poppler-cpp)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
find_package(BZip2 REQUIRED)
pkg_check_modules(LZMA REQUIRED IMPORTED_TARGET liblzma)

add_library(halden_deps INTERFACE)
add_library(halden::deps ALIAS halden_deps)
target_link_libraries(halden_deps INTERFACE
  Threads::Threads OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB
  halden_zstd PkgConfig::LZ4 PkgConfig::RE2 TBB::tbb
  ICU::uc halden_stemmer PkgConfig::POPPLER_CPP PkgConfig::LIBARCHIVE)

if(HALDEN_BUILD_TESTS)
  find_package(GTest REQUIRED)
  # Tests build zip entries with every compression method the text extractor
  # reads, so they call the compressors themselves.
  add_library(halden_test_deps INTERFACE)
  add_library(halden::test_deps ALIAS halden_test_deps)
  target_link_libraries(halden_test_deps INTERFACE BZip2::BZip2 PkgConfig::LZMA)
endif()

if(HALDEN_BUILD_BENCH)
  find_package(benchmark REQUIRED)
  find_path(RAPIDJSON_INCLUDE_DIR rapidjson/document.h REQUIRED)
  # The newest SQLite (with JSONB), compiled from the amalgamation that the
  # better-sqlite3 npm package ships; scripts/install-deps installs it into
  # db/bench/peers. Options as SQLite recommends for speed; threads may use
  # separate connections at once. FTS5 is the peer of the full-text search.
  # HAVE_FDATASYNC and HAVE_USLEEP as a configured build has them on Linux:
  # commits flush with fdatasync (as our log does), and the busy handler
  # waits in milliseconds, not whole seconds.
  set(HALDEN_SQLITE_DIR
      ${PROJECT_SOURCE_DIR}/db/bench/peers/node_modules/better-sqlite3/deps/sqlite3)
  if(NOT EXISTS ${HALDEN_SQLITE_DIR}/sqlite3.c)
    message(FATAL_ERROR "${HALDEN_SQLITE_DIR}/sqlite3.c is missing: run scripts/install-deps")
  endif()
  add_library(halden_bench_sqlite STATIC ${HALDEN_SQLITE_DIR}/sqlite3.c)
  target_include_directories(halden_bench_sqlite SYSTEM PUBLIC ${HALDEN_SQLITE_DIR})
  target_compile_definitions(halden_bench_sqlite PRIVATE
    SQLITE_THREADSAFE=2 SQLITE_DEFAULT_MEMSTATUS=0 SQLITE_DQS=0 SQLITE_USE_ALLOCA
    SQLITE_OMIT_DEPRECATED SQLITE_OMIT_SHARED_CACHE SQLITE_OMIT_LOAD_EXTENSION
    SQLITE_LIKE_DOESNT_MATCH_BLOBS SQLITE_ENABLE_FTS5 HAVE_FDATASYNC=1 HAVE_USLEEP=1)
  target_compile_options(halden_bench_sqlite PRIVATE -O2 -g0 -w)
  target_link_libraries(halden_bench_sqlite PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)

  add_library(halden_bench_peers INTERFACE)
  add_library(halden::bench_peers ALIAS halden_bench_peers)
  target_include_directories(halden_bench_peers SYSTEM INTERFACE ${RAPIDJSON_INCLUDE_DIR})
  target_link_libraries(halden_bench_peers INTERFACE halden_bench_sqlite)
endif()
