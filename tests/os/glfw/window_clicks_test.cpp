// The window shell on a private Xvfb display, with two buttons that count their clicks, a
// text field that notes its text when Enter comes and a scrolled list of buttons. The test may hold
// the GUI thread inside a frame, so that everything it sends meanwhile arrives before the next
// frame, as on a machine too busy to draw in time.
#include <gtest/gtest.h>
#include <imgui.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "os/gui_window.h"
#include "support/scoped_env.h"
#include "support/x11/x_user_input.h"
#include "support/x11/x_window_shot.h"
#include "support/xvfb.h"

namespace quorvane::os {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTitle = "Quorvane clicks";
constexpr auto kPatience = 60s;
// The buttons, in window pixels.
const ImVec2 kButtonSize{120, 60};
const ImVec2 kA{20, 20};
const ImVec2 kB{200, 20};
const ImVec2 kField{20, 120};
// The list: a child region of rows that count their clicks, taller together than the region.
const ImVec2 kList{20, 170};
const ImVec2 kListSize{300, 200};
constexpr float kRowHeight = 40;
constexpr int kRows = 20;
constexpr uint8_t kBackSpace = 22;

struct Counts {
    int a = 0;
    int b = 0;
    bool operator==(const Counts&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const Counts& counts) {
        return out << "A " << counts.a << ", B " << counts.b;
    }
};

class WindowClicks : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!xvfb_.ok()) {
            GTEST_SKIP() << "Xvfb is not available";
        }
        display_.emplace("DISPLAY", xvfb_.display());
        gui_ = std::thread([this] { run(); });
        shot_ = std::make_unique<test::XWindowShot>(xvfb_.display());
        input_ = test::XUserInput::open(xvfb_.display());
        ASSERT_TRUE(input_);
        ASSERT_TRUE(shot_->wait_for_window(kTitle, 60'000));
        ASSERT_TRUE(wait([&] { return frames_ > 0; }));
    }

    void TearDown() override {
        {
            std::lock_guard lock(mutex_);
            hold_ = false;
            // The window is closed from its own thread, in the next frame.
            closing_ = true;
            if (context_) {
                context_->request_repaint();
            }
        }
        changed_.notify_all();
        if (gui_.joinable()) {
            gui_.join();
        }
    }

    // Waits until the GUI thread is inside a frame that stays open until `release_frame`.
    bool hold_frame() {
        std::unique_lock lock(mutex_);
        hold_ = true;
        inside_ = false;
        context_->request_repaint();
        return changed_.wait_for(lock, kPatience, [&] { return inside_; });
    }

    void release_frame() {
        {
            std::lock_guard lock(mutex_);
            hold_ = false;
        }
        changed_.notify_all();
    }

    // Presses and releases at a point of the window, as a hand does.
    void click_at(ImVec2 point) {
        auto [x, y] = shot_->to_root(static_cast<int16_t>(point.x), static_cast<int16_t>(point.y));
        input_->click(static_cast<int16_t>(x), static_cast<int16_t>(y));
    }

    // Waits until the server has handled everything sent so far.
    void sync() { input_->sync(); }

    test::XUserInput& keyboard() { return *input_; }

    // The field's text when Enter came, once it came (empty after the patience).
    std::string text_at_enter() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, kPatience, [&] { return entered_.has_value(); });
        return entered_.value_or("");
    }

    // Waits until the text field has the keyboard.
    bool wait_for_field() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return field_active_; });
    }

    void move_to(ImVec2 point) {
        auto [x, y] = shot_->to_root(static_cast<int16_t>(point.x), static_cast<int16_t>(point.y));
        input_->move(static_cast<int16_t>(x), static_cast<int16_t>(y));
    }

    // The counts once they equal `expected`, or after the patience has run out.
    Counts counts_reaching(Counts expected) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, kPatience, [&] { return counts_ == expected; });
        return counts_;
    }

    // The clicks on each row of the list and how far it is scrolled, once `done` holds for
    // them or the patience has run out.
    std::pair<std::array<int, kRows>, float> list_once(
        const std::function<bool(const std::array<int, kRows>&, float)>& done) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, kPatience, [&] { return done(row_clicks_, scrolled_); });
        return {row_clicks_, scrolled_};
    }

    void wheel_down(int notches) {
        for (int i = 0; i < notches; ++i) {
            input_->button(5, true);
            input_->button(5, false);
        }
    }

    template <class Done>
    bool wait(Done done) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, done);
    }

  private:
    class App final : public GuiApp {
      public:
        explicit App(WindowClicks& test) : test_(test) {}
        void update(GuiContext& context) override { test_.frame(context); }

      private:
        WindowClicks& test_;
    };

    void run() {
        GuiWindowOptions options;
        options.title = kTitle;
        options.size = {400, 400};
        auto status = run_gui_window(
            options,
            [this](std::shared_ptr<GuiContext> context) -> Result<std::unique_ptr<GuiApp>> {
                std::lock_guard lock(mutex_);
                context_ = std::move(context);
                return std::make_unique<App>(*this);
            });
        EXPECT_TRUE(status) << (status ? "" : status.error().full());
    }

    void frame(GuiContext& context) {
        {
            std::unique_lock lock(mutex_);
            inside_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return !hold_; });
            if (closing_) {
                context.close_window();
            }
        }
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("clicks", nullptr, ImGuiWindowFlags_NoDecoration);
        ImGui::SetCursorPos(kA);
        const bool a = ImGui::Button("A", kButtonSize);
        ImGui::SetCursorPos(kB);
        const bool b = ImGui::Button("B", kButtonSize);
        ImGui::SetCursorPos(kField);
        ImGui::SetNextItemWidth(300);
        ImGui::InputText("##field", field_.data(), field_.size());
        const bool active = ImGui::IsItemActive();
        ImGui::SetCursorPos(kList);
        ImGui::BeginChild("list", kListSize);
        std::array<bool, kRows> rows{};
        for (int row = 0; row < kRows; ++row) {
            ImGui::PushID(row);
            rows[static_cast<size_t>(row)] =
                ImGui::Button("row", ImVec2(kListSize.x - 40, kRowHeight - 4));
            ImGui::PopID();
        }
        const float scrolled = ImGui::GetScrollY();
        ImGui::EndChild();
        ImGui::End();
        {
            std::lock_guard lock(mutex_);
            field_active_ = active;
            if (context.key_presses(GuiKey::Enter) > 0) {
                entered_ = std::string(field_.data());
            }
            counts_.a += a ? 1 : 0;
            counts_.b += b ? 1 : 0;
            for (size_t row = 0; row < rows.size(); ++row) {
                row_clicks_[row] += rows[row] ? 1 : 0;
            }
            scrolled_ = scrolled;
            ++frames_;
        }
        changed_.notify_all();
    }

    test::Xvfb xvfb_{640, 480};
    std::optional<test::ScopedEnv> display_;
    std::unique_ptr<test::XWindowShot> shot_;
    std::unique_ptr<test::XUserInput> input_;
    std::thread gui_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::shared_ptr<GuiContext> context_;
    bool hold_ = false;
    bool closing_ = false;
    bool inside_ = false;
    int frames_ = 0;
    Counts counts_;
    std::array<int, kRows> row_clicks_{};
    float scrolled_ = 0;
    std::array<char, 64> field_{};  // GUI thread only
    bool field_active_ = false;
    std::optional<std::string> entered_;
};

