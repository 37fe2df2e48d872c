/*
 * Supplies the tray's fixed menu, built on first use and shared by reference, and reorders icon
 * bytes for the tray protocol. An RGBA pixel 1, 2, 3, 255 leaves as 255, 1, 2, 3; trailing bytes
 * short of a pixel are dropped.
 */
#include "tray_menu.hpp"

namespace pellora::desktop {

const std::vector<TrayMenuEntry>& tray_menu() {
    static const std::vector<TrayMenuEntry> menu = {
        {kTrayShowMain, "显示/激活窗口"},
        {kTrayHideMain, "隐藏到托盘"},
        {"", ""},
        {kTrayQuit, "退出Pellora"},
    };
    return menu;
}

std::vector<uint8_t> argb_network_order(const RgbaImage& image) {
    std::vector<uint8_t> out;
    out.reserve(image.pixels.size());
    for (size_t i = 0; i + 4 <= image.pixels.size(); i += 4) {
        out.push_back(image.pixels[i + 3]);
        out.push_back(image.pixels[i]);
        out.push_back(image.pixels[i + 1]);
        out.push_back(image.pixels[i + 2]);
    }
    return out;
}

}  // namespace pellora::desktop
