#include "os/glfw/window_gui_fonts.h"

#include <imgui.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "os/font_files.h"
#include "os/gui_window.h"

namespace quorvane::os {
namespace {

// Each font is named by its face letter and its size in points ("r14", "b25", "m22"), so that
// `gui_font` finds it again in whichever context is current.
constexpr char kRegular = 'r';
constexpr char kBold = 'b';
constexpr char kMono = 'm';
constexpr char kBoldMono = 'n';

const ImWchar* glyph_ranges() {
    static ImVector<ImWchar> ranges;
    if (ranges.empty()) {
        ImFontGlyphRangesBuilder builder;
        // Latin-1 and the Russian letters: the window's texts use nothing of the rest of the
        // Cyrillic block, and each glyph costs baking time at start.
        static const ImWchar letters[] = {0x0020, 0x00FF, 0x0400, 0x045F, 0};
        builder.AddRanges(letters);
        // Dashes, quotes, dots, bullet and ellipsis, the four arrows, the minus and
        // approximately-equal signs, the triangles of menus, the circles of status lines and
        // the check mark: the whole blocks of arrows and shapes would double every font's
        // glyphs for nothing the texts use.
        static const ImWchar extra[] = {0x2010, 0x2027, 0x2190, 0x2193, 0x2212,
                                        0x2212, 0x2248, 0x2248, 0x25B2, 0x25BF,
                                        0x25CB, 0x25CF, 0x2713, 0x2714, 0};
        builder.AddRanges(extra);
        builder.BuildRanges(&ranges);
    }
    return ranges.Data;
}

Status add_font(ImFontAtlas& atlas, const char* path, char face, float points, float scale) {
    if (!std::filesystem::exists(path)) {
        return failf("нет шрифта «{}»", path);
    }
    ImFontConfig config;
    // Baked once per pixel: several times faster to make than the default oversampling, and
    // as sharp at the sizes it is drawn at.
    config.OversampleH = 1;
    config.OversampleV = 1;
    config.PixelSnapH = true;
    std::snprintf(config.Name, sizeof(config.Name), "%c%g", face, static_cast<double>(points));
    if (atlas.AddFontFromFileTTF(path, std::round(points * scale), &config, glyph_ranges()) ==
        nullptr) {
        return failf("шрифт «{}» не загрузился", path);
    }
    return {};
}

}  // namespace

Status add_gui_fonts(ImFontAtlas& atlas, const GuiFonts& fonts, float scale) {
    atlas.Clear();
    for (float points : fonts.regular) {
        QV_TRY(add_font(atlas, kSansFontPath, kRegular, points, scale));
    }
    for (float points : fonts.strong) {
        QV_TRY(add_font(atlas, kBoldFontPath, kBold, points, scale));
    }
    for (float points : fonts.mono) {
        QV_TRY(add_font(atlas, kMonoFontPath, kMono, points, scale));
    }
    for (float points : fonts.strong_mono) {
        QV_TRY(add_font(atlas, kBoldMonoFontPath, kBoldMono, points, scale));
    }
    // Built now: layouts may measure text before the first frame.
    if (!atlas.Build()) {
        return failf("шрифт «{}» не загрузился", kSansFontPath);
    }
    return {};
}

namespace {

ImFont* nearest_font(char face, float points) {
    ImFont* best = nullptr;
    float best_distance = std::numeric_limits<float>::max();
    for (ImFont* font : ImGui::GetIO().Fonts->Fonts) {
        if (font->ConfigData == nullptr || font->ConfigData->Name[0] != face) {
            continue;
        }
        float distance = std::fabs(std::strtof(font->ConfigData->Name + 1, nullptr) - points);
        if (distance < best_distance) {
            best_distance = distance;
            best = font;
        }
    }
    return best;
}

}  // namespace

ImFont* gui_font(float points, bool strong, bool mono) {
    const char plain = mono ? kMono : kRegular;
    ImFont* font = nearest_font(strong ? (mono ? kBoldMono : kBold) : plain, points);
    if (font == nullptr && strong) {
        font = nearest_font(plain, points);
    }
    return font != nullptr ? font : ImGui::GetFont();
}

}  // namespace quorvane::os
