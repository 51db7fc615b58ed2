// Which OpenGL context, if any, is current on the calling thread.
//
// libepoxy aborts the process when a GL function is called without a current
// context, so every entry point of the library asks this first. The answer
// comes from EGL and GLX, but only from those of them the process has loaded
// already: asking never loads a windowing library.
#pragma once

namespace spout::gl {

// Identity of the context current on this thread (EGL first, then GLX);
// null when none is. Only compared for equality, never dereferenced.
const void* current_context();

}  // namespace spout::gl
