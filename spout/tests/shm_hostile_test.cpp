// Shared memory written by someone else is untrusted: registries and frame
// segments that lie about their sizes, belong to another user, have the wrong
// mode, magic or version, or hold out-of-range indexes make calls fail
// cleanly, never crash or read out of bounds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <vector>

#include "shm/frame_slots.h"
#include "shm/layout.h"
#include "shm/receiver_channel.h"
#include "shm/registry.h"
#include "shm/sender_channel.h"
#include "shm/sender_directory.h"
#include "shm/shared_object.h"
#include "shm/validation.h"
#include "shm_test_process.h"

using namespace spout::shm;
using shm_test::ScopedNamespace;

namespace {

const FrameGeometry kSmall{4, 4, 0x8058, 4};

// A well-formed segment image in ordinary memory, for the validators.
struct SegmentImage {
    std::vector<std::uint64_t> storage;  // 8-byte aligned
    SegmentLayout layout;

    SegmentImage() {
        layout.geometry = kSmall;
        layout.slot_count = layout::kSlotCount;
        layout.sizes = *segment_sizes(kSmall, layout.slot_count);
        layout.segment_id = 7;
        layout.owner = this_process();
        storage.resize(layout.sizes.total_size / 8);
        write_segment_header(bytes(), layout);
    }
    std::byte* bytes() { return reinterpret_cast<std::byte*>(storage.data()); }
    std::uint64_t size() const { return storage.size() * 8; }
    layout::SegmentHeader& header() { return *reinterpret_cast<layout::SegmentHeader*>(bytes()); }
    layout::SlotHeader& slot(std::uint32_t i) {
        return reinterpret_cast<layout::SlotHeader*>(bytes() + sizeof(layout::SegmentHeader))[i];
    }
};

std::string segment_name_of(const std::string& sender) {
    auto registry = Registry::current();
    auto held = registry->lock();
    auto found = registry->find(*held, sender);
    return found ? registry->segment_name(found->entry.segment_id) : std::string();
}

bool publish(SenderChannel& sender, std::uint8_t fill) {
    std::byte* pixels = sender.begin_frame(kSmall);
    if (!pixels) return false;
    std::memset(pixels, fill, *frame_bytes(kSmall));
    sender.commit_frame();
    return true;
}

}  // namespace

