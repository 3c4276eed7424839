// What the self-update's tests need around the local hosts: a site pointing at
// them, a release signing key made for the test, signed version lists and
// catalogue answers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/catalog/update_site.h"
#include "net/device_key.h"

namespace quorvane::net::test {

inline constexpr std::string_view kTestReleaseName = "releases.quorvane.test";

// A site on 127.0.0.1 with the given ports, anchors and key.
catalog::UpdateSite local_update_site(uint16_t catalogue_port, uint16_t release_port,
                                      std::string anchors_pem, std::vector<uint8_t> public_key);

// A fresh Ed25519 release key.
DeviceKey make_release_key();
// The signature file of `list`: Base64 of the 64-byte signature and a line feed.
std::string signature_file(const DeviceKey& key, std::string_view list);

// A version list whose "linux" build is `file`, `version`, `size`, `sha256`.
std::string version_list(std::string_view file, std::string_view version, uint64_t size,
                         std::string_view sha256);

// A catalogue answer offering one "linux" file at the site's download address.
std::string catalogue_answer(const catalog::UpdateSite& site, std::string_view version,
                             std::string_view file, uint64_t size, std::string_view sha256,
                             std::string_view title = "Новая сборка");

// A catalogue title that tries the terminal (an escape sequence that sets its title, BEL, one
// that clears the screen, CR, LF), the notice's markup (a link, an ampersand) and every
// length limit (a run of 5,000 characters).
std::string hostile_title();
// What is left of it as a peer text: no control character, 200 characters.
std::string cleaned_hostile_title();

}  // namespace quorvane::net::test
