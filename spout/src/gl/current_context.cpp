#include "gl/current_context.h"

#include <dlfcn.h>

#include <array>
#include <atomic>

namespace spout::gl {
namespace {

// eglGetCurrentContext and glXGetCurrentContext both take nothing and return
// a pointer-sized handle; only its being null matters here.
using GetCurrentContext = void* (*)();

struct ContextQuery {
    const char* library;  // soname, matched against what is loaded already
    const char* symbol;
};

// libGLX.so.0 is the GLX of libglvnd; libGL.so.1 covers GLX without it.
constexpr std::array<ContextQuery, 3> kContextQueries{{
    {"libEGL.so.1", "eglGetCurrentContext"},
    {"libGLX.so.0", "glXGetCurrentContext"},
    {"libGL.so.1", "glXGetCurrentContext"},
}};

std::array<std::atomic<GetCurrentContext>, kContextQueries.size()> resolved_queries{};

// libepoxy would resolve these by loading the library, which is exactly what
// must not happen: a process that never loaded GLX has no GLX context. So
// RTLD_NOLOAD, and the lookup goes through dlsym.
GetCurrentContext resolve(std::size_t index) {
    GetCurrentContext query = resolved_queries[index].load(std::memory_order_acquire);
    if (query) return query;
    void* handle = dlopen(kContextQueries[index].library, RTLD_LAZY | RTLD_NOLOAD);
    if (!handle) return nullptr;
    query = reinterpret_cast<GetCurrentContext>(dlsym(handle, kContextQueries[index].symbol));
    GetCurrentContext expected = nullptr;
    if (!query || !resolved_queries[index].compare_exchange_strong(expected, query)) {
        dlclose(handle);
        return query ? expected : nullptr;
    }
    // The handle stays open for the life of the process: its reference keeps
    // the library mapped under the cached pointer even if the application
    // unloads its own.
    return query;
}

}  // namespace

const void* current_context() {
    for (std::size_t index = 0; index < kContextQueries.size(); ++index) {
        if (GetCurrentContext query = resolve(index)) {
            if (const void* context = query()) return context;
        }
    }
    return nullptr;
}

}  // namespace spout::gl
