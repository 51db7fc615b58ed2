// cpp_sender: a C++ application that shares an animated OpenGL texture.
//
//   cpp_sender NAME [FRAMES [WIDTH HEIGHT]]
//
// Publishes FRAMES frames (0, the default: until SIGINT or SIGTERM) of a
// WIDTH x HEIGHT RGBA8 texture (default 640 x 360) under NAME, about 60 per
// second. Any receiver of the same user can pick it up: another C++
// program, or a Python program through vemo.
// libOpenGL exports every core entry point, so no loader is needed.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "Spout.h"
#include "headless_gl_context.h"
#include "test_pattern.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;
void request_stop(int) { stop_requested = 1; }

struct Options {
    const char* name = nullptr;
    unsigned long frames = 0;
    unsigned width = 640;
    unsigned height = 360;
};

bool parse_count(const char* text, unsigned long max, unsigned long& out) {
    char* end = nullptr;
    out = std::strtoul(text, &end, 10);
    return end != text && *end == '\0' && out <= max;
}

bool parse_options(int argc, char** argv, Options& options) {
    if (argc != 2 && argc != 3 && argc != 5) return false;
    options.name = argv[1];
    unsigned long width = options.width, height = options.height;
    if (argc >= 3 && !parse_count(argv[2], 1UL << 31, options.frames)) return false;
    if (argc == 5 && (!parse_count(argv[3], 16384, width) || !parse_count(argv[4], 16384, height)))
        return false;
    if (width == 0 || height == 0) return false;
    options.width = static_cast<unsigned>(width);
    options.height = static_cast<unsigned>(height);
    return true;
}

// A texture with immutable RGBA8 storage: the library reads its level 0,
// which must be exactly the size announced to SendTexture.
GLuint make_texture(unsigned width, unsigned height) {
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, static_cast<GLsizei>(width), static_cast<GLsizei>(height));
    return texture;
}

void upload_frame(GLuint texture, unsigned width, unsigned height, unsigned frame) {
    const auto pixels = make_test_pattern(width, height, frame);
    glBindTexture(GL_TEXTURE_2D, texture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);  // rows are tightly packed
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height),
                    GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse_options(argc, argv, options)) {
        std::fprintf(stderr, "usage: %s NAME [FRAMES [WIDTH HEIGHT]]  (FRAMES 0: until killed)\n", argv[0]);
        return 2;
    }
    std::signal(SIGINT, request_stop);
    std::signal(SIGTERM, request_stop);

    try {
        HeadlessGlContext context;
        const GLuint texture = make_texture(options.width, options.height);

        Spout sender;
        sender.SetSenderName(options.name);

        using clock = std::chrono::steady_clock;
        constexpr auto frame_interval = std::chrono::microseconds(16667);
        auto next_frame = clock::now();
        for (unsigned long frame = 1; !stop_requested && (options.frames == 0 || frame <= options.frames); ++frame) {
            upload_frame(texture, options.width, options.height, static_cast<unsigned>(frame));
            // The library reads the texture back in the current context;
            // host_fbo 0 because this program draws into no framebuffer.
            if (!sender.SendTexture(texture, GL_TEXTURE_2D, options.width, options.height, false, 0)) {
                std::fprintf(stderr, "cpp_sender: SendTexture refused frame %lu of \"%s\"\n", frame, options.name);
                return 1;
            }
            if (frame == 1) {
                std::printf("publishing \"%s\" %ux%u\n", options.name, options.width, options.height);
                std::fflush(stdout);
            }
            next_frame += frame_interval;
            std::this_thread::sleep_until(next_frame);
        }
        sender.ReleaseSender();
        glDeleteTextures(1, &texture);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "cpp_sender: %s\n", error.what());
        return 1;
    }
    return 0;
}
