// A clipboard offer from a peer, decoded and then held to the file-list rules: whatever the
// rules accept must be a tree a receiver can create below its folder (no component that
// climbs out, no name that hides a separator) within the transfer limits, and whatever they
// refuse is refused in a text fit to show. The same bytes as the receiver's reply, which the
// sending end decodes.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/peer_text.h"
#include "common/utf8.h"
#include "fuzz_check.h"
#include "proto/clipboard_files.h"
#include "proto/clipboard_records.h"

namespace {

using namespace quorvane::proto;

void check_accepted(const std::vector<ClipboardFileEntry>& entries, uint64_t total) {
    uint64_t sum = 0;
    for (const auto& entry : entries) {
        const std::string_view path = entry.path;
        if (path.empty() || path.front() == '/' || path.back() == '/' ||
            path.find("//") != std::string_view::npos ||
            path.find('\0') != std::string_view::npos) {
            quorvane::fuzz::fault("clipboard_offer_fuzz", "an accepted path has a bad component");
        }
        size_t start = 0;
        while (start <= path.size()) {
            const size_t slash = path.find('/', start);
            const std::string_view part = path.substr(start, slash - start);
            if (part == "." || part == "..") {
                quorvane::fuzz::fault("clipboard_offer_fuzz", "an accepted path climbs");
            }
            if (slash == std::string_view::npos) {
                break;
            }
            start = slash + 1;
        }
        sum += entry.size;
    }
    if (sum != total || total > kClipboardMaxFileBytes || entries.size() > kClipboardMaxEntries) {
        quorvane::fuzz::fault("clipboard_offer_fuzz", "an accepted list breaks a limit");
    }
}

// A refusal reaches the status line, the log and the peer: whatever names the list held, it is
// short and has no control character.
void check_refusal(std::string_view text) {
    if (text.size() >= 1000) {
        quorvane::fuzz::fault("clipboard_offer_fuzz", "a refusal is too long to show");
    }
    while (!text.empty()) {
        size_t length = 1;
        const auto code = quorvane::decode_utf8_char(text, length);
        if (code && quorvane::is_control_char(*code)) {
            quorvane::fuzz::fault("clipboard_offer_fuzz", "a refusal holds a control character");
        }
        text.remove_prefix(std::max<size_t>(length, 1));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (auto reply = decode_clipboard_reply(std::span(data, size))) {
        if (reply->message.size() > size) {
            quorvane::fuzz::fault("clipboard_offer_fuzz", "a reply says more than it holds");
        }
    }
    auto offer = decode_clipboard_offer(std::span(data, size));
    if (!offer) {
        return 0;
    }
    if (const auto* files = std::get_if<ClipboardOffer::Files>(&offer->value)) {
        if (auto total = check_received_tree(files->entries)) {
            check_accepted(files->entries, *total);
        } else {
            check_refusal(total.error().full());
        }
    }
    return 0;
}
