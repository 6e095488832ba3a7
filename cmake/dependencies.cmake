# System libraries (Debian packages installed by scripts/setup).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(BZip2 REQUIRED)
find_package(GTest REQUIRED)

pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswscale)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(LIBJPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(KISSFFT IMPORTED_TARGET kissfft-float)
pkg_check_modules(SWRESAMPLE REQUIRED IMPORTED_TARGET libswresample)
pkg_check_modules(AVFILTER REQUIRED IMPORTED_TARGET libavfilter)
pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
pkg_check_modules(GTK IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 glib-2.0)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(ICU IMPORTED_TARGET icu-uc icu-i18n)

# Standalone asio and cpp-httplib are header-only.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(halvex_asio INTERFACE)
target_include_directories(halvex_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(halvex_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(halvex_asio INTERFACE Threads::Threads)

find_path(HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
add_library(halvex_httplib INTERFACE)
target_include_directories(halvex_httplib SYSTEM INTERFACE ${HTTPLIB_INCLUDE_DIR})
target_compile_definitions(halvex_httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT)
target_link_libraries(halvex_httplib INTERFACE OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
# Debian ships cpp-httplib split into the header and a shared library built
# with OpenSSL, zlib and Brotli support; its users get the same switches.
find_library(HTTPLIB_LIBRARY cpp-httplib)
if(HTTPLIB_LIBRARY)
  target_link_libraries(halvex_httplib INTERFACE ${HTTPLIB_LIBRARY})
  target_compile_definitions(halvex_httplib INTERFACE CPPHTTPLIB_ZLIB_SUPPORT CPPHTTPLIB_BROTLI_SUPPORT)
endif()

# ONNX Runtime: only the C API header at build time; the library is loaded at run time.
add_library(halvex_onnxruntime_headers INTERFACE)
target_include_directories(halvex_onnxruntime_headers SYSTEM INTERFACE "${HALVEX_DEPS_DIR}/onnxruntime/include")

# Folder of the prebuilt shared libraries (libonnxruntime.so, libsherpa-onnx-c-api.so).
set(HALVEX_PREBUILT_LIB_DIR "${HALVEX_DEPS_DIR}/lib")
