// The fixed extra arguments that both wrappers pass to the texture-sharing
// library. The module makes no OpenGL call itself, so it names the one
// texture target it supports by value instead of pulling in a GL header.
#pragma once

namespace vemo {

inline constexpr unsigned int kTextureTarget2D = 0x0DE1;  // GL_TEXTURE_2D
inline constexpr bool kInvertFrame = false;
inline constexpr unsigned int kHostFramebuffer = 0;

}  // namespace vemo
