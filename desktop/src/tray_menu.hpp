// What the tray shows: its menu, its tooltip and its icon in the form the StatusNotifierItem protocol
// carries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tray_blink.hpp"

namespace pellora::desktop {

inline constexpr const char* kTrayTooltip = "Tovarine Pellora";
inline constexpr const char* kTrayShowMain = "tray-show-main";
inline constexpr const char* kTrayHideMain = "tray-hide-main";
inline constexpr const char* kTrayQuit = "tray-quit";

struct TrayMenuEntry {
    std::string id;  // empty for a separator
    std::string label;
};

// The menu in its order: show, hide, a separator, quit.
const std::vector<TrayMenuEntry>& tray_menu();

// ARGB32 pixels in network byte order (A, R, G, B per pixel), as StatusNotifierItem's pixmaps carry them.
std::vector<uint8_t> argb_network_order(const RgbaImage& image);

}  // namespace pellora::desktop
