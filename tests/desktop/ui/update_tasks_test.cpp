// The update tasks over the shared state, with the catalogue, the download and the process
// steps replaced by scripted ones.
#include "desktop/ui/update_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "common/runtime/runtime.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quorvane::ui {
namespace {

using FindResult = Result<std::optional<ReleaseInfo>>;

// The file name follows from the version, so "0.2.45" gives "quorvane-0.2.45". The size of 10
// matches the last progress call of the scripted download.
ReleaseInfo release(std::string version, std::string title = "Новая сборка") {
    ReleaseInfo info;
    info.version = std::move(version);
    info.title = std::move(title);
    info.file.file = "quorvane-" + info.version;
    info.file.size = 10;
    return info;
}

// Runs the real tasks against scripted services. A test sets found_ or download_error_ first, runs
// check or download, then looks at the shared state, the notices and the files.
class UpdateTasksTest : public ::testing::Test {
  protected:
    UpdateTasksTest() {
        // The result is read from found_ when the coroutine runs, so a test can change it between
        // checks. A coroutine lambda reaches its captures through the lambda object, so services_
        // has to outlive the call.
        services_->find_newer_release = [this]() -> asio::awaitable<FindResult> {
            co_return found_;
        };
        services_->show_tray_notice = [this](std::string title, std::string text) {
            notices_.push_back(title + " | " + text);
        };
        services_->update_dir = [this]() -> Result<std::filesystem::path> {
            return dir_.path() / "update";
        };
        // Reports 4 bytes, reads the count back from the shared state, and writes the file before
        // deciding on failure, so a failed run leaves something for the task to delete.
        services_->download_build =
            [this](const ReleaseInfo& offered, const std::filesystem::path& target,
                   const net::catalog::ProgressCallback& progress) -> Status {
            progress(4, offered.file.size);
            // std::get throws unless the state is Downloading, so a test must put that state in
            // place before it calls download.
            seen_received_ = std::get<update_state::Downloading>(*update_->lock()).received;
            std::ofstream(target) << "partial";
            if (!download_error_.empty()) {
                return fail(download_error_);
            }
            progress(10, offered.file.size);
            return {};
        };
    }

    // Blocks until the task has finished, so its effects are visible on return. ASSERT_TRUE in a
    // helper leaves only the helper; the calling test carries on after a failure.
    void check(bool manual) {
        auto done = runtime_.block_on(
            check_for_update(update_, repaint_, config_, announced_, manual, services_));
        ASSERT_TRUE(done);
    }

    void download(const ReleaseInfo& offered) {
        auto done = runtime_.block_on(download_update_task(offered, update_, repaint_, services_));
        ASSERT_TRUE(done);
    }

    // Returns a copy, so callers inspect it without holding the lock.
    UpdateState state() { return *update_->lock(); }

