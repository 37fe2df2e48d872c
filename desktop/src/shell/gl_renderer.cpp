/*
 * Learns the GL renderer's name from a short-lived GLES context that needs no window. gl_renderer
 * opens a display, has renderer_of query a context on it, terminates the display and keeps the
 * answer.
 */
#include "gl_renderer.hpp"

#include <epoxy/egl.h>
#include <epoxy/gl.h>

namespace pellora::desktop {

namespace {

EGLDisplay open_display() {
    // Asked with EGL_NO_DISPLAY, this looks up client extensions, which can be read before a
    // display is open.
    if (epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_MESA_platform_surfaceless")) {
        EGLDisplay surfaceless = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (surfaceless != EGL_NO_DISPLAY && eglInitialize(surfaceless, nullptr, nullptr)) return surfaceless;
    }
    EGLDisplay display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    if (display != EGL_NO_DISPLAY && eglInitialize(display, nullptr, nullptr)) return display;
    return EGL_NO_DISPLAY;
}

// The renderer of a GLES context made current without a surface.
std::optional<std::string> renderer_of(EGLDisplay display) {
    if (!epoxy_has_egl_extension(display, "EGL_KHR_surfaceless_context") || !eglBindAPI(EGL_OPENGL_ES_API))
        return std::nullopt;
    const EGLint config_attributes[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
    // Where contexts need no config, this value goes to eglCreateContext as it is; otherwise
    // eglChooseConfig must find at least one ES2 config.
    EGLConfig config = EGL_NO_CONFIG_KHR;
    EGLint configs = 0;
    if (!epoxy_has_egl_extension(display, "EGL_KHR_no_config_context") &&
        (!eglChooseConfig(display, config_attributes, &config, 1, &configs) || configs < 1))
        return std::nullopt;
    const EGLint context_attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, context_attributes);
    if (context == EGL_NO_CONTEXT) return std::nullopt;
    std::optional<std::string> out;
    if (eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
        // The name is copied into out while the context is current, because the GL implementation
        // owns the returned string.
        if (const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER))) out = name;
        eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
    eglDestroyContext(display, context);
    return out;
}

}  // namespace

std::optional<std::string> gl_renderer() {
    // The static runs the probe on the first call only, with concurrent callers waiting for it. A
    // failed probe is kept too and not tried again.
    static const std::optional<std::string> renderer = [] {
        EGLDisplay display = open_display();
        if (display == EGL_NO_DISPLAY) return std::optional<std::string>();
        auto out = renderer_of(display);
        eglTerminate(display);
        return out;
    }();
    return renderer;
}

}  // namespace pellora::desktop
