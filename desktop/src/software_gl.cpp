/*
 * Lower-cases the ASCII letters of a GL renderer string and searches it for software rasterizer
 * names, so "Mesa LLVMpipe" matches whatever surrounds the name.
 */
#include "software_gl.hpp"

#include <string>

namespace pellora::desktop {

bool is_software_renderer(std::string_view renderer) {
    std::string lower(renderer);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (std::string_view name : {"llvmpipe", "softpipe", "swrast", "software rasterizer"})
        if (lower.find(name) != std::string::npos) return true;
    return false;
}

}  // namespace pellora::desktop
