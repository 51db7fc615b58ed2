// The fixed memory layout of the shared-memory objects that processes of one
// user exchange: the registry of senders and each sender's frame segment.
//
// Only plain fixed-width fields live here, so that another implementation can
// speak the same bytes (docs/shared-memory-layout.md describes every field).
// Fields that change while others read them are accessed through
// std::atomic_ref (see atomic_field.h); everything else is written once,
// before the object becomes visible. Nothing in this file is trusted when read
// back: validation.h checks it.
//
// Any change to these structs or to the meaning of a field bumps the layout
// version of the object it belongs to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace spout::shm::layout {

// ---- common limits --------------------------------------------------------

inline constexpr std::uint32_t kMaxNameBytes = 255;  // without the NUL
inline constexpr std::uint32_t kMaxDimension = 16384;
inline constexpr std::uint32_t kMaxBytesPerPixel = 16;
inline constexpr std::uint64_t kMaxFrameBytes = std::uint64_t{2} << 30;  // 2 GiB
inline constexpr std::uint64_t kSlotAlignment = 64;                      // each slot's pixels start on a cache line
inline constexpr std::uint64_t kDataAlignment = 4096;                    // the first slot starts on a page

// ---- registry -------------------------------------------------------------

inline constexpr std::uint64_t kRegistryMagic = 0x4745'5254'5550'5356ULL;  // "VSPUTREG" little-endian
// 2: no mutex; entries are owned through kernel byte-range locks on the
// registry file and claimed by compare-and-swap; segments are sealed memfds.
inline constexpr std::uint32_t kRegistryVersion = 2;
// How many senders one registry holds. Generous on purpose: a user rarely
// runs more than a handful, but nothing should break at a few hundred.
inline constexpr std::uint32_t kRegistryCapacity = 1024;
// How many entries one process may hold at once, so that no process can
// take the whole registry from the others.
inline constexpr std::uint32_t kMaxEntriesPerProcess = 64;

struct alignas(64) RegistryHeader {
    std::uint64_t magic;           // kRegistryMagic
    std::uint32_t layout_version;  // kRegistryVersion
    std::uint32_t header_size;     // sizeof(RegistryHeader)
    std::uint32_t entry_size;      // sizeof(RegistryEntry)
    std::uint32_t capacity;        // number of entries following the header
    std::uint64_t total_size;      // header_size + capacity * entry_size
    // Changes whenever an entry is added, removed or changed (atomic
    // fetch-add, release; read with acquire).
    std::uint64_t generation;
    // Source of registration order (atomic fetch-add).
    std::uint64_t next_registration_order;
    std::uint8_t reserved0[80];
};
static_assert(std::is_standard_layout_v<RegistryHeader>);
static_assert(offsetof(RegistryHeader, magic) == 0);
static_assert(offsetof(RegistryHeader, layout_version) == 8);
static_assert(offsetof(RegistryHeader, header_size) == 12);
static_assert(offsetof(RegistryHeader, entry_size) == 16);
static_assert(offsetof(RegistryHeader, capacity) == 20);
static_assert(offsetof(RegistryHeader, total_size) == 24);
static_assert(offsetof(RegistryHeader, generation) == 32);
static_assert(offsetof(RegistryHeader, next_registration_order) == 40);
static_assert(sizeof(RegistryHeader) == 128);

enum EntryState : std::uint32_t {
    kEntryFree = 0,
    kEntryClaimed = 1,  // its owner is writing it; not yet a sender
    kEntryUsed = 2,
};

struct alignas(64) RegistryEntry {
    // EntryState, changed by compare-and-swap or by the holder of the
    // entry's lock only.
    std::uint32_t state;
    std::uint32_t name_length;     // bytes of name before its NUL, 1..255
    char name[kMaxNameBytes + 1];  // valid UTF-8; NUL at name[name_length]; rest zero
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t gl_internal_format;
    std::uint32_t bytes_per_pixel;
    std::int32_t owner_pid;            // as the owner sees itself (getpid)
    std::int32_t segment_fd;           // the owner's descriptor of its segment memfd (for people; never opened)
    std::uint64_t segment_inode;       // st_ino of that memfd
    std::uint64_t segment_id;          // random, never 0, new for every segment
    std::uint64_t registration_order;  // larger = registered later
    // Seqlock word (atomic): odd while the owner rewrites the fields above.
    std::uint64_t sequence;
};
static_assert(std::is_standard_layout_v<RegistryEntry>);
static_assert(offsetof(RegistryEntry, state) == 0);
static_assert(offsetof(RegistryEntry, name_length) == 4);
static_assert(offsetof(RegistryEntry, name) == 8);
static_assert(offsetof(RegistryEntry, width) == 264);
static_assert(offsetof(RegistryEntry, height) == 268);
static_assert(offsetof(RegistryEntry, gl_internal_format) == 272);
static_assert(offsetof(RegistryEntry, bytes_per_pixel) == 276);
static_assert(offsetof(RegistryEntry, owner_pid) == 280);
static_assert(offsetof(RegistryEntry, segment_fd) == 284);
static_assert(offsetof(RegistryEntry, segment_inode) == 288);
static_assert(offsetof(RegistryEntry, segment_id) == 296);
static_assert(offsetof(RegistryEntry, registration_order) == 304);
static_assert(offsetof(RegistryEntry, sequence) == 312);
static_assert(sizeof(RegistryEntry) == 320);

