#include "gl/current_context.h"

#include <dlfcn.h>

#include <array>
#include <atomic>
#include <cstdint>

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

// An EGL context can stay current after its display was terminated (some
// toolkits release a context that way); libepoxy then finds no usable
// context and aborts on the next function it has to look up. It decides by
// asking EGL about the context, so the same question decides here.
using GetCurrentDisplay = void* (*)();
using QueryContext = std::uint32_t (*)(void* display, void* context, std::int32_t attribute, std::int32_t* value);
constexpr std::int32_t kEglContextClientType = 0x3097;

std::atomic<GetCurrentDisplay> egl_current_display{};
std::atomic<QueryContext> egl_query_context{};

template <typename Function>
Function resolve_egl(const char* symbol, std::atomic<Function>& cache) {
    Function function = cache.load(std::memory_order_acquire);
    if (function) return function;
    // Only ever asked once eglGetCurrentContext was found: libEGL is loaded
    // and stays so (resolve() keeps its handle).
    void* handle = dlopen(kContextQueries[0].library, RTLD_LAZY | RTLD_NOLOAD);
    if (!handle) return nullptr;
    function = reinterpret_cast<Function>(dlsym(handle, symbol));
    dlclose(handle);
    if (function) cache.store(function, std::memory_order_release);
    return function;
}

bool egl_context_usable(void* context) {
    const auto current_display = resolve_egl("eglGetCurrentDisplay", egl_current_display);
    const auto query = resolve_egl("eglQueryContext", egl_query_context);
    if (!current_display || !query) return true;  // nothing to ask: take EGL's word
    std::int32_t client_type = 0;
    return query(current_display(), context, kEglContextClientType, &client_type) != 0;
}

const void* ask_current_context() {
    for (std::size_t index = 0; index < kContextQueries.size(); ++index) {
        if (GetCurrentContext query = resolve(index)) {
            void* context = query();
            if (context && (index != 0 || egl_context_usable(context))) return context;
        }
    }
    return nullptr;
}

struct CallMemory {
    int depth = 0;
    bool known = false;
    const void* context = nullptr;
};
thread_local CallMemory call_memory;

}  // namespace

ContextCallScope::ContextCallScope() { ++call_memory.depth; }

ContextCallScope::~ContextCallScope() {
    if (--call_memory.depth == 0) call_memory = {};
}

const void* current_context() {
    CallMemory& memory = call_memory;
    if (memory.depth > 0 && memory.known) return memory.context;
    const void* context = ask_current_context();
    if (memory.depth > 0) {
        memory.known = true;
        memory.context = context;
    }
    return context;
}

}  // namespace spout::gl
