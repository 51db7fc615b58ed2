// vemo-senders, the real tool in a process of its own, lists memory senders
// as it lists texture senders: size, the format their frames travel in,
// frames sent and owner, including the float formats and a size change.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Spout.h"

namespace {

#ifdef VEMO_SENDERS_PATH
// Reads the tool's whole standard output until fread returns 0; if popen fails the string stays
// empty, and every entry check below then fails.
std::string run_tool_json() {
    std::string out;
    FILE* pipe = ::popen(VEMO_SENDERS_PATH " --json", "r");
    if (!pipe) return out;
    char buffer[4096];
    while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
    ::pclose(pipe);
    return out;
}
#endif

TEST(VemoSendersMemory, ListsMemorySendersLikeTextureSenders) {
#ifndef VEMO_SENDERS_PATH
    GTEST_SKIP() << "vemo-senders is not built (VEMO_BUILD_TOOLS=OFF)";
#else
    // layout and bytes_per_pixel describe the frame that is sent; format and gl_internal_format
    // are what the tool is expected to report for it.
    struct Sender {
        std::string name;
        PixelLayout layout;
        unsigned width, height, bytes_per_pixel;
        const char* format;
        unsigned gl_internal_format;
    };
    // BGR8 is expected to be listed as RGBA8 (0x8058), the format its frames travel in, not the
    // layout they were sent in.
    const std::vector<Sender> senders = {
        {"memory-bgr", PixelLayout::BGR8, 6, 4, 3, "RGBA8", 0x8058},
        {"memory-half", PixelLayout::RGBA16F, 5, 3, 8, "RGBA16F", 0x881A},
        {"memory-float", PixelLayout::RGBA32F, 9, 9, 16, "RGBA32F", 0x8814},
    };
    // Sized once and never resized, so all three senders stay alive while the tool runs.
    std::vector<Spout> spouts(senders.size());
    for (std::size_t i = 0; i < senders.size(); ++i) {
        const Sender& s = senders[i];
        spouts[i].SetSenderName(s.name.c_str());
        // Two frames at another size first: the listing shows the newest.
        const std::vector<std::byte> small(2 * 2 * 16);
        ASSERT_TRUE(spouts[i].SendImage(small.data(), 2, 2, PixelLayout::RGBA32F, 2 * 16, RowOrder::TopFirst));
        ASSERT_TRUE(spouts[i].SendImage(small.data(), 2, 2, PixelLayout::RGBA32F, 2 * 16, RowOrder::TopFirst));
        // E.g. memory-bgr: 6 × 4 × 3 = 72 bytes, with a stride of 6 × 3 = 18.
        const std::vector<std::byte> pixels(std::size_t{s.width} * s.height * s.bytes_per_pixel);
        ASSERT_TRUE(spouts[i].SendImage(pixels.data(), s.width, s.height, s.layout, s.width * s.bytes_per_pixel,
                                        RowOrder::BottomFirst));
    }
    const std::string json = run_tool_json();
    for (const Sender& s : senders) {
        // The match is exact text, so it depends on the tool's key order and spacing; frames_sent
        // 3 counts the two small frames and the last one.
        const std::string entry = "{\"name\": \"" + s.name + "\", \"width\": " + std::to_string(s.width) +
                                  ", \"height\": " + std::to_string(s.height) + ", \"format\": \"" + s.format +
                                  "\", \"gl_internal_format\": " + std::to_string(s.gl_internal_format) +
                                  ", \"frames_sent\": 3, ";
        const auto at = json.find(entry);
        ASSERT_NE(at, std::string::npos) << entry << "\nnot in\n" << json;
        // The pid is looked for only up to the next '}', so it must belong to this sender's own
        // entry.
        const auto end = json.find('}', at);
        EXPECT_NE(json.substr(at, end - at).find("\"pid\": " + std::to_string(::getpid())), std::string::npos);
    }
#endif
}

}  // namespace