inline constexpr std::uint64_t kRegistryBytes =
    sizeof(RegistryHeader) + std::uint64_t{kRegistryCapacity} * sizeof(RegistryEntry);

// The byte range of the registry file whose kernel lock (an OFD write lock)
// says that entry `index` has a live owner.
inline constexpr std::uint64_t entry_offset(std::uint32_t index) {
    return sizeof(RegistryHeader) + std::uint64_t{index} * sizeof(RegistryEntry);
}

// ---- frame segment --------------------------------------------------------

inline constexpr std::uint64_t kSegmentMagic = 0x4D52'4654'5550'5356ULL;  // "VSPUTFRM" little-endian
// 2: a sealed memfd reached through its owner's descriptor, no name.
// 3: handed over by its sender through a socket in the user's private place
// (segment_handover.h); the entry's descriptor number is for people only.
// 4: sealed against writes by anyone but its sender (F_SEAL_FUTURE_WRITE);
// what receivers write (waiter count, frame-sync table) is in a control
// object of its own, handed over with it. A receiver that could write the
// segment could forge seqlocks, stamps and pixels for every other receiver.
inline constexpr std::uint32_t kSegmentVersion = 4;
inline constexpr std::uint32_t kSlotCount = 3;     // what this implementation writes
inline constexpr std::uint32_t kMinSlotCount = 3;  // what readers accept
inline constexpr std::uint32_t kMaxSlotCount = 16;

struct alignas(64) SegmentHeader {
    std::uint64_t magic;             // kSegmentMagic
    std::uint32_t layout_version;    // kSegmentVersion
    std::uint32_t header_size;       // sizeof(SegmentHeader)
    std::uint32_t slot_header_size;  // sizeof(SlotHeader)
    std::uint32_t slot_count;        // kMinSlotCount..kMaxSlotCount
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t gl_internal_format;
    std::uint32_t bytes_per_pixel;
    std::uint64_t frame_bytes;  // width * height * bytes_per_pixel
    std::uint64_t slot_stride;  // frame_bytes rounded up to kSlotAlignment
    std::uint64_t data_offset;  // first slot's pixels; see segment_sizes()
    std::uint64_t total_size;   // data_offset + slot_count * slot_stride
    std::uint64_t segment_id;   // equal to its registry entry's segment_id
    std::int32_t owner_pid;
    // Atomic; SegmentStateBits, set by the sender only. A futex word:
    // waiters block on it too.
    std::uint32_t segment_state;
    std::uint64_t reserved_88;
    // Atomic: index of the slot holding the newest published frame, and that
    // frame's number (0 = nothing published yet). Release-stored after the
    // slot's sequence turned even.
    std::uint32_t newest_slot;
    std::uint32_t reserved_100;  // was the waiter count, now in the control object
    std::uint64_t newest_frame_number;
    std::uint8_t reserved2[16];
};
static_assert(std::is_standard_layout_v<SegmentHeader>);
static_assert(offsetof(SegmentHeader, magic) == 0);
static_assert(offsetof(SegmentHeader, layout_version) == 8);
static_assert(offsetof(SegmentHeader, header_size) == 12);
static_assert(offsetof(SegmentHeader, slot_header_size) == 16);
static_assert(offsetof(SegmentHeader, slot_count) == 20);
static_assert(offsetof(SegmentHeader, width) == 24);
static_assert(offsetof(SegmentHeader, height) == 28);
static_assert(offsetof(SegmentHeader, gl_internal_format) == 32);
static_assert(offsetof(SegmentHeader, bytes_per_pixel) == 36);
static_assert(offsetof(SegmentHeader, frame_bytes) == 40);
static_assert(offsetof(SegmentHeader, slot_stride) == 48);
static_assert(offsetof(SegmentHeader, data_offset) == 56);
static_assert(offsetof(SegmentHeader, total_size) == 64);
static_assert(offsetof(SegmentHeader, segment_id) == 72);
static_assert(offsetof(SegmentHeader, owner_pid) == 80);
static_assert(offsetof(SegmentHeader, segment_state) == 84);
static_assert(offsetof(SegmentHeader, newest_slot) == 96);
static_assert(offsetof(SegmentHeader, newest_frame_number) == 104);
static_assert(sizeof(SegmentHeader) == 128);

