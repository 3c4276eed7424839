# Every library comes from a Debian package that scripts/setup.sh installs.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2)
pkg_check_modules(NGTCP2_CRYPTO REQUIRED IMPORTED_TARGET libngtcp2_crypto_gnutls)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavcodec libavutil libswscale)
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET
  xcb xcb-shm xcb-randr xcb-damage xcb-xfixes xcb-xtest xcb-xinput)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(GUI REQUIRED IMPORTED_TARGET imgui stb glfw3 gl x11 freetype2)
# The viewer-count box draws its text with stb_truetype.
pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)

# The soname of `library` (found where pkg-config's `module` says), for the libraries the
# program opens itself when it first needs them rather than at its start.
function(quorvane_soname out module library)
  find_library(quorvane_soname_${library} NAMES ${library} HINTS ${${module}_LIBRARY_DIRS}
    REQUIRED)
  execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${quorvane_soname_${library}}
    OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
  if(failed OR NOT dump MATCHES "SONAME +([^\n]+)")
    message(FATAL_ERROR "no soname in ${quorvane_soname_${library}}")
  endif()
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()
quorvane_soname(QUORVANE_PULSE_SONAME PULSE pulse)
quorvane_soname(QUORVANE_SYSTEMD_SONAME SYSTEMD systemd)
quorvane_soname(QUORVANE_GNUTLS_SONAME GNUTLS gnutls)
quorvane_soname(QUORVANE_NGTCP2_CRYPTO_SONAME NGTCP2_CRYPTO ngtcp2_crypto_gnutls)

# Asio 1.22 looks for clang's old experimental coroutines; newer clang has the standard ones,
# which Asio uses once told that co_await is there. Every target of a clang build needs the
# same answer, or the libraries and what links them disagree about Asio's types.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_definitions(ASIO_HAS_CO_AWAIT=1)
endif()

# Asio is header-only; this target carries its settings.
add_library(asio_headers INTERFACE)
# Asio picks aligned_alloc or operator new from a libstdc++ macro that exists only once a standard
# header came first, so files that include Asio first freed with the other half of the pair
# (malloc against operator delete). One setting for every file keeps the pair matched.
target_compile_definitions(asio_headers INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
  ASIO_HAS_STD_ALIGNED_ALLOC=1)
target_link_libraries(asio_headers INTERFACE Threads::Threads)
