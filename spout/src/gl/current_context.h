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

// Asking costs three EGL calls, each a system call (libglvnd checks for a
// fork with getpid every time), and one send or receive asked several times
// over: a few microseconds a frame. Within one call of the library the answer
// cannot change, since the library never makes a context current and the
// application's code does not run on the thread meanwhile. An entry point
// holds one of these for its duration; every current_context() inside it
// after the first answers from memory. Scopes nest; the memory is the
// calling thread's and is forgotten when the outermost scope ends.
class ContextCallScope {
public:
    ContextCallScope();
    ~ContextCallScope();
    ContextCallScope(const ContextCallScope&) = delete;
    ContextCallScope& operator=(const ContextCallScope&) = delete;
};

}  // namespace spout::gl