// One per slot, right after the SegmentHeader.
struct alignas(64) SlotHeader {
    // Seqlock word (atomic): odd while the sender writes the slot, even when
    // it is stable. Grows by two per write.
    std::uint64_t sequence;
    std::uint64_t frame_number;    // atomic; 0 = slot holds no published frame
    std::int64_t publish_time_ns;  // atomic; CLOCK_MONOTONIC
    std::uint8_t reserved[40];
};
static_assert(std::is_standard_layout_v<SlotHeader>);
static_assert(offsetof(SlotHeader, sequence) == 0);
static_assert(offsetof(SlotHeader, frame_number) == 8);
static_assert(offsetof(SlotHeader, publish_time_ns) == 16);
static_assert(sizeof(SlotHeader) == 64);

// ---- waiting and frame sync ---------------------------------------------
//
// Receivers block on the low 32 bits of newest_frame_number (a shared futex
// on their read-only mapping of the segment: the frame word) and on
// segment_state. What receivers write lives in a control object of its own
// (a sealed memfd of kControlPageBytes, handed over with the segment, mapped
// read-write by everyone): the waiter count, and the frame-sync table where
// frame-sync receivers each claim a record and report the frame they took
// last; the sender blocks on taken_counter while it waits for them. Every
// field there is written by processes the sender does not trust, and the
// other way round; nothing in it says anything about a frame's pixels.

inline constexpr std::uint64_t kFrameWordOffset = offsetof(SegmentHeader, newest_frame_number);
inline constexpr std::uint64_t kSegmentStateOffset = offsetof(SegmentHeader, segment_state);

enum SegmentStateBits : std::uint32_t {
    // The sender withdrew or moved to another segment (a new geometry):
    // waiters look the sender up again.
    kSegmentClosed = 1,
};

inline constexpr std::uint64_t kControlMagic = 0x4C54'4354'5550'5356ULL;  // "VSPUTCTL" little-endian
inline constexpr std::uint64_t kControlPageBytes = 4096;
inline constexpr std::uint64_t kFrameSyncOffset = 64;
inline constexpr std::uint32_t kFrameSyncRecords = 32;

struct alignas(64) ControlHeader {
    std::uint64_t magic;           // kControlMagic, written by the sender before handing it over
    std::uint32_t layout_version;  // kSegmentVersion
    // Atomic: receivers blocked in a futex wait on the frame word. The
    // sender makes the wake call only while this is non-zero; it trusts it
    // no further than "maybe wake". A receiver counts itself only while it
    // holds an OFD read lock on these 4 bytes of the control file; a sender
    // whose wake woke nobody and that gets the write lock sets it back to 0
    // (segment_control.h).
    std::uint32_t waiter_count;
    std::uint64_t segment_id;  // the segment's
    std::uint8_t reserved[40];
};
static_assert(std::is_standard_layout_v<ControlHeader>);
static_assert(offsetof(ControlHeader, magic) == 0);
static_assert(offsetof(ControlHeader, layout_version) == 8);
static_assert(offsetof(ControlHeader, waiter_count) == 12);
static_assert(offsetof(ControlHeader, segment_id) == 16);
static_assert(sizeof(ControlHeader) == 64);
static_assert(kFrameSyncOffset == sizeof(ControlHeader));

struct alignas(64) FrameSyncHeader {
    std::uint32_t reserved0;       // was segment_state, now in the segment header
    std::uint32_t taken_counter;   // atomic futex word; +1 each time a sync receiver takes a frame
    std::uint32_t sender_waiting;  // atomic; non-zero while the sender blocks on taken_counter
    std::uint8_t reserved[52];
};
static_assert(std::is_standard_layout_v<FrameSyncHeader>);
static_assert(offsetof(FrameSyncHeader, taken_counter) == 4);
static_assert(offsetof(FrameSyncHeader, sender_waiting) == 8);
static_assert(sizeof(FrameSyncHeader) == 64);

enum SyncRecordState : std::uint32_t {
    kSyncRecordFree = 0,
    kSyncRecordClaiming = 1,  // taken by CAS from free; owner fields being written
    kSyncRecordActive = 2,    // the owner is in the sync set
};

