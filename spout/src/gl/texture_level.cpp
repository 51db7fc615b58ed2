#include "gl/texture_level.h"

#include <epoxy/gl.h>

namespace spout::gl {

std::optional<TextureLevel> bind_texture_2d_level0(unsigned int texture,
                                                   const Capabilities& capabilities,
                                                   StateGuard& guard) {
    if (texture == 0 || !glIsTexture(texture)) return std::nullopt;
    if (capabilities.direct_state_access) {
        GLint target = 0;
        glGetTextureParameteriv(texture, GL_TEXTURE_TARGET, &target);
        if (target != GL_TEXTURE_2D) return std::nullopt;
    }
    if (!guard.bind_texture_2d(texture)) {
        glGetError();  // ours, from binding a texture of another target
        return std::nullopt;
    }
    TextureLevel level;
    GLint internal_format = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &level.width);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &level.height);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &internal_format);
    level.internal_format = static_cast<unsigned int>(internal_format);
    return level;
}

}  // namespace spout::gl