TEST(ShmHostile, SegmentValidationRefusesEveryLie) {
    struct Case {
        const char* what;
        std::function<void(SegmentImage&)> corrupt;
        std::uint64_t image_size_cut = 0;  // bytes taken off the real size
    };
    using H = layout::SegmentHeader;
    const std::vector<Case> cases = {
        {"magic", [](SegmentImage& s) { s.header().magic ^= 1; }},
        {"layout version", [](SegmentImage& s) { s.header().layout_version = 2; }},
        {"header size", [](SegmentImage& s) { s.header().header_size = 64; }},
        {"slot header size", [](SegmentImage& s) { s.header().slot_header_size = 32; }},
        {"too few slots", [](SegmentImage& s) { s.header().slot_count = 2; }},
        {"absurd slot count", [](SegmentImage& s) { s.header().slot_count = 0xffffffff; }},
        {"zero width", [](SegmentImage& s) { s.header().width = 0; }},
        {"huge geometry", [](SegmentImage& s) { s.header().width = s.header().height = 0xffffffff; }},
        {"bytes per pixel", [](SegmentImage& s) { s.header().bytes_per_pixel = 200; }},
        {"frame bytes", [](SegmentImage& s) { s.header().frame_bytes += 1; }},
        {"slot stride smaller than a frame", [](SegmentImage& s) { s.header().slot_stride = 8; }},
        {"data offset inside the header", [](SegmentImage& s) { s.header().data_offset = 64; }},
        {"total size beyond the mapping", [](SegmentImage& s) { s.header().total_size = ~std::uint64_t{0}; }},
        {"no segment id", [](SegmentImage& s) { s.header().segment_id = 0; }},
        {"no owner", [](SegmentImage& s) { s.header().owner_pid = -1; }},
        {"mapping shorter than the header says", [](SegmentImage&) {}, 1},
        {"mapping shorter than the header struct", [](SegmentImage&) {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SegmentImage image;
        ASSERT_TRUE(validate_segment(image.bytes(), image.size()));
        c.corrupt(image);
        std::uint64_t size = image.size() - c.image_size_cut;
        if (std::string(c.what) == "mapping shorter than the header struct") size = sizeof(H) - 1;
        EXPECT_FALSE(validate_segment(image.bytes(), size));
    }
}

TEST(ShmHostile, SlotIndexesAndSequencesFromTheImageAreCheckedOnUse) {
    SegmentImage image;
    begin_slot_write(image.bytes(), 1);
    commit_slot_write(image.bytes(), 1, 5, 1000);
    auto read = begin_slot_read(image.bytes(), image.layout);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->slot, 1u);
    EXPECT_EQ(read->frame_number, 5u);

    image.header().newest_slot = image.layout.slot_count;  // one past the end
    EXPECT_FALSE(begin_slot_read(image.bytes(), image.layout));
    image.header().newest_slot = 0xffffffff;
    EXPECT_FALSE(begin_slot_read(image.bytes(), image.layout));

    image.header().newest_slot = 1;
    image.slot(1).sequence = 3;  // stuck mid-write: gives up instead of spinning
    EXPECT_FALSE(begin_slot_read(image.bytes(), image.layout));

    // end_read with indexes or sequences a caller made up.
    EXPECT_FALSE(end_slot_read(image.bytes(), image.layout, 99, 2));
    EXPECT_FALSE(end_slot_read(image.bytes(), image.layout, 0, 1));
    EXPECT_EQ(slot_pixels(image.bytes(), image.layout, 3), nullptr);
}

TEST(ShmHostile, RegistryEntriesThatLieAreIgnoredAndFreed) {
    ScopedNamespace ns;
    SenderChannel honest("honest");
    ASSERT_TRUE(publish(honest, 1));
    auto object = open_shared("/" + ns.object_prefix() + "-registry", Access::read_write);
    ASSERT_TRUE(object);
    auto* entries = reinterpret_cast<layout::RegistryEntry*>(object->mapping.data() + sizeof(layout::RegistryHeader));

    using E = layout::RegistryEntry;
    const std::vector<std::pair<const char*, std::function<void(E&)>>> lies = {
        {"name without NUL", [](E& e) { std::memset(e.name, 'x', sizeof e.name); e.name_length = 255; }},
        {"name length past the array", [](E& e) { e.name_length = 4096; }},
        {"empty name", [](E& e) { e.name_length = 0; }},
        {"NUL inside the name", [](E& e) { e.name[1] = '\0'; }},
        {"unknown state", [](E& e) { e.state = 0xdead; }},
        {"geometry", [](E& e) { e.width = 0xffffffff; }},
        {"owner pid", [](E& e) { e.owner_pid = 0; }},
        {"segment id", [](E& e) { e.segment_id = 0; }},
    };
    for (const auto& [what, lie] : lies) {
        SCOPED_TRACE(what);
        // A plausible entry of a live owner (this process) at the far end.
        E& entry = entries[layout::kRegistryCapacity - 1];
        E planted{};
        planted.name_length = 4;
        std::memcpy(planted.name, "liar", 4);
        planted.width = planted.height = 4;
        planted.bytes_per_pixel = 4;
        planted.owner_pid = this_process().pid;
        planted.owner_start_time = this_process().start_time;
        planted.segment_id = 999;
        planted.registration_order = 1u << 30;
        planted.state = layout::kEntryUsed;
        lie(planted);
        std::memcpy(&entry, &planted, sizeof planted);

        const auto senders = list_senders();
        ASSERT_EQ(senders.size(), 1u);
        EXPECT_EQ(senders[0].name, "honest");
        EXPECT_EQ(active_sender()->name, "honest");
        EXPECT_EQ(entry.state, std::uint32_t{layout::kEntryFree}) << "a lookup frees it";
    }
}

TEST(ShmHostile, RegistryObjectsThatAreNotOursAreRefused) {
    struct Case {
        const char* what;
        std::function<void(int fd, layout::RegistryHeader&)> spoil;
    };
    const std::vector<Case> cases = {
        {"another user's", [](int fd, layout::RegistryHeader&) { ASSERT_EQ(::fchown(fd, 65534, 65534), 0); }},
        {"readable by others", [](int fd, layout::RegistryHeader&) { ASSERT_EQ(::fchmod(fd, 0644), 0); }},
        {"wrong magic", [](int, layout::RegistryHeader& h) { h.magic = 0x1234; }},
        {"newer layout", [](int, layout::RegistryHeader& h) { h.layout_version = 2; }},
        {"capacity beyond the object", [](int, layout::RegistryHeader& h) {
             h.capacity = 1u << 16;
             h.total_size = sizeof(layout::RegistryHeader) + (std::uint64_t{1} << 16) * sizeof(layout::RegistryEntry);
         }},
        {"total size that disagrees", [](int, layout::RegistryHeader& h) { h.total_size -= 1; }},
        {"entry size", [](int, layout::RegistryHeader& h) { h.entry_size = 64; }},
    };
    if (::geteuid() != 0) GTEST_SKIP() << "changing an object's owner needs root";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedNamespace ns;
        // Let a registry be made properly, then spoil it.
        ASSERT_TRUE(Registry::open("/" + ns.object_prefix() + "-registry", "/" + ns.object_prefix() + "-frames-"));
        const std::string name = "/" + ns.object_prefix() + "-registry";
        int fd = ::shm_open(name.c_str(), O_RDWR, 0);
        ASSERT_GE(fd, 0);
        void* address = ::mmap(nullptr, sizeof(layout::RegistryHeader), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ASSERT_NE(address, MAP_FAILED);
        c.spoil(fd, *static_cast<layout::RegistryHeader*>(address));
        ::munmap(address, sizeof(layout::RegistryHeader));
        ::close(fd);

        // Registry::current() has not seen this namespace yet.
        SenderChannel sender("refused");
        PublishStatus status = PublishStatus::ok;
        EXPECT_EQ(sender.begin_frame(kSmall, &status), nullptr);
        EXPECT_EQ(status, PublishStatus::shm_failed);
        ReceiverChannel receiver;
        EXPECT_FALSE(receiver.refresh());
        EXPECT_TRUE(list_senders().empty());
        EXPECT_FALSE(active_sender());
    }
}

TEST(ShmHostile, SegmentsThatAreNotWhatTheirEntrySaysAreRefused) {
    struct Case {
        const char* what;
        std::function<void(int fd, layout::SegmentHeader&)> spoil;
    };
    const std::vector<Case> cases = {
        {"another user's", [](int fd, layout::SegmentHeader&) { ASSERT_EQ(::fchown(fd, 65534, 65534), 0); }},
        {"writable by others", [](int fd, layout::SegmentHeader&) { ASSERT_EQ(::fchmod(fd, 0666), 0); }},
        {"wrong magic", [](int, layout::SegmentHeader& h) { h.magic = 0; }},
        {"older layout", [](int, layout::SegmentHeader& h) { h.layout_version = 0; }},
        {"geometry unlike the entry's", [](int, layout::SegmentHeader& h) {
             h.width = 2;
             h.height = 8;  // same byte count, other shape
         }},
        {"another segment's id", [](int, layout::SegmentHeader& h) { h.segment_id += 1; }},
        {"another owner", [](int, layout::SegmentHeader& h) { h.owner_start_time += 1; }},
        {"shorter than it says", [](int fd, layout::SegmentHeader&) { ASSERT_EQ(::ftruncate(fd, 4096), 0); }},
    };
    if (::geteuid() != 0) GTEST_SKIP() << "changing an object's owner needs root";
    ScopedNamespace ns;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string sender_name = "spoilt " + std::to_string(n++);
        SenderChannel sender(sender_name);
        ASSERT_TRUE(publish(sender, 3));
        const std::string segment = segment_name_of(sender_name);
        int fd = ::shm_open(segment.c_str(), O_RDWR, 0);
        ASSERT_GE(fd, 0);
        void* address = ::mmap(nullptr, sizeof(layout::SegmentHeader), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ASSERT_NE(address, MAP_FAILED);
        c.spoil(fd, *static_cast<layout::SegmentHeader*>(address));
        ::munmap(address, sizeof(layout::SegmentHeader));
        ::close(fd);

        ReceiverChannel receiver;
        receiver.follow(sender_name);
        EXPECT_FALSE(receiver.refresh());
        EXPECT_FALSE(receiver.begin_read());
        EXPECT_EQ(receiver.newest_frame_number(), 0u);
        // The directory still lists the sender, without frame figures.
        auto summary = find_sender(sender_name);
        ASSERT_TRUE(summary);
        EXPECT_EQ(summary->frames_sent, 0u);
        sender.abandon_frame();  // nothing more is written into the spoilt segment
    }
}

TEST(ShmHostile, NewestSlotOutOfRangeInALiveSegmentGivesNoFrame) {
    ScopedNamespace ns;
    SenderChannel sender("pointing nowhere");
    ASSERT_TRUE(publish(sender, 3));
    ReceiverChannel receiver;
    receiver.follow("pointing nowhere");
    ASSERT_TRUE(receiver.refresh());
    ASSERT_TRUE(receiver.begin_read());

    auto object = open_shared(segment_name_of("pointing nowhere"), Access::read_write);
    ASSERT_TRUE(object);
    reinterpret_cast<layout::SegmentHeader*>(object->mapping.data())->newest_slot = 1000;
    EXPECT_TRUE(receiver.refresh());
    EXPECT_FALSE(receiver.begin_read());

    ReceiverChannel::FrameRead made_up;
    made_up.slot = 1000;
    made_up.sequence = 2;
    EXPECT_FALSE(receiver.end_read(made_up));
}

TEST(ShmHostile, NamespaceValuesOutsideTheRulesAreIgnored) {
    const char* old = std::getenv("SPOUT_NAMESPACE");
    const std::string saved = old ? old : "";
    const std::string base = "/spout-" + std::to_string(::geteuid());
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"abc_DEF_123", base + "-abc_DEF_123"},
        {std::string(32, 'a'), base + "-" + std::string(32, 'a')},
        {std::string(33, 'a'), base},
        {"", base},
        {"../../etc", base},
        {"with space", base},
        {"dash-ed", base},
    };
    for (const auto& [value, expected] : cases) {
        ::setenv("SPOUT_NAMESPACE", value.c_str(), 1);
        EXPECT_EQ(object_name_prefix(), expected) << "SPOUT_NAMESPACE=" << value;
    }
    ::setenv("SPOUT_NAMESPACE", saved.c_str(), 1);
}
