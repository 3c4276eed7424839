#include "support/net/release_fixture.h"

#include <sodium.h>

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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
    std::array<uint8_t, 32> seed{};
    randombytes_buf(seed.data(), seed.size());
    return DeviceKey::from_seed(seed);
}

std::string signature_file(const DeviceKey& key, std::string_view list) {
    const auto signature =
        key.sign(std::span(reinterpret_cast<const uint8_t*>(list.data()), list.size()));
    std::string text(sodium_base64_ENCODED_LEN(signature.size(), sodium_base64_VARIANT_ORIGINAL),
                     '\0');
    sodium_bin2base64(text.data(), text.size(), signature.data(), signature.size(),
                      sodium_base64_VARIANT_ORIGINAL);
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
    return kept + std::string(200 - 54, 'z');  // 54 characters kept before the run
}

}  // namespace quorvane::net::test
