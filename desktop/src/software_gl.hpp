// Whether the web view composites on a software rasterizer, where compositing costs far more than it saves.
#pragma once

#include <optional>
#include <string_view>

namespace pellora::desktop {

// Whether a GL renderer's name is one of Mesa's software rasterizers (llvmpipe, softpipe, swrast).
bool is_software_renderer(std::string_view renderer);

// Whether the web view should draw without compositing: only when the renderer is known and is a
// software one (with a real GPU, or when it cannot be told, the engine keeps its own choice).
inline bool compositing_off_for(const std::optional<std::string_view>& renderer) {
    return renderer && is_software_renderer(*renderer);
}

}  // namespace pellora::desktop
