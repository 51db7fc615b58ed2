// The rules the C interface hands to the parts above the library: they must
// answer exactly as the library itself decides when a sender registers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "Spout.h"
#include "shm/shared_object.h"
#include "shm_test_process.h"
#include "spout_c.h"

namespace {

TEST(SpoutRules, SenderNamesAreJudgedAsRegistrationJudgesThem) {
    const shm_test::ScopedNamespace isolated;  // a name that passes must meet no other sender
    struct Case {
        std::string name;
        spout_status expected;
    };
    const Case cases[] = {
        {"camera", SPOUT_STATUS_OK},
        {"Kamera \xc3\xa4", SPOUT_STATUS_OK},
        {std::string(SPOUT_MAX_NAME_BYTES, 'n'), SPOUT_STATUS_OK},
        {"", SPOUT_STATUS_NAME_EMPTY},
        {std::string(SPOUT_MAX_NAME_BYTES + 1, 'n'), SPOUT_STATUS_NAME_TOO_LONG},
        {std::string("a\0b", 3), SPOUT_STATUS_NAME_NOT_UTF8},
        {"\xc3", SPOUT_STATUS_NAME_NOT_UTF8},
        {"\xed\xa0\x80", SPOUT_STATUS_NAME_NOT_UTF8},  // a surrogate
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "name of " << c.name.size() << " bytes");
        EXPECT_EQ(spout_check_sender_name(c.name.data(), c.name.size()), c.expected);
        // A sender given the name fails, or not, for the same reason.
        if (c.expected != SPOUT_STATUS_OK && c.name.find('\0') == std::string::npos) {
            Spout sender;
            sender.SetSenderName(c.name.c_str());
            const unsigned char pixel[4] = {};
            EXPECT_FALSE(sender.SendImage(pixel, 1, 1, PixelLayout::RGBA8, 4, RowOrder::TopFirst));
            EXPECT_EQ(static_cast<int>(sender.GetLastStatus()), static_cast<int>(c.expected));
        }
    }
    EXPECT_EQ(spout_check_sender_name(nullptr, 0), SPOUT_STATUS_NULL_ARGUMENT);
}

TEST(SpoutRules, FormatNamesAndWhichFormatsReachMemory) {
    EXPECT_STREQ(spout_format_name(SPOUT_GL_RGBA8), "rgba8");
    EXPECT_STREQ(spout_format_name(SPOUT_GL_SRGB8_ALPHA8), "srgb8_alpha8");
    EXPECT_STREQ(spout_format_name(SPOUT_GL_RGBA32F), "rgba32f");
    EXPECT_STREQ(spout_format_name(0x8059), "rgb10_a2");
    EXPECT_EQ(spout_format_name(0), nullptr);
    EXPECT_EQ(spout_format_name(0x1908), nullptr);  // unsized GL_RGBA: no frame travels in it
    for (unsigned int format :
         {SPOUT_GL_RGBA8, SPOUT_GL_SRGB8_ALPHA8, SPOUT_GL_RGB8, SPOUT_GL_SRGB8, SPOUT_GL_RGBA16F, SPOUT_GL_RGBA32F}) {
        EXPECT_TRUE(spout_format_receivable_in_memory(format)) << std::hex << format;
    }
    for (unsigned int format : {0x8059u, 0x822Bu, 0x8229u, 0u}) {  // RGB10_A2, RG8, R8, nothing
        EXPECT_FALSE(spout_format_receivable_in_memory(format)) << std::hex << format;
    }
}

TEST(SpoutRules, NamespacesAreJudgedAsTheRegistryNameJudgesThem) {
    const shm_test::ScopedNamespace restored;  // puts the caller's SPOUT_NAMESPACE back
    const std::string plain = "spout-" + std::to_string(::geteuid());
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"a", true},
        {"Test_42", true},
        {std::string(32, 'n'), true},
        {"", false},
        {std::string(33, 'n'), false},
        {"with space", false},
        {"dash-ed", false},
        {"dot.", false},
        {"../up", false},
        {"k\xc3\xa4", false},
        {std::string("a\0b", 3), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "namespace \"" << c.text << "\" of " << c.text.size() << " bytes");
        EXPECT_EQ(spout_check_namespace(c.text.data(), c.text.size()), c.valid);
        // The registry is named after the namespace exactly when it passes
        // (the environment holds a C string: a NUL inside cannot reach it).
        if (c.text.find('\0') != std::string::npos) continue;
        ::setenv("SPOUT_NAMESPACE", c.text.c_str(), 1);
        EXPECT_EQ(spout::shm::object_name_prefix(), c.valid ? plain + "-" + c.text : plain);
    }
    EXPECT_FALSE(spout_check_namespace(nullptr, 0));
}

}  // namespace