    quorvane::test::TempDir dir_;
    Runtime runtime_{RuntimeFlavor::MultiThread};
    std::shared_ptr<UpdateServices> services_ = std::make_shared<UpdateServices>();
    SharedUpdateState update_ = std::make_shared<Guarded<UpdateState>>(update_state::Idle{});
    std::atomic<int> repaints_{0};
    RepaintNotifier repaint_{[this] { ++repaints_; }};
    SharedConfigHandle config_ = std::make_shared<config::SharedConfig>();
    AnnouncedVersion announced_ = std::make_shared<Guarded<std::string>>();
    // Starts as a success that holds no release, which means nothing newer was found.
    FindResult found_ = std::optional<ReleaseInfo>{};
    std::vector<std::string> notices_;
    std::string download_error_;
    uint64_t seen_received_ = 0;
};

TEST_F(UpdateTasksTest, AVersionIsAnnouncedOncePerRunAndNeverWhenDismissed) {
    found_ = std::optional<ReleaseInfo>(release("0.2.45"));
    check(false);
    // The same version found a second time must add no notice, because announced_ is carried from
    // one check to the next.
    check(false);
    EXPECT_EQ(notices_,
              std::vector<std::string>{
                  "Вышла версия 0.2.45 | Новая сборка. Откройте Quorvane и нажмите «Обновить»."});
    // The copy needs a name because get_if returns a pointer into it; a pointer into the temporary
    // from state() would dangle.
    const UpdateState state_copy = state();
    const auto* available = std::get_if<update_state::Available>(&state_copy);
    ASSERT_NE(available, nullptr);
    EXPECT_FALSE(available->manual);

    config_->lock()->update_dismissed = "0.2.46";
    found_ = std::optional<ReleaseInfo>(release("0.2.46", ""));
    check(true);  // a manual check shows the dismissed version again, without a notice
    EXPECT_EQ(notices_.size(), 1u);
    EXPECT_TRUE(std::get<update_state::Available>(state()).manual);

    // This version is neither announced nor dismissed, so an automatic check gives a notice again.
    // The empty title leaves the notice with only the instruction.
    found_ = std::optional<ReleaseInfo>(release("0.2.47", ""));
    check(false);
    EXPECT_EQ(notices_.back(), "Вышла версия 0.2.47 | Откройте Quorvane и нажмите «Обновить».");
    EXPECT_GT(repaints_.load(), 0);
}

TEST_F(UpdateTasksTest, NothingNewerOrAFailureShowsOnlyForAManualCheck) {
    auto* log = quorvane::test::log_capture();
    ASSERT_NE(log, nullptr);
    log->take();
    check(false);
    EXPECT_TRUE(std::holds_alternative<update_state::Idle>(state()));
    check(true);
    EXPECT_TRUE(std::holds_alternative<update_state::UpToDate>(state()));

    // The context goes in front of the cause, giving "каталог недоступен: connection refused" in
    // both the log and the panel.
    found_ = fail(Error("connection refused").context("каталог недоступен"));
    check(false);
    // The manual check above left UpToDate, so Idle here shows that a failed automatic check
    // clears the old result and leaves its error to the log.
    EXPECT_TRUE(std::holds_alternative<update_state::Idle>(state()));
    bool logged = false;
    for (const auto& record : log->take()) {
        logged |= record.target == "quorvane::ui::update_panel" &&
                  record.message == "проверка обновлений: каталог недоступен: connection refused";
    }
    EXPECT_TRUE(logged);
    check(true);
    const auto failed = std::get<update_state::Failed>(state());
    EXPECT_EQ(failed.text, "каталог недоступен: connection refused");
    // No release was found, so there is none to offer again; UpdateBox below expects such a
    // failure to stay out of the box.
    EXPECT_FALSE(failed.release);
}

TEST_F(UpdateTasksTest, ACheckChangesNothingWhileADownloadRunsOrWaits) {
    found_ = std::optional<ReleaseInfo>(release("0.2.45"));
    // The catalogue offers 0.2.45, newer than the 0.2.44 in these states, so a check that did not
    // hold back would replace them with Available and give a notice.
    const UpdateState waiting[] = {update_state::Downloading{release("0.2.44"), 3},
                                   update_state::Ready{release("0.2.44"), "/x"}};
    for (const auto& value : waiting) {
        *update_->lock() = value;
        check(true);
        // Compares only which alternative is held, not the release or the byte count inside it.
        EXPECT_EQ(state().index(), value.index());
    }
    EXPECT_TRUE(notices_.empty());
}

TEST_F(UpdateTasksTest, TheDownloadCountsBytesAndEndsReadyOrFailedWithTheRelease) {
    const ReleaseInfo offered = release("0.2.45");
    *update_->lock() = update_state::Downloading{offered, 0};
    download(offered);
    // 4 is what the download saw in the shared state after its first progress call, so the count
    // moves during the download and not just at its end.
    EXPECT_EQ(seen_received_, 4u);
    const auto ready = std::get<update_state::Ready>(state());
    // The target is the update folder joined with the release's own file name.
    EXPECT_EQ(ready.path, dir_.path() / "update" / "quorvane-0.2.45");
    EXPECT_EQ(ready.release.version, "0.2.45");

    // The second run has the same offer and therefore the same target, which is why ready.path can
    // be used below to check the deletion.
    download_error_ = "размер не совпал";
    *update_->lock() = update_state::Downloading{offered, 0};
    download(offered);
    const auto failed = std::get<update_state::Failed>(state());
    EXPECT_EQ(failed.text, "размер не совпал");
    ASSERT_TRUE(failed.release);
    EXPECT_EQ(failed.release->version, "0.2.45");
    EXPECT_FALSE(std::filesystem::exists(ready.path));  // the target is deleted
}

TEST(UpdateBox, ShowsAnOfferUnlessDismissedAndEveryDownloadState) {
    const ReleaseInfo offered = release("0.2.45");
    // A dismissal hides only an Available state from an automatic check, and only for exactly that
    // version. Failed is shown just when it carries a release.
    const struct {
        UpdateState state;
        std::string_view dismissed;
        bool shown;
    } cases[] = {
        {update_state::Available{offered, false}, "", true},
        {update_state::Available{offered, false}, "0.2.45", false},
        {update_state::Available{offered, true}, "0.2.45", true},  // a manual check shows it
        {update_state::Available{offered, false}, "0.2.44", true},
        {update_state::Downloading{offered, 1}, "0.2.45", true},
        {update_state::Ready{offered, "/x"}, "", true},
        {update_state::Failed{"нет сети", offered}, "", true},
        {update_state::Failed{"нет сети", std::nullopt}, "", false},
        {update_state::Checking{true}, "", false},
        {update_state::UpToDate{}, "", false},
        {update_state::Idle{}, "", false},
    };
    for (const auto& test_case : cases) {
        EXPECT_EQ(update_box_release(test_case.state, test_case.dismissed).has_value(),
                  test_case.shown)
            << "state " << test_case.state.index() << ", dismissed " << test_case.dismissed;
    }
}

TEST(UpdateBox, NotesAreListedLineByLine) {
    // Notes that are empty or only blank give the placeholder. Otherwise a carriage return is
    // dropped, a trailing newline adds no line, and a blank line in the middle is kept.
    const std::pair<std::string_view, std::vector<std::string>> cases[] = {
        {"  \n \n", {"Подробностей нет"}},
        {"", {"Подробностей нет"}},
        {"Быстрее\r\nТише\n", {"Быстрее", "Тише"}},
        {"Один\n\nДва", {"Один", "", "Два"}},
    };
    for (const auto& [notes, lines] : cases) {
        EXPECT_EQ(release_note_lines(notes), lines) << notes;
    }
}

TEST(UpdateRestart, TheOldWaitPidPairIsReplacedNotRepeated) {
    // The program name is dropped, since only the arguments are wanted, and the old pid 1234 goes
    // together with its flag. The new pair comes last, after the arguments that are kept.
    EXPECT_EQ(restart_arguments({"/opt/quorvane/quorvane", "--tray", "--wait-pid", "1234"}, 77),
              (std::vector<std::string>{"--tray", "--wait-pid", "77"}));
    EXPECT_EQ(restart_arguments({"quorvane"}, 5), (std::vector<std::string>{"--wait-pid", "5"}));
}

// Replaces each step of the restart with one that records its call or fails on request, so no
// program file is touched, no process is started and the test itself does not exit.
class UpdateRestartTest : public ::testing::Test {
  protected:
    UpdateRestartTest() {
        services_->check_signed_release =
            [this](const ReleaseInfo&, const std::filesystem::path&,
                   net::release::AbandonFlag abandoned) -> Result<std::vector<uint8_t>> {
            if (hold_check_) {
                // As a release host that answers a byte at a time: until the task lets go.
                const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (!abandoned->load() && std::chrono::steady_clock::now() < limit) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                check_ended_ = abandoned->load();
                return fail("проверка списка версий прервана", ErrorKind::Cancelled);
            }
            if (!signature_ok_) {
                return fail(
                    "Список версий на сервере подписан не ключом Quorvane — такое "
                    "обновление не ставим");
            }
            // Recognisable bytes, so a test can tell that what gets installed is what the check
            // returned.
            return std::vector<uint8_t>{1, 2, 3};
        };
        services_->running_program = [] {
            return Result<std::filesystem::path>("/opt/q/quorvane");
        };
        services_->install_update = [this](const std::filesystem::path&,
                                           std::span<const uint8_t> bytes) -> Status {
            installed_.assign(bytes.begin(), bytes.end());
            return {};
        };
        services_->own_arguments = [] {
            return Result<std::vector<std::string>>(
                std::vector<std::string>{"quorvane", "--tray", "--wait-pid", "1234"});
        };
        services_->own_pid = [] { return 4321u; };
        services_->start_process = [this](const std::string& program,
                                          const std::vector<std::string>& argv) -> Status {
            started_ = argv;
            // The program goes in front of argv, which has its own program name first, so a
            // successful start records the path twice.
            started_.insert(started_.begin(), program);
            return start_ok_ ? Status{} : fail("нет такого файла или папки (код 2)");
        };
        services_->remove_tray_icon = [this] { tray_removed_ = true; };
        // Only records the code and returns, so the task runs on past this call to its end.
        services_->exit_process = [this](int code) { exit_code_ = code; };
    }

