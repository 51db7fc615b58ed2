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

#include <sys/stat.h>
#include "shm/entry_lock.h"
#include "shm/frame_slots.h"
#include "shm/layout.h"
#include "shm/outcome.h"
#include "shm/receiver_channel.h"
#include "shm/registry.h"
#include "shm/sender_channel.h"
#include "shm/sender_directory.h"
#include "shm/shared_object.h"
#include "shm/validation.h"
#include "shm_test_process.h"

using namespace spout::shm;
using shm_test::Child;
using shm_test::RawRegistry;
using shm_test::registry_path;
using shm_test::ScopedNamespace;

namespace {

// Four by four pixels at four bytes each gives 64-byte frames, so every image and segment in this
// file stays small.
const FrameGeometry kSmall{4, 4, 0x8058, 4};

// A well-formed segment image in ordinary memory, for the validators.
struct SegmentImage {
    // Held as 64-bit words so that bytes() starts on an 8-byte boundary, which the casts to header
    // structs below rely on.
    std::vector<std::uint64_t> storage;  // 8-byte aligned
    SegmentLayout layout;

    // Starts valid, with a nonzero segment id and this process's pid as owner, so each corruption
    // case below is the image's only fault.
    SegmentImage() {
        layout.geometry = kSmall;
        layout.slot_count = layout::kSlotCount;
        // Dereferenced without a check: segment_sizes is expected to succeed for kSmall.
        layout.sizes = *segment_sizes(kSmall, layout.slot_count);
        layout.segment_id = 7;
        layout.owner_pid = static_cast<std::int32_t>(::getpid());
        // resize zero-fills, so every slot sequence starts at 0, which counts as even (not
        // mid-write).
        storage.resize(layout.sizes.total_size / 8);
        write_segment_header(bytes(), layout);
    }
    std::byte* bytes() { return reinterpret_cast<std::byte*>(storage.data()); }
    std::uint64_t size() const { return storage.size() * 8; }
    layout::SegmentHeader& header() { return *reinterpret_cast<layout::SegmentHeader*>(bytes()); }
    // Slot headers follow the segment header directly; i is not checked against the slot count.
    layout::SlotHeader& slot(std::uint32_t i) {
        return reinterpret_cast<layout::SlotHeader*>(bytes() + sizeof(layout::SegmentHeader))[i];
    }
};

// The sender's segment as another process of the user could open it,
// read-write, through the sender's descriptor.
int open_segment_of(const std::string& sender) {
    // Returns -1 when the sender is not registered; otherwise reopens the sender's own descriptor
    // through /proc, which needs /proc and access to that process's descriptor table, and open
    // returns -1 when refused.
    auto found = Registry::current()->find(sender);
    if (!found) return -1;
    const std::string path =
        "/proc/" + std::to_string(found->entry.owner_pid) + "/fd/" + std::to_string(found->entry.segment_fd);
    return ::open(path.c_str(), O_RDWR | O_CLOEXEC);
}

// Fixes the geometry to kSmall, so every frame here has the same size and shape.
bool publish(SenderChannel& sender, std::uint8_t fill) { return shm_test::publish(sender, kSmall, fill); }

}  // namespace

// Each case builds a fresh image and first asserts it validates, so a refusal can only come from
// that case's corruption.
TEST(ShmHostile, SegmentValidationRefusesEveryLie) {
    struct Case {
        const char* what;
        std::function<void(SegmentImage&)> corrupt;
        // For example a cut of 1 hands the validator total_size - 1 bytes while the header still
        // claims the full size.
        std::uint64_t image_size_cut = 0;  // bytes taken off the real size
    };
    using H = layout::SegmentHeader;
    const std::vector<Case> cases = {
        {"magic", [](SegmentImage& s) { s.header().magic ^= 1; }},
        {"layout version", [](SegmentImage& s) { s.header().layout_version = layout::kSegmentVersion - 1; }},
        {"a newer layout version", [](SegmentImage& s) { s.header().layout_version = layout::kSegmentVersion + 1; }},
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
        // The last case is recognised by its text: its size becomes one byte less than the header
        // struct, so not even the header can be read; the text here and in the table must match.
        if (std::string(c.what) == "mapping shorter than the header struct") size = sizeof(H) - 1;
        EXPECT_FALSE(validate_segment(image.bytes(), size));
    }
}

