#include "gl/capabilities.h"

#include <epoxy/gl.h>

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

}  // namespace

std::optional<Capabilities> current_capabilities() {
    const void* context = current_context();
    if (!context) return std::nullopt;
    // Asked every time, not cached: a context made at the address of a
    // destroyed one may be OpenGL ES, where the readback entry point does not
    // exist and calling it would abort the process.
    if (!epoxy_is_desktop_gl()) return std::nullopt;
    const int version = epoxy_gl_version();
    if (cached.context != context || cached.version != version) {
        cached = {context, version, query_capabilities(version)};
    }
    return cached.capabilities;
}

}  // namespace spout::gl
