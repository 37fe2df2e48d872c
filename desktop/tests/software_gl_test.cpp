// The web view draws without compositing only on a software rasterizer it can name.
#include <gtest/gtest.h>

#include "software_gl.hpp"

namespace pellora::desktop {
namespace {

TEST(SoftwareGl, OnlyANamedSoftwareRasterizerTurnsCompositingOff) {
    struct Case {
        std::optional<std::string_view> renderer;
        bool off;
    };
    const std::vector<Case> cases = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
        {"softpipe", true},
        {"Software Rasterizer", true},
        {"Mesa swrast", true},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
        {"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", false},
        {"NVIDIA GeForce RTX 3060/PCIe/SSE2", false},
        {"virgl (Intel(R) UHD Graphics 620)", false},
        {std::nullopt, false},  // no context could be made: the engine keeps its own choice
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.renderer.value_or("(none)")));
        EXPECT_EQ(compositing_off_for(c.renderer), c.off);
    }
}

}  // namespace
}  // namespace pellora::desktop