// Checks on a plain image that the slot functions refuse indexes and sequences read from shared
// memory rather than trusting them.
TEST(ShmHostile, SlotIndexesAndSequencesFromTheImageAreCheckedOnUse) {
    SegmentImage image;
    // Begin then commit on slot 1 with frame 5 and time 1000; the first read shows this makes slot
    // 1 the newest.
    begin_slot_write(image.bytes(), 1);
    commit_slot_write(image.bytes(), 1, 5, 1000);
    auto read = begin_slot_read(image.bytes(), image.layout);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->slot, 1u);
    EXPECT_EQ(read->frame_number, 5u);

    // slot_count is one past the last valid index.
    image.header().newest_slot = image.layout.slot_count;  // one past the end
    EXPECT_FALSE(begin_slot_read(image.bytes(), image.layout));
    image.header().newest_slot = 0xffffffff;
    EXPECT_FALSE(begin_slot_read(image.bytes(), image.layout));

    image.header().newest_slot = 1;
    // An odd sequence means a write is in progress; with no writer to finish it, begin_slot_read
    // must return empty rather than wait.
    image.slot(1).sequence = 3;  // stuck mid-write: gives up instead of spinning
    EXPECT_FALSE(begin_slot_read(image.bytes(), image.layout));

    // end_read with indexes or sequences a caller made up.
    EXPECT_FALSE(end_slot_read(image.bytes(), image.layout, 99, 2));
    // Sequence 1 is odd and does not match slot 0's sequence, so no finished read can end with it.
    EXPECT_FALSE(end_slot_read(image.bytes(), image.layout, 0, 1));
    EXPECT_EQ(slot_pixels(image.bytes(), image.layout, 3), nullptr);
}

