# Every library the engine links, found once and gathered behind one interface
# target. Packages come from Debian (scripts/install-deps installs them).
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
find_package(TBB REQUIRED)

add_library(halden_deps INTERFACE)
add_library(halden::deps ALIAS halden_deps)
target_link_libraries(halden_deps INTERFACE
  Threads::Threads OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB
  PkgConfig::ZSTD PkgConfig::LZ4 PkgConfig::RE2 TBB::tbb)

if(HALDEN_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()

if(HALDEN_BUILD_BENCH)
  find_package(benchmark REQUIRED)
  find_package(SQLite3 REQUIRED)
  find_path(RAPIDJSON_INCLUDE_DIR rapidjson/document.h REQUIRED)
  add_library(halden_bench_peers INTERFACE)
  add_library(halden::bench_peers ALIAS halden_bench_peers)
  target_include_directories(halden_bench_peers SYSTEM INTERFACE ${RAPIDJSON_INCLUDE_DIR})
  target_link_libraries(halden_bench_peers INTERFACE SQLite::SQLite3)
endif()
