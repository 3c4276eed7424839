/*
 * Builds the inputs for self-update tests: a site on loopback ports, a signing key, matching
 * version lists and catalogue answers, and hostile peer data. A version list is made first, then
 * signed as the exact bytes to be served. The hostile answers carry the error text expected of the
 * reader where it is fixed, and peer_text_fault checks any output that may quote a peer.
 */
#include "support/net/release_fixture.h"

#include <sodium.h>

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/utf8.h"

namespace quorvane::net::test {

catalog::UpdateSite local_update_site(uint16_t catalogue_port, uint16_t release_port,
                                      std::string anchors_pem, std::vector<uint8_t> public_key) {
    catalog::UpdateSite site;
    site.catalogue_host = "127.0.0.1";
    site.catalogue_port = catalogue_port;
    site.release_host = "127.0.0.1";
    site.release_port = release_port;
    site.release_name = std::string(kTestReleaseName);
    site.release_anchors_pem = std::move(anchors_pem);
    site.release_public_key = std::move(public_key);
    return site;
}

DeviceKey make_release_key() {
    // Each call draws a new random seed, so a list signed with one call's key does not verify with
    // another's.
    std::array<uint8_t, 32> seed{};
    randombytes_buf(seed.data(), seed.size());
    return DeviceKey::from_seed(seed);
}

std::string signature_file(const DeviceKey& key, std::string_view list) {
    // The signature covers the bytes of the list as given; parsing and dumping the JSON again
    // could change them and break it.
    const auto signature =
        key.sign(std::span(reinterpret_cast<const uint8_t*>(list.data()), list.size()));
    std::string text(sodium_base64_ENCODED_LEN(signature.size(), sodium_base64_VARIANT_ORIGINAL),
                     '\0');
    sodium_bin2base64(text.data(), text.size(), signature.data(), signature.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // The encoded length counts a closing NUL, which must go before the line feed is added: a
    // 64-byte signature takes 89 bytes here, of which 88 are Base64 text.
    text.resize(text.find('\0'));
    return text + "\n";
}

std::string version_list(std::string_view file, std::string_view version, uint64_t size,
                         std::string_view sha256) {
    nlohmann::json list = {{"app", "quorvane"},
                           {"version", version},
                           {"date", "2026-12-01"},
                           {"title", "t"},
                           {"notes", "n"}};
    // The version stands both at the top and in the build's entry, and both get the same value, so
    // the list agrees with itself.
    list["linux"] = {{"version", version}, {"file", file}, {"size", size}, {"sha256", sha256}};
    return list.dump();
}

std::string catalogue_answer(const catalog::UpdateSite& site, std::string_view version,
                             std::string_view file, uint64_t size, std::string_view sha256,
                             std::string_view title) {
    nlohmann::json answer = {{"version", version},
                             {"title", title},
                             {"notes", "строка 1\nстрока 2"},
                             {"signed_manifest_url", catalog::signed_manifest_url(site)},
                             {"signed_signature_url", catalog::signed_signature_url(site)}};
    // The explicit array keeps the single build inside a list. Here the platform is an "id" field
    // of an entry, while version_list uses it as a key.
    answer["platforms"] = nlohmann::json::array(
        {{{"id", "linux"},
          {"version", version},
          {"file", file},
          {"size", size},
          {"sha256", sha256},
          {"url", fmt::format("{}{}/{}", catalog::download_prefix(site), version, file)}}});
    return answer.dump();
}

std::string hostile_title() {
    return "\x1b]0;owned\x07\x1b[2J<a href='http://x.test/'>Новая\r\nсборка</a> & " +
           std::string(5000, 'z');
}

std::string cleaned_hostile_title() {
    const std::string kept = "]0;owned[2J<a href='http://x.test/'>Новаясборка</a> & ";
    // ESC, BEL, CR and LF are gone but the printable rest of each sequence stays, as does the
    // markup: 8 characters of "]0;owned", 3 of "[2J", 25 of the opening tag, 11 Cyrillic letters,
    // 4 of the closing tag and 3 of " & " make 54, so 146 of the z's fit.
    return kept + std::string(200 - 54, 'z');  // 54 characters kept before the run
}

std::vector<HostileAnswer> hostile_status_answers() {
    // Adds an empty body and the blank line that ends the header, so the status line is the one
    // odd part of each response.
    const auto answer = [](std::string_view status) {
        return std::string(status) + "\r\nContent-Length: 0\r\n\r\n";
    };
    // The expected errors are this prefix and the status line without its control characters. The
    // cases that fail before a status can be quoted have an error of their own: index 13 is the
    // first byte after "HTTP/1.1 502 ".
    const std::string status = "каталог ответил: ";
    return {
        {"terminal escapes", answer("HTTP/1.1 500 \x1b]0;pwned\x07\x1b[2J\x1b[31mOops\x1b[0m"),
         status + "HTTP/1.1 500 ]0;pwned[2J[31mOops[0m"},
        {"C1 controls", answer("HTTP/1.1 403 \u009b2J\u009d0;pwned\u009c\u0085Forbidden"),
         status + "HTTP/1.1 403 2J0;pwnedForbidden"},
        {"DEL", answer("HTTP/1.1 418 \x7f\x7fteapot\x7f"), status + "HTTP/1.1 418 teapot"},
        {"not UTF-8", answer("HTTP/1.1 502 \xff\xfe\xc3(Bad"),
         "заголовок ответа не текст: invalid utf-8 sequence of 1 bytes from index 13"},
        // 16 characters of the status line are left before the run: 200 in all.
        {"a header's length", answer("HTTP/1.1 500 \x1b[2J" + std::string(60000, 'A')),
         status + "HTTP/1.1 500 [2J" + std::string(184, 'A')},
        {"1 MB", answer("HTTP/1.1 500 " + std::string(1 << 20, 'B')),
         "слишком большой заголовок ответа"},
    };
}

std::vector<HostileAnswer> hostile_json_bodies() {
    // These are bodies without a status line or headers, and their error stays empty. The case
    // with the escaped character is well-formed JSON: the ESC appears once the string is decoded,
    // and "platforms" is a string instead of the array catalogue_answer gives.
    return {
        {"terminal escapes", "{\"version\": tru\x1b]0;pwned\x07\x1b[2J}"},
        {"C1 and DEL", "{\"version\": nul\x7f\u009b2J\u009d0;x\u009c}"},
        {"not UTF-8", "{\"version\": \"0.2.45\xff\xfe\xc3(\"}"},
        {"a control character in a string", "{\"title\": \"\x1b]0;pwned\x07\"}"},
        {"an escaped one in a string", "{\"version\": \"1\", \"platforms\": \"\\u001b[2J\"}"},
        {"900 KB", "{\"version\": \"" + std::string(900000, 'x') + "\x1b[2J\"}"},
        {"1 MB", "{\"version\": \"" + std::string(999000, 'y') + "\x07"},
    };
}

std::string peer_text_fault(std::string_view shown) {
    constexpr std::string_view kPeerWords[] = {
        "каталог ответил: ", "каталог отдал не список версий: ", "Список версий испорчен: "};
    size_t line_start = 0;
    // The comparison includes the size itself, so empty text and text ending in a line feed give
    // one last empty line, and the step past the end stops the loop.
    while (line_start <= shown.size()) {
        const size_t end = std::min(shown.find_first_of("\r\n", line_start), shown.size());
        const std::string_view line = shown.substr(line_start, end - line_start);
        for (size_t at = 0; at < line.size();) {
            size_t length = 0;
            const auto c = decode_utf8_char(line.substr(at), length);
            if (!c) {
                return fmt::format("bytes that are not UTF-8 in: {}", line.substr(0, 300));
            }
            // Tested on decoded characters, since a C1 control such as U+009B is valid UTF-8 of
            // two bytes. A tab counts as a fault too; CR and LF were taken out by the split.
            if (*c < 0x20 || (*c >= 0x7f && *c <= 0x9f)) {
                return fmt::format("control character U+{:04X} in a line",
                                   static_cast<uint32_t>(*c));
            }
            at += length;
        }
        for (const std::string_view words : kPeerWords) {
            if (const size_t found = line.find(words); found != std::string_view::npos) {
                // Counts characters, not bytes: 200 Cyrillic letters take 400 bytes and still
                // pass. The count runs from the end of the phrase to the end of the line, so text
                // the program adds after the peer's words counts as well.
                const size_t chars = utf8_char_count(line.substr(found + words.size()));
                if (chars > 200) {
                    return fmt::format("{} characters after \"{}\"", chars, words);
                }
            }
        }
        line_start = end + 1;
    }
    return {};
}

}  // namespace quorvane::net::test
