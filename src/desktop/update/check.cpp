#include "desktop/update/check.h"

#include "build_settings.h"
#include "common/log.h"
#include "common/runtime/blocking.h"
#include "net/catalog/catalogue_api.h"

// GCC 12 pairs the coroutine frame's allocation through asio's recycling
// allocator with the wrong delete once enough is inlined: a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvane::update {

namespace {

static_assert(kAppVersion == std::string_view(build::kVersion),
              "the program's version is the project's");

// The query's own outcome, kept apart from a lost task.
struct QueryOutcome {
    Result<std::optional<net::catalog::CatalogueApp>> answer;
};

// Made outside the coroutine: GCC 12 miscompiles lambdas that capture a
// coroutine's parameters.
auto query_work(const net::catalog::UpdateSite& site) {
    return [site] { return QueryOutcome{net::catalog::catalogue_query_task(site)}; };
}

}  // namespace

asio::awaitable<Result<std::optional<net::release::ReleaseInfo>>> find_newer_release(
    net::catalog::UpdateSite site) {
    auto outcome = co_await spawn_blocking(query_work(site));
    if (!outcome) {
        co_return fail(std::move(outcome).error().context("проверка каталога прервана"));
    }
    auto answer = std::move(outcome->answer);
    if (!answer) {
        co_return fail(std::move(answer).error());
    }
    if (!answer->has_value()) {
        co_return std::optional<net::release::ReleaseInfo>{};
    }
    auto offer = net::release::newer_release(**answer, kAppVersion);
    if (offer) {
        log_info("quorvane::update", "обновление: вышла версия {} ({} байт)", offer->version,
                 offer->file.size);
    }
    co_return offer;
}

}  // namespace quorvane::update
