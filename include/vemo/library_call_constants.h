// The fixed extra arguments that both wrappers pass to the texture-sharing
// library. The module makes no OpenGL call itself, so it takes the one
// texture target it supports from the library's header instead of a GL one.
#pragma once

#include "spout_c.h"

namespace vemo {

inline constexpr unsigned int kTextureTarget2D = SPOUT_GL_TEXTURE_2D;
inline constexpr bool kInvertFrame = false;
inline constexpr unsigned int kHostFramebuffer = 0;

}  // namespace vemo
