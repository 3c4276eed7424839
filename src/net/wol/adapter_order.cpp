#include "net/wol/adapter_order.h"

#include <algorithm>
#include <tuple>

namespace quorvane::net::wol {

void sort_adapters(std::vector<quorvane::proto::WakeAdapter>& adapters) {
    // Ranks sort ascending, so "has it" counts as the smaller value.
    auto rank = [](const quorvane::proto::WakeAdapter& adapter) {
        return std::make_tuple(!adapter.wired, !adapter.connected, !adapter.ipv4.has_value());
    };
    std::stable_sort(adapters.begin(), adapters.end(),
                     [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
}

}  // namespace quorvane::net::wol