// Everything a hand does here comes between two frames: every click counts, on the button it
// was pressed on.
TEST_F(WindowClicks, ClicksBetweenTwoFramesEachCountWhereTheyWereMade) {
    const ImVec2 a_middle{kA.x + kButtonSize.x / 2, kA.y + kButtonSize.y / 2};
    const ImVec2 b_middle{kB.x + kButtonSize.x / 2, kB.y + kButtonSize.y / 2};
    const ImVec2 outside{a_middle.x, 150};
    struct Case {
        std::string name;
        std::function<void()> hand;
        Counts added;
    };
    const std::vector<Case> cases{
        {"a double click",
         [&] {
             click_at(a_middle);
             click_at(a_middle);
         },
         {2, 0}},
        {"a click, then away",
         [&] {
             click_at(a_middle);
             move_to(b_middle);
         },
         {1, 0}},
        {"one button, then the other",
         [&] {
             click_at(a_middle);
             click_at(b_middle);
         },
         {1, 1}},
    };
    Counts expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        move_to(outside);
        ASSERT_TRUE(hold_frame());
        c.hand();
        sync();
        release_frame();
        expected.a += c.added.a;
        expected.b += c.added.b;
        EXPECT_EQ(counts_reaching(expected), expected);
    }
}

// A click on a row and a turn of the wheel right after it, both before the next frame: the
// click counts on the row it was made on, then the list scrolls.
TEST_F(WindowClicks, AClickBeforeTheWheelCountsWhereItWasMade) {
    const ImVec2 first_row{kList.x + 60, kList.y + kRowHeight / 2};
    move_to(first_row);
    sync();
    ASSERT_TRUE(hold_frame());
    click_at(first_row);
    wheel_down(3);
    sync();
    release_frame();
    const auto [clicks, scrolled] = list_once(
        [](const std::array<int, kRows>& rows, float y) { return rows[0] == 1 && y > 0; });
    EXPECT_EQ(clicks[0], 1);
    EXPECT_EQ(std::accumulate(clicks.begin(), clicks.end(), 0), 1);
    EXPECT_GT(scrolled, 0);
}

// Keys tapped between two frames all count, and in their order with the text typed around them.
TEST_F(WindowClicks, TypingBetweenTwoFramesKeepsEveryKeyInItsPlace) {
    click_at(ImVec2(kField.x + 100, kField.y + 10));
    ASSERT_TRUE(wait_for_field());
    ASSERT_TRUE(hold_frame());
    for (uint8_t code : {test::XUserInput::code_of('a'), test::XUserInput::code_of('b'), kBackSpace,
                         test::XUserInput::code_of('c'), test::keycode::kReturn}) {
        keyboard().tap(code);
    }
    sync();
    release_frame();
    EXPECT_EQ(text_at_enter(), "ac");
}

}  // namespace
}  // namespace quorvane::os
