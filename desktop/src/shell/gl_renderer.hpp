// The GL renderer this machine gives an EGL context.
#pragma once

#include <optional>
#include <string>

namespace pellora::desktop {

// Found once per process: on a surfaceless display first (where the web engine draws its own buffers),
// else on the default one. Nothing when no context can be made.
std::optional<std::string> gl_renderer();

}  // namespace pellora::desktop
