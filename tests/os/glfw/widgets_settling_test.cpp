#include <gtest/gtest.h>
#include <imgui.h>

#include "os/glfw/window_imgui_ui.h"

namespace quorvane::os {
namespace {

// ImGui without a window: frames are laid out, never drawn.
class HeadlessImGui : public ::testing::Test {
  protected:
    void SetUp() override {
        context_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(400, 300);
        unsigned char* pixels = nullptr;
        int width = 0;
        int height = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    }
    void TearDown() override { ImGui::DestroyContext(context_); }

    // One frame of a panel holding `children` boxes stacked in a scroll area; gives whether a
    // widget was still settling at its end.
    static bool frame(int children) {
        ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(400, 300));
        ImGui::Begin("panel", nullptr, ImGuiWindowFlags_NoDecoration);
        ImGui::BeginChild("scroll", ImVec2(0, 0));
        for (int i = 0; i < children; ++i) {
            ImGui::PushID(i);
            ImGui::BeginChild("card", ImVec2(300, 120), true);
            ImGui::TextUnformatted("card");
            ImGui::EndChild();
            ImGui::PopID();
        }
        ImGui::EndChild();
        ImGui::End();
        const bool settling = widgets_settling();
        ImGui::Render();
        return settling;
    }

    ImGuiContext* context_ = nullptr;
};

// Cards below the visible part of a scroll area stay hidden frame after frame; they must not
// keep the window drawing.
TEST_F(HeadlessImGui, ChildrenScrolledOutOfSightDoNotKeepTheWindowDrawing) {
    bool settling = true;
    for (int i = 0; i < 5 && settling; ++i) {
        settling = frame(12);
    }
    EXPECT_FALSE(settling);
    EXPECT_FALSE(frame(12));
}

// A pop-up is measured in the frame it appears and shown in the next: that one frame settles.
TEST_F(HeadlessImGui, APopupThatAppearsIsSettlingForItsFirstFrame) {
    EXPECT_FALSE(frame(0) && frame(0) && frame(0));
    ImGui::NewFrame();
    ImGui::OpenPopup("menu");
    ImGui::BeginPopup("menu");
    ImGui::TextUnformatted("item");
    ImGui::EndPopup();
    EXPECT_TRUE(widgets_settling());
    ImGui::Render();
}

}  // namespace
}  // namespace quorvane::os
