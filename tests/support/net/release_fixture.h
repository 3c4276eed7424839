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

// One answer of a hostile catalogue or release host.
struct HostileAnswer {
    std::string name;
    std::string raw;
    // The reader's error, when the answer's words decide it exactly.
    std::string error = {};
};
// Whole HTTP responses whose status line tries the terminal (ESC sequences, BEL), carries C1
// controls, DEL, bytes that are not UTF-8, or runs as long as a header may be and longer (1 MB).
std::vector<HostileAnswer> hostile_status_answers();
// JSON documents (bodies) that the JSON reader refuses while quoting the peer's bytes: the same
// characters inside tokens, and tokens of 900 KB and 1 MB.
std::vector<HostileAnswer> hostile_json_bodies();

// What is wrong with `shown` (a program's output or log, or a text in its window) as text that
// carries a peer's words: a control character other than the line ends, bytes that are not
// UTF-8, or a line whose words after one of the places where a catalogue's or release host's
// words join an error ("каталог ответил: ", "каталог отдал не список версий: ", "Список версий
// испорчен: ") pass 200 characters. Empty when nothing is wrong.
std::string peer_text_fault(std::string_view shown);

}  // namespace quorvane::net::test