// One honest sender and one forged entry in the last slot; every listing must show only the honest
// one.
TEST(ShmHostile, RegistryEntriesThatLieAreIgnored) {
    ScopedNamespace ns;
    SenderChannel honest("honest");
    ASSERT_TRUE(publish(honest, 1));
    RawRegistry raw(registry_path(ns));
    ASSERT_TRUE(raw.ok());
    // The liar holds the lock of its entry, so it reads as a live owner:
    // only the checks of what it wrote keep it out.
    const std::uint32_t index = layout::kRegistryCapacity - 1;
    // A second descriptor of the registry takes the entry's lock, so the liveness check passes and
    // only validation of the fields stands in the way.
    const int liar_fd = ::open(registry_path(ns).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_TRUE(try_lock_entry(liar_fd, index));

    using E = layout::RegistryEntry;
    const std::vector<std::pair<const char*, std::function<void(E&)>>> lies = {
        {"name without NUL",
         [](E& e) {
             std::memset(e.name, 'x', sizeof e.name);
             e.name_length = 255;
         }},
        {"name length past the array", [](E& e) { e.name_length = 4096; }},
        {"empty name", [](E& e) { e.name_length = 0; }},
        {"NUL inside the name", [](E& e) { e.name[1] = '\0'; }},
        {"name not UTF-8", [](E& e) { e.name[1] = '\xff'; }},
        {"unknown state", [](E& e) { e.state = 0xdead; }},
        {"still being claimed", [](E& e) { e.state = layout::kEntryClaimed; }},
        {"mid-rewrite", [](E& e) { e.sequence = 7; }},
        {"geometry", [](E& e) { e.width = 0xffffffff; }},
        {"owner pid", [](E& e) { e.owner_pid = 0; }},
        {"segment descriptor", [](E& e) { e.segment_fd = -1; }},
        {"segment id", [](E& e) { e.segment_id = 0; }},
    };
    for (const auto& [what, lie] : lies) {
        SCOPED_TRACE(what);
        // Rebuilt each round from a well-formed entry, so each lie is the entry's only fault.
        E planted{};
        planted.name_length = 4;
        std::memcpy(planted.name, "liar", 4);
        planted.width = planted.height = 4;
        planted.bytes_per_pixel = 4;
        planted.owner_pid = ::getpid();
        planted.segment_fd = 0;
        planted.segment_id = 999;
        // A large order keeps the honest sender's registration ahead of the liar's in time.
        planted.registration_order = 1u << 30;
        planted.state = layout::kEntryUsed;
        lie(planted);
        // Written straight into the shared registry, bypassing the library's own writes.
        std::memcpy(&raw.entry(index), &planted, sizeof planted);

        const auto senders = list_senders();
        ASSERT_EQ(senders.size(), 1u);
        EXPECT_EQ(senders[0].name, "honest");
        // Dereferenced only after the listing has shown exactly one sender.
        EXPECT_EQ(active_sender()->name, "honest");
        EXPECT_FALSE(find_sender("liar"));
    }
    ::close(liar_fd);
}

// Spoils a registry made by another process; structural faults make the next sender rebuild it,
// while a layout version it does not know is reported and left untouched.
TEST(ShmHostile, RegistryFilesThatAreNotRightAreReplacedOrRefused) {
    enum class Then { rebuilt, incompatible };
    struct Case {
        const char* what;
        std::function<void(int fd, layout::RegistryHeader&)> spoil;
        Then then;
    };
    const std::vector<Case> cases = {
        {"readable by others", [](int fd, layout::RegistryHeader&) { ASSERT_EQ(::fchmod(fd, 0644), 0); },
         Then::rebuilt},
        {"wrong magic", [](int, layout::RegistryHeader& h) { h.magic = 0x1234; }, Then::rebuilt},
        {"capacity beyond the object",
         [](int, layout::RegistryHeader& h) {
             h.capacity = 1u << 16;
             h.total_size = sizeof(layout::RegistryHeader) + (std::uint64_t{1} << 16) * sizeof(layout::RegistryEntry);
         },
         Then::rebuilt},
        {"total size that disagrees", [](int, layout::RegistryHeader& h) { h.total_size -= 1; }, Then::rebuilt},
        {"entry size", [](int, layout::RegistryHeader& h) { h.entry_size = 64; }, Then::rebuilt},
        {"truncated", [](int fd, layout::RegistryHeader&) { ASSERT_EQ(::ftruncate(fd, 100), 0); }, Then::rebuilt},
        {"an older layout", [](int, layout::RegistryHeader& h) { h.layout_version = 1; }, Then::incompatible},
        {"a newer layout", [](int, layout::RegistryHeader& h) { h.layout_version = 3; }, Then::incompatible},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedNamespace ns;
        // A registry file made properly, then spoilt before this process sees it.
        {
            // Built by a child so that this process has never opened the registry before it is
            // spoilt; the child exits, leaving only the file.
            Child maker([](int) {
                SenderChannel first("first");
                ::_exit(publish(first, 1) ? 0 : 2);
            });
            ASSERT_EQ(maker.wait(), 0);
        }
        {
            RawRegistry raw(registry_path(ns));
            ASSERT_TRUE(raw.ok());
            // The raw mapping is closed at the end of this block, before the library opens the
            // file.
            c.spoil(raw.fd, raw.header());
        }
        SenderChannel sender("after");
        Outcome status;
        // Registration happens on the first begin_frame, so the refusal and its reason show up
        // here.
        const bool sent = sender.begin_frame(kSmall, &status) != nullptr;
        if (c.then == Then::rebuilt) {
            EXPECT_TRUE(sent) << status.detail;
            sender.commit_frame();
            ASSERT_EQ(list_senders().size(), 1u);
            struct stat info = {};
            ASSERT_EQ(::stat(registry_path(ns).c_str(), &info), 0);
            // Even the registry that was readable by others comes back with mode 0600.
            EXPECT_EQ(info.st_mode & 07777, 0600u);
        } else {
            EXPECT_FALSE(sent);
            EXPECT_EQ(status.status, SpoutStatus::RegistryIncompatible);
            // The detail names the registry path so the user can find the file.
            EXPECT_NE(status.detail.find(registry_path(ns)), std::string::npos) << status.detail;
            Outcome listing;
            EXPECT_TRUE(list_senders(&listing).empty());
            EXPECT_EQ(listing.status, SpoutStatus::RegistryIncompatible);
            ReceiverChannel receiver;
            EXPECT_FALSE(receiver.refresh());
            // Left alone for the program that made it.
            RawRegistry raw(registry_path(ns));
            ASSERT_TRUE(raw.ok());
            // The magic is still the registry's own: the file was neither rebuilt nor removed.
            EXPECT_EQ(raw.header().magic, layout::kRegistryMagic);
        }
        sender.release();
    }
}

// Each case spoils the header of a live sender's segment so that it disagrees with its registry
// entry; receivers must refuse it.
TEST(ShmHostile, SegmentsThatAreNotWhatTheirEntrySaysAreRefused) {
    struct Case {
        const char* what;
        std::function<void(int fd, layout::SegmentHeader&)> spoil;
        bool needs_root = false;
    };
    const std::vector<Case> cases = {
        {"another user's", [](int fd, layout::SegmentHeader&) { ASSERT_EQ(::fchown(fd, 65534, 65534), 0); }, true},
        {"wrong magic", [](int, layout::SegmentHeader& h) { h.magic = 0; }},
        {"older layout", [](int, layout::SegmentHeader& h) { h.layout_version = 1; }},
        {"geometry unlike the entry's",
         [](int, layout::SegmentHeader& h) {
             h.width = 2;
             // Two by eight is sixteen pixels, the same as four by four, so frame bytes agree and
             // only the shape differs from the entry.
             h.height = 8;  // same byte count, other shape
         }},
        {"another segment's id", [](int, layout::SegmentHeader& h) { h.segment_id += 1; }},
        {"another owner", [](int, layout::SegmentHeader& h) { h.owner_pid += 1; }},
    };
    ScopedNamespace ns;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only changing an object's owner needs root; the other cases run for anyone.
        if (c.needs_root && ::geteuid() != 0) continue;
        // All cases share one namespace and earlier spoilt senders stay registered, so each case
        // needs its own name.
        const std::string sender_name = "spoilt " + std::to_string(n++);
        SenderChannel sender(sender_name);
        ASSERT_TRUE(publish(sender, 3));
        // Only the sender can write its segment (a receiver can reopen it
        // read-write, but neither map it so nor write it): spoilt through
        // the sender's own image, as a lying sender would.
        const int fd = open_segment_of(sender_name);
        ASSERT_GE(fd, 0);
        // The descriptor is used only by the ownership case; the others write through the sender's
        // own mapping.
        c.spoil(fd, *reinterpret_cast<layout::SegmentHeader*>(sender.segment_image()));
        ::close(fd);

        ReceiverChannel receiver;
        receiver.follow(sender_name);
        Outcome status;
        EXPECT_FALSE(receiver.refresh(&status));
        EXPECT_NE(status.status, SpoutStatus::Ok);
        EXPECT_FALSE(receiver.begin_read());
        // A refused segment reports no frames at all, not the number from its header.
        EXPECT_EQ(receiver.newest_frame_number(), 0u);
        // The directory still lists the sender, without frame figures.
        auto summary = find_sender(sender_name);
        ASSERT_TRUE(summary);
        EXPECT_EQ(summary->frames_sent, 0u);
        // Ends the sender's open frame without committing, so the spoilt header is not written
        // over.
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

    // Written by the sender itself: nobody else can write its segment.
    reinterpret_cast<layout::SegmentHeader*>(sender.segment_image())->newest_slot = 1000;
    // The segment still validates; only the read of the named slot fails.
    EXPECT_TRUE(receiver.refresh());
    EXPECT_FALSE(receiver.begin_read());

    ReceiverChannel::FrameRead made_up;
    made_up.slot = 1000;
    // An even sequence, so the refusal comes from the slot index alone.
    made_up.sequence = 2;
    EXPECT_FALSE(receiver.end_read(made_up));
}

// From the cases: values of up to 32 letters, digits or underscores are appended to the base name;
// anything longer, empty or containing other characters falls back to the base.
TEST(ShmHostile, NamespaceValuesOutsideTheRulesAreIgnored) {
    const char* old = std::getenv("SPOUT_NAMESPACE");
    const std::string saved = old ? old : "";
    const std::string base = "spout-" + std::to_string(::geteuid());
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"abc_DEF_123", base + "-abc_DEF_123"},
        {std::string(32, 'a'), base + "-" + std::string(32, 'a')},
        {std::string(33, 'a'), base},
        {"", base},
        {"../../etc", base},
        {"with space", base},
        {"dash-ed", base},
    };
    // The prefix is computed from the environment on each call, so setting the variable in the
    // loop is enough.
    for (const auto& [value, expected] : cases) {
        ::setenv("SPOUT_NAMESPACE", value.c_str(), 1);
        EXPECT_EQ(object_name_prefix(), expected) << "SPOUT_NAMESPACE=" << value;
    }
    ::setenv("SPOUT_NAMESPACE", saved.c_str(), 1);
}
