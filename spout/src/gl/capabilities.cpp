#include "gl/capabilities.h"

#include <epoxy/gl.h>

#include <string_view>

#include "gl/current_context.h"

namespace spout::gl {
namespace {

// Scanning the extension list takes hundreds of calls in a core context, so
// the answer is kept per thread for the context it was asked of. The version
// is part of the key because a new context can reuse a destroyed one's
// address.
struct CachedCapabilities {
    const void* context = nullptr;
    int version = 0;
    Capabilities capabilities;
};
thread_local CachedCapabilities cached;

Capabilities query_capabilities(int version) {
    Capabilities capabilities;
    // Profiles exist from 3.2; before that every context is compatibility.
    GLint profile = 0;
    if (version >= 32) glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
    const bool core = (profile & GL_CONTEXT_CORE_PROFILE_BIT) != 0;
    capabilities.direct_state_access = core && (version >= 45 || epoxy_has_gl_extension("GL_ARB_direct_state_access"));
    capabilities.pack_invert = epoxy_has_gl_extension("GL_MESA_pack_invert");
    return capabilities;
}

// The version of a desktop OpenGL context as libepoxy counts it (45 for
// 4.5), from the one string both desktop OpenGL and OpenGL ES have: "4.5
// (Compatibility Profile) Mesa ..." or "OpenGL ES 3.2 Mesa ...". Zero for
// OpenGL ES or a string that is neither. One query: libepoxy's own
// (epoxy_is_desktop_gl, then epoxy_gl_version) ask EGL about the context
// as well, which took most of a receive's own time.
int desktop_gl_version() {
    const auto* text = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    if (!text) return 0;
    const std::string_view version(text);
    if (version.starts_with("OpenGL ES")) return 0;
    const auto digit = [&](std::size_t at) { return at < version.size() && version[at] >= '0' && version[at] <= '9'; };
    if (!digit(0) || version.size() < 3 || version[1] != '.' || !digit(2)) return 0;
    return (version[0] - '0') * 10 + (version[2] - '0');
}

}  // namespace

std::optional<Capabilities> current_capabilities() {
    const void* context = current_context();
    if (!context) return std::nullopt;
    // Asked every time, not cached: a context made at the address of a
    // destroyed one may be OpenGL ES, where the readback entry point does not
    // exist and calling it would abort the process.
    const int version = desktop_gl_version();
    if (version == 0) return std::nullopt;
    if (cached.context != context || cached.version != version) {
        cached = {context, version, query_capabilities(version)};
    }
    return cached.capabilities;
}

}  // namespace spout::gl