// One frame-sync receiver (right after the FrameSyncHeader). Its owner
// holds an OFD write lock on the record's 32 bytes of the control file for
// as long as it is in the sync set: the kernel drops it when the owner dies.
struct alignas(32) FrameSyncRecord {
    std::uint32_t state;     // atomic; SyncRecordState
    std::int32_t owner_pid;  // for people reading the table; liveness is the lock
    std::uint64_t reserved0;
    std::uint64_t last_taken;  // atomic; frame number the owner received last (0 = none)
    std::uint8_t reserved[8];
};
static_assert(std::is_standard_layout_v<FrameSyncRecord>);
static_assert(offsetof(FrameSyncRecord, state) == 0);
static_assert(offsetof(FrameSyncRecord, owner_pid) == 4);

static_assert(offsetof(FrameSyncRecord, last_taken) == 16);
static_assert(sizeof(FrameSyncRecord) == 32);

inline constexpr std::uint64_t sync_record_offset(std::uint32_t index) {
    return kFrameSyncOffset + sizeof(FrameSyncHeader) + std::uint64_t{index} * sizeof(FrameSyncRecord);
}
inline constexpr std::uint64_t kFrameSyncEnd =
    kFrameSyncOffset + sizeof(FrameSyncHeader) + std::uint64_t{kFrameSyncRecords} * sizeof(FrameSyncRecord);
static_assert(kFrameSyncEnd <= kControlPageBytes);

// ---- GPU sharing, inside the frame segment's first page -----------------
//
// A sender that also shares its frames as exported GPU memory describes the
// offer here; receivers that can import it ask for the descriptors on the
// sender's Unix socket. All zero (as a new segment is) means no offer: the
// slots then always carry pixels. Written by the sender only: `magic` last
// (release) once the rest is set, the slot flags inside each slot's write.
// After the largest slot-header table (128 + 16 * 64 = 1152), before frame sync.
inline constexpr std::uint64_t kGpuAreaOffset = 1152;
inline constexpr std::uint32_t kGpuAreaMagic = 0x5550'4756;  // "VGPU" little-endian
// 2: socket_name is a file name inside the user's private place (no '/'),
// no longer an abstract socket name that anyone could connect to.
inline constexpr std::uint32_t kGpuAreaVersion = 2;
inline constexpr std::uint32_t kMaxSocketNameBytes = 104;

struct GpuShareArea {
    std::uint32_t magic;               // kGpuAreaMagic once the offer is complete (atomic)
    std::uint32_t version;             // kGpuAreaVersion
    std::uint32_t ring_slots;          // GPU images, one per frame slot (== slot_count)
    std::uint32_t vk_format;           // VkFormat of the images (for tools; receivers use GL formats)
    std::uint8_t device_uuid[16];      // GL_DEVICE_UUID_EXT / VkPhysicalDeviceIDProperties::deviceUUID
    std::uint8_t driver_uuid[16];      // GL_DRIVER_UUID_EXT / ...::driverUUID
    std::uint32_t socket_name_length;  // 1..kMaxSocketNameBytes
    std::uint32_t reserved0;
    // The name of the sender's socket inside the user's private place
    // (shm/private_place.h): letters, digits, '-' and '.', checked before use.
    char socket_name[kMaxSocketNameBytes];
    // Per slot (atomic, written while the slot's sequence is odd): 1 when
    // the slot's pixels hold its frame (set for every write, cleared by a
    // sender that put the frame into its GPU ring only). Read under the
    // slot's seqlock like the pixels.
    std::uint32_t pixels_written[kMaxSlotCount];
    // Likewise: 1 when the slot's GPU image holds its frame. 0 for frames
    // published without the ring (images from memory, or after the sender
    // lost its GPU path): a GPU receiver then reads the pixels.
    std::uint32_t ring_written[kMaxSlotCount];
};
static_assert(std::is_standard_layout_v<GpuShareArea>);
static_assert(offsetof(GpuShareArea, device_uuid) == 16);
static_assert(offsetof(GpuShareArea, driver_uuid) == 32);
static_assert(offsetof(GpuShareArea, socket_name_length) == 48);
static_assert(offsetof(GpuShareArea, socket_name) == 56);
static_assert(offsetof(GpuShareArea, pixels_written) == 160);
static_assert(offsetof(GpuShareArea, ring_written) == 224);
static_assert(sizeof(GpuShareArea) == 288);
static_assert(kGpuAreaOffset >= sizeof(SegmentHeader) + std::uint64_t{kMaxSlotCount} * sizeof(SlotHeader));
static_assert(kGpuAreaOffset + sizeof(GpuShareArea) <= 2048);  // 2048..4095 unused (frame sync until version 4)

}  // namespace spout::shm::layout
