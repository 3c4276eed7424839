# Build settings: addresses and trust anchors that differ per deployment.
# Defaults are documentation addresses; none of them is a secret.
set(QUORVANE_BUILTIN_SERVER_1 "192.0.2.10" CACHE STRING "First built-in ID server (IPv4)")
set(QUORVANE_BUILTIN_SERVER_2 "192.0.2.11" CACHE STRING "Second built-in ID server (IPv4)")
set(QUORVANE_RV_ANCHORS "/etc/ssl/certs/ca-certificates.crt" CACHE STRING
  "PEM file with the trust anchors of the ID servers (the system's CA bundle by default)")
# Build folders made before the system's bundle became the default kept a file no step installs.
if(QUORVANE_RV_ANCHORS STREQUAL "/etc/quorvane/id-server-ca.pem")
  set_property(CACHE QUORVANE_RV_ANCHORS PROPERTY VALUE "/etc/ssl/certs/ca-certificates.crt")
endif()
set(QUORVANE_RELEASE_HOST "192.0.2.20" CACHE STRING "Release host address")
set(QUORVANE_RELEASE_NAME "releases.quorvane.invalid" CACHE STRING "Release host TLS name")
set(QUORVANE_RELEASE_ANCHORS "/etc/ssl/certs/ca-certificates.crt" CACHE STRING
  "PEM file with the trust anchors of the release host")
set(QUORVANE_RELEASE_PUBLIC_KEY "/etc/quorvane/release-public-key.hex" CACHE STRING
  "File holding the release signing public key (hex)")
set(QUORVANE_CATALOG_HOST "192.0.2.21" CACHE STRING "Catalogue host address")
set(QUORVANE_CABLE_HINT_URL
  "https://www.freedesktop.org/wiki/Software/PulseAudio/Documentation/User/Modules/#module-null-sink"
  CACHE STRING "Web page named at the end of the hint on a virtual cable for a remote microphone")

# Test runs point the program at fake ID servers and a local release site through the
# environment (QUORVANE_TEST_ID_SERVERS, QUORVANE_TEST_RV_ANCHORS, QUORVANE_UPDATE_SITE);
# release builds turn this off.
option(QUORVANE_TEST_OVERRIDES "Honour the test-only server overrides of the environment" ON)
if(QUORVANE_TEST_OVERRIDES)
  set(QUORVANE_TEST_OVERRIDES_VALUE true)
  set(QUORVANE_UPDATE_SITE_SWITCH true)
else()
  set(QUORVANE_TEST_OVERRIDES_VALUE false)
  set(QUORVANE_UPDATE_SITE_SWITCH false)
endif()

configure_file(${CMAKE_SOURCE_DIR}/cmake/build_settings.h.in
  ${CMAKE_BINARY_DIR}/generated/build_settings.h @ONLY)
