// The clipboard worker against a clipboard in memory: new local content is published once,
// received content is written unless the clipboard changed since, and the worker's own write
// never comes back as a local copy.
#include "desktop/clipboard/clipboard_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "desktop/clipboard/status.h"
#include "support/os/clipboard_fake.h"
#include "support/temp_dir.h"

namespace quorvane::clipboard {
namespace {

class ClipboardWorkerTest : public ::testing::Test {
  protected:
    ClipboardWorkerTest() {
        auto [requests, incoming] = make_unbounded_channel<ClipboardWriteRequest>();
        auto [published, reader] = make_watch<PublishedClipboard>(
            std::make_shared<const ClipboardShared>(ClipboardShared{}));
        service = std::make_unique<ClipboardService>(ClipboardService{
            std::move(requests), std::move(published), std::make_shared<std::atomic<uint64_t>>(0)});
        worker = std::make_unique<ClipboardWorker>(clipboard, *service);
    }

    PublishedClipboard current() const { return service->published.borrow(); }

    // Serves a request made at `generation`; gives the worker's answer.
    Result<bool> write(ClipboardContent content, uint64_t generation,
                       std::optional<os::ReceivedFolder> folder = std::nullopt) {
        auto [reply, answer] = make_oneshot<Result<bool>>();
        worker->serve({std::move(content), std::move(folder), generation, std::move(reply)});
        auto got = answer.blocking_recv();
        if (!got) {
            return std::unexpected(got.error());
        }
        return std::move(*got);
    }

    os::FakeClipboard clipboard;
    std::unique_ptr<ClipboardService> service;
    std::unique_ptr<ClipboardWorker> worker;
};

TEST_F(ClipboardWorkerTest, PublishesEachNewContentOnce) {
    clipboard.copy_text("один");
    worker->watch();
    ASSERT_TRUE(current()->outgoing);
    EXPECT_EQ(current()->generation, 1u);
    EXPECT_FALSE(current()->from_remote);
    EXPECT_EQ(current()->outgoing->bytes,
              std::vector<uint8_t>({0xd0, 0xbe, 0xd0, 0xb4, 0xd0, 0xb8, 0xd0, 0xbd}));
    // The same content again (a program rewrote it): nothing new.
    clipboard.touch();
    worker->watch();
    EXPECT_EQ(current()->generation, 1u);

    // Content that cannot be sent is published as none and reported once.
    clipboard.copy_text(std::string(kRichTextLimit + 1, 'x'));
    worker->watch();
    EXPECT_FALSE(current()->outgoing);
    EXPECT_EQ(current()->generation, 2u);
    EXPECT_EQ(clipboard_status_text(), "Текст больше 256 КиБ");
    clipboard.touch();
    worker->watch();
    EXPECT_EQ(current()->generation, 2u);
}

TEST_F(ClipboardWorkerTest, WritesReceivedContentUnlessTheClipboardChanged) {
    test::TempDir cache;
    auto folder = os::create_received_folder_in(cache.path(), 0).value();
    ASSERT_TRUE(folder.create_file("got.txt"));
    const auto received = folder.path() / "got.txt";
    const auto folder_path = folder.path();

    worker->watch();  // the empty clipboard is the first content
    const uint64_t seen = service->generation->load();
    EXPECT_EQ(write(content::Files{{received}}, seen, std::move(folder)), true);
    EXPECT_EQ(clipboard.files(), std::vector<std::filesystem::path>{received});
    EXPECT_TRUE(std::filesystem::exists(received));  // kept for pasting
    EXPECT_TRUE(current()->from_remote);
    EXPECT_EQ(current()->generation, seen + 1);
    // The worker's own write is not taken for a local copy.
    worker->watch();
    EXPECT_EQ(current()->generation, seen + 1);

    // A local copy after the transfer began: the received content is refused and its folder
    // goes.
    auto late = os::create_received_folder_in(cache.path(), 0).value();
    const auto late_path = late.path();
    clipboard.copy_text("локальная копия");
    EXPECT_EQ(write(content::Text{"от пира"}, seen + 1, std::move(late)), false);
    EXPECT_EQ(clipboard.text(), "локальная копия");
    EXPECT_FALSE(std::filesystem::exists(late_path));

    // A clipboard that cannot be written answers with its error after retrying.
    clipboard.hold(true);
    auto held = write(content::Text{"занято"}, service->generation->load());
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().full(), "буфер обмена занят другой программой");
    clipboard.hold(false);
    EXPECT_TRUE(std::filesystem::exists(folder_path));
}

// A clipboard on which another program copies right after each of our writes.
class BusyClipboard : public os::FakeClipboard {
  public:
    Result<uint32_t> write_text(std::string text) override {
        auto written = FakeClipboard::write_text(std::move(text));
        copy_text("копия другой программы");
        return written;
    }
};

// A copy made between the worker's write and its look back is the user's: it goes out as a
// local content, not taken for the received one.
TEST(ClipboardWorkerRace, CopyRightAfterAReceivedWriteIsSent) {
    BusyClipboard clipboard;
    auto [requests, incoming] = make_unbounded_channel<ClipboardWriteRequest>();
    auto [published, reader] =
        make_watch<PublishedClipboard>(std::make_shared<const ClipboardShared>(ClipboardShared{}));
    ClipboardService service{std::move(requests), std::move(published),
                             std::make_shared<std::atomic<uint64_t>>(0)};
    ClipboardWorker worker(clipboard, service);
    worker.watch();
    auto [reply, answer] = make_oneshot<Result<bool>>();
    worker.serve(
        {content::Text{"от пира"}, std::nullopt, service.generation->load(), std::move(reply)});
    auto answered = answer.blocking_recv();
    ASSERT_TRUE(answered && *answered && **answered);
    EXPECT_TRUE(service.published.borrow()->from_remote);

    worker.watch();
    const PublishedClipboard now = service.published.borrow();
    EXPECT_FALSE(now->from_remote);
    ASSERT_TRUE(now->outgoing);
    const std::string copied = "копия другой программы";
    EXPECT_EQ(now->outgoing->bytes, std::vector<uint8_t>(copied.begin(), copied.end()));
}

// Until a transport listens the worker leaves the clipboard alone, from its very start: what
// was copied before the first session is that session's starting content, never a later copy.
TEST(ClipboardService, LooksAtNothingUntilATransportListens) {
    using namespace std::chrono_literals;
    // A few services, since a look at the start would come from a race with the new thread.
    std::vector<os::FakeClipboard*> clipboards;
    std::vector<ClipboardService*> services;
    for (int i = 0; i < 8; ++i) {
        // The workers outlive the test: so do their clipboards.
        clipboards.push_back(new os::FakeClipboard);
        services.push_back(&start_clipboard_service(*clipboards.back()));
        clipboards.back()->copy_text("до сеанса");
    }
    std::this_thread::sleep_for(700ms);  // two periods of the worker's watch
    for (size_t i = 0; i < services.size(); ++i) {
        EXPECT_EQ(clipboards[i]->reads(), 0) << i;
        EXPECT_EQ(services[i]->generation->load(), 0u) << i;
    }

    // The first transport's subscription starts the watching.
    auto listening = services[0]->published.subscribe();
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (services[0]->generation->load() == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
    }
    const PublishedClipboard first = listening.borrow();
    EXPECT_EQ(first->generation, 1u);
    ASSERT_TRUE(first->outgoing);
    EXPECT_EQ(first->outgoing->offer.value.index(), 0u);  // the text copied before
}

}  // namespace
}  // namespace quorvane::clipboard