    void restart() {
        auto done = runtime_.block_on(restart_into_update(
            release("0.2.45"), "/cache/update/q", update_, [] {}, services_));
        ASSERT_TRUE(done);
    }

    Runtime runtime_{RuntimeFlavor::MultiThread};
    std::shared_ptr<UpdateServices> services_ = std::make_shared<UpdateServices>();
    bool hold_check_ = false;
    // Atomic because the check may write it from a thread of the runtime while the test reads it
    // from its own.
    std::atomic<bool> check_ended_ = false;
    SharedUpdateState update_ = std::make_shared<Guarded<UpdateState>>(update_state::Idle{});
    bool signature_ok_ = true;
    bool start_ok_ = true;
    std::vector<uint8_t> installed_;
    std::vector<std::string> started_;
    bool tray_removed_ = false;
    // Empty means the exit was never asked for, which a plain 0 could not be told apart from.
    std::optional<int> exit_code_;
};

TEST_F(UpdateRestartTest, InstallsStartsTheNewBuildAndEnds) {
    restart();
    EXPECT_EQ(installed_, (std::vector<uint8_t>{1, 2, 3}));
    // The old --wait-pid 1234 from own_arguments has become 4321, the pid of the process now
    // ending, while --tray is passed on.
    EXPECT_EQ(started_, (std::vector<std::string>{"/opt/q/quorvane", "/opt/q/quorvane", "--tray",
                                                  "--wait-pid", "4321"}));
    EXPECT_TRUE(tray_removed_);
    EXPECT_EQ(exit_code_, 0);
}

TEST_F(UpdateRestartTest, AFailureLeavesTheProgramRunningWithTheErrorAndTheRelease) {
    signature_ok_ = false;
    restart();
    // A failed signature check stops the task before the install step.
    EXPECT_TRUE(installed_.empty());
    EXPECT_FALSE(exit_code_);
    auto failed = std::get<update_state::Failed>(*update_->lock());
    EXPECT_EQ(failed.text,
              "Список версий на сервере подписан не ключом Quorvane — такое обновление не ставим");
    EXPECT_EQ(failed.release->version, "0.2.45");

    // Now the check and the install succeed and only the start fails. The tray icon must still be
    // there, so it may be removed only after the new process has started.
    signature_ok_ = true;
    start_ok_ = false;
    restart();
    EXPECT_FALSE(exit_code_);
    EXPECT_FALSE(tray_removed_);
    failed = std::get<update_state::Failed>(*update_->lock());
    EXPECT_EQ(failed.text, "не удалось запустить новую версию: нет такого файла или папки (код 2)");
}

// The window closing while the check waits on the release host: the task is cancelled, the
// check it leaves behind ends, nothing is installed and the state is left as it was.
TEST_F(UpdateRestartTest, ACancelledRestartAbandonsTheCheckAndReplacesNothing) {
    hold_check_ = true;
    *update_->lock() = update_state::Verifying{release("0.2.45"), "/cache/update/q"};
    {
        // A runtime of its own lets the test shut it down while the task is still waiting, as
        // block_on could not.
        Runtime runtime{RuntimeFlavor::MultiThread};
        runtime
            .spawn(restart_into_update(
                release("0.2.45"), "/cache/update/q", update_, [] {}, services_))
            .detach();
        // Gives the task time to reach the held check before it is cancelled.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The 60 s allowed here exceed the 20 s limit of the held check, so the check can end
        // either way before check_ended_ is read.
        runtime.shutdown(std::chrono::seconds(60));
    }
    EXPECT_TRUE(check_ended_);  // let go by the task, not by running out
    EXPECT_TRUE(installed_.empty());
    EXPECT_FALSE(exit_code_);
    // Cancelling is not a failure: Verifying stays, with no Failed state written over it.
    EXPECT_TRUE(std::holds_alternative<update_state::Verifying>(*update_->lock()));
}

}  // namespace
}  // namespace quorvane::ui
