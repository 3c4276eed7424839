// A connection close as any peer may send it (its kind, its 62-bit code and its reason bytes)
// turned into the text a user reads: clean words of at most a few hundred characters, still
// told apart as the peer's close, and naming the code of a transport close.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/peer_text.h"
#include "fuzz_check.h"
#include "net/close_kinds.h"
#include "net/quic/errors.h"

namespace {

using namespace quorvane::net;

[[noreturn]] void fault(const char* what) {
    quorvane::fuzz::fault("peer_close_fuzz", what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quorvane::fuzz::InputReader input({data, size});
    const bool application = (input.byte() & 1) != 0;
    uint64_t code = 0;
    for (int i = 0; i < 8; ++i) {
        code = (code << 8) | input.byte();
    }
    code &= (uint64_t{1} << 62) - 1;
    std::vector<uint8_t> reason(input.rest().begin(), input.rest().end());

    ngtcp2_connection_close_error close{};
    close.type = application ? NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
                             : NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT;
    close.error_code = code;
    close.reason = reason.data();
    close.reasonlen = reason.size();

    const quorvane::Error error = quic::peer_close_error(close);
    const std::string text = error.full();
    if (!quorvane::fuzz::is_clean_text(text, 400)) {
        fault("the text of a peer's close is not clean words");
    }
    if (close_kind(error) == CloseKind::NotAClose) {
        fault("a peer's close is not told as one");
    }
    // An application's abort during the handshake travels as this code; without a reason worth
    // showing it reads as an aborted connect, with no code.
    const bool silent_abort =
        code == NGTCP2_APPLICATION_ERROR &&
        quorvane::sanitize_peer_text({reinterpret_cast<const char*>(reason.data()), reason.size()})
            .empty();
    if (!application && !silent_abort &&
        text.find(fmt::format("(код {:#x})", code)) == std::string::npos) {
        fault("a transport close does not name its code");
    }
    return 0;
}
