# Every outside library as an imported target, so the parts of the tree only name targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# The split-tunnel probes' resolver: queries bound to the physical interface.
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(GTK3 IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT IMPORTED_TARGET webkit2gtk-4.1 javascriptcoregtk-4.1)
pkg_check_modules(GIO IMPORTED_TARGET gio-2.0 gio-unix-2.0)

add_library(zz_asio INTERFACE)
target_compile_definitions(zz_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(zz_asio INTERFACE Threads::Threads)

add_library(zz_spdlog INTERFACE)
target_compile_definitions(zz_spdlog INTERFACE SPDLOG_FMT_EXTERNAL)
target_link_libraries(zz_spdlog INTERFACE spdlog::spdlog fmt::fmt)

if(ZZ_BUILD_TESTS OR ZZ_BUILD_BENCH)
  find_package(GTest REQUIRED)
endif()
if(ZZ_BUILD_BENCH)
  find_package(benchmark REQUIRED)
  find_package(nlohmann_json 3 REQUIRED)
endif()
