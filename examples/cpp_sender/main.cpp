// cpp_sender: a C++ application that shares an animated OpenGL texture.
//
//   cpp_sender [--] NAME [FRAMES [WIDTH HEIGHT [TURN_EVERY]]]
//   cpp_sender --help
//
// Publishes FRAMES frames (0, the default: until SIGINT or SIGTERM) of a
// WIDTH x HEIGHT RGBA8 texture (default 640 x 360) under NAME, about 60 per
// second. With TURN_EVERY, every TURN_EVERY frames the texture swaps width
// and height, as a texture does when the window it follows is resized: the
// sender just sends a texture of the new size. Any receiver of the same
// user can pick the frames up: another C++ program, or a Python program
// through vemo.
//
// libOpenGL exports every core entry point, so no loader is needed.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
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
    unsigned long width = 640;
    unsigned long height = 360;
    unsigned long turn_every = 0;  // 0: the size never changes
};

bool parse_count(const char* text, unsigned long max, unsigned long& out) {
    char* end = nullptr;
    out = std::strtoul(text, &end, 10);
    return end != text && *end == '\0' && out <= max;
}

constexpr const char* kUsage =
    "usage: %s [--] NAME [FRAMES [WIDTH HEIGHT [TURN_EVERY]]]\n"
    "Publishes FRAMES frames (0, the default: until SIGINT or SIGTERM) of an animated\n"
    "WIDTH x HEIGHT RGBA8 texture (default 640 x 360) under NAME, about 60 a second;\n"
    "with TURN_EVERY, width and height swap every TURN_EVERY frames.\n"
    "  -h, --help  this text\n"
    "  --          the next argument is NAME even if it begins with '-'\n";

enum class Parsed { Run, Help, Bad };

// Anything beginning with '-' before NAME is an option, and only --help and
// -h are known, so that a mistyped option is refused instead of becoming a
// sender's name. "--" lets a name begin with '-'.
Parsed parse_options(int argc, char** argv, Options& options) {
    int first = 1;
    if (first < argc && (std::strcmp(argv[first], "--help") == 0 || std::strcmp(argv[first], "-h") == 0))
        return Parsed::Help;
    if (first < argc && std::strcmp(argv[first], "--") == 0) {
        ++first;
    } else if (first < argc && argv[first][0] == '-') {
        std::fprintf(stderr, "cpp_sender: unknown option %s\n", argv[first]);
        return Parsed::Bad;
    }
    const int given = argc - first;  // NAME and the numbers after it
    if (given < 1 || given == 3 || given > 5) return Parsed::Bad;
    char** const args = argv + first;
    options.name = args[0];
    if (given >= 2 && !parse_count(args[1], 1UL << 31, options.frames)) return Parsed::Bad;
    if (given >= 4 && (!parse_count(args[2], 16384, options.width) || !parse_count(args[3], 16384, options.height)))
        return Parsed::Bad;
    if (given == 5 && !parse_count(args[4], 1UL << 31, options.turn_every)) return Parsed::Bad;
    return options.width > 0 && options.height > 0 ? Parsed::Run : Parsed::Bad;
}

// An RGBA8 texture with immutable storage, deleted with the object. The
// library reads its level 0, which must be exactly the size announced to
// SendTexture; a new size therefore means a new texture.
class RgbaTexture {
public:
    RgbaTexture(GLsizei width, GLsizei height) : width_(width), height_(height) {
        glGenTextures(1, &id_);
        glBindTexture(GL_TEXTURE_2D, id_);
        glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, width, height);
    }
    ~RgbaTexture() { glDeleteTextures(1, &id_); }
    RgbaTexture(const RgbaTexture&) = delete;
    RgbaTexture& operator=(const RgbaTexture&) = delete;

    GLuint id() const { return id_; }
    GLsizei width() const { return width_; }
    GLsizei height() const { return height_; }

    void draw_frame(unsigned frame) {
        const auto pixels = make_test_pattern(width_, height_, frame);
        glBindTexture(GL_TEXTURE_2D, id_);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);  // rows are tightly packed
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    }

private:
    GLuint id_ = 0;
    GLsizei width_;
    GLsizei height_;
};

// Frames 1..TURN_EVERY have the given size, the next TURN_EVERY the size
// turned on its side, and so on.
bool turned_for_frame(const Options& options, unsigned long frame) {
    return options.turn_every != 0 && ((frame - 1) / options.turn_every) % 2 == 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    switch (parse_options(argc, argv, options)) {
        case Parsed::Help:
            std::printf(kUsage, argv[0]);
            return 0;
        case Parsed::Bad:
            std::fprintf(stderr, kUsage, argv[0]);
            return 2;
        case Parsed::Run:
            break;
    }
    std::signal(SIGINT, request_stop);
    std::signal(SIGTERM, request_stop);

    try {
        HeadlessGlContext context;
        std::optional<RgbaTexture> texture;

        Spout sender;
        sender.SetSenderName(options.name);

        using clock = std::chrono::steady_clock;
        constexpr auto frame_interval = std::chrono::microseconds(16667);
        auto next_frame = clock::now();
        for (unsigned long frame = 1; !stop_requested && (options.frames == 0 || frame <= options.frames); ++frame) {
            const bool turned = turned_for_frame(options, frame);
            const auto width = static_cast<GLsizei>(turned ? options.height : options.width);
            const auto height = static_cast<GLsizei>(turned ? options.width : options.height);
            if (!texture || texture->width() != width || texture->height() != height) {
                texture.reset();
                texture.emplace(width, height);
            }
            texture->draw_frame(static_cast<unsigned>(frame));

            // The library reads the texture back in the current context;
            // host_fbo 0 because this program draws into no framebuffer.
            // A texture of another size than the last one republishes the
            // sender at the new size; receivers are told of it.
            if (!sender.SendTexture(texture->id(), GL_TEXTURE_2D, static_cast<unsigned>(width),
                                    static_cast<unsigned>(height), false, 0)) {
                std::fprintf(stderr, "cpp_sender: SendTexture refused frame %lu of \"%s\"\n", frame, options.name);
                return 1;
            }
            if (frame == 1) {
                std::printf("publishing \"%s\" %dx%d\n", options.name, width, height);
                std::fflush(stdout);
            }
            next_frame += frame_interval;
            std::this_thread::sleep_until(next_frame);
        }
        sender.ReleaseSender();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "cpp_sender: %s\n", error.what());
        return 1;
    }
    return 0;
}
