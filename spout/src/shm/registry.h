// The per-user registry of senders, mapped once per process and shared by
// every channel of the process. There is no lock to wait for: an entry
// belongs to whoever holds its kernel byte-range lock (entry_lock.h), which
// the kernel drops when the owner dies or calls exec, and entries change
// state by compare-and-swap. Readers copy an entry under its seqlock and ask
// the kernel whether its owner lives; the generation counter lets them see
// without reading entries that nothing changed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"
#include "shm/outcome.h"
#include "shm/registry_file.h"
#include "shm/validation.h"

namespace spout::shm {

using base::UniqueFd;

// Where a sender's frames are: its pid and descriptor of the segment memfd
// (receivers open /proc/<pid>/fd/<fd>), checked against the inode and the id.
struct SegmentRef {
    std::int32_t owner_pid = 0;
    std::int32_t fd = -1;
    std::uint64_t inode = 0;
    std::uint64_t segment_id = 0;
};

class Registry {
public:
    // The registry of the current namespace (SPOUT_NAMESPACE), opened or
    // created on first use and opened afresh once it went stale (removed,
    // replaced, spoilt). Null, with the reason in `outcome`, when there is
    // none to be had. Thread-safe. Only with `create` (senders) is a
    // missing registry made: looking for senders leaves no file behind.
    static std::shared_ptr<Registry> current(Outcome* outcome = nullptr, bool create = false);

    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;
    ~Registry();

    std::uint64_t generation() const;
    bool stale() const;
    const std::string& path() const { return file_.path; }
    std::uint32_t capacity() const { return file_.layout.capacity; }

    struct Found {
        std::uint32_t index = 0;
        EntrySnapshot entry;
    };
    // Used entries with a live owner only.
    std::optional<Found> find(std::string_view name) const;
    std::optional<Found> most_recent() const;
    std::vector<Found> live_entries() const;  // in registration order
    bool owner_alive(std::uint32_t index) const;

    // An entry this process owns: its own description of the registry file
    // holds the entry's lock for as long as the claim lives.
    class Claim {
    public:
        Claim() = default;
        Claim(Claim&&) noexcept = default;
        Claim& operator=(Claim&&) noexcept = default;
        ~Claim();
        bool valid() const { return fd_.valid(); }
        std::uint32_t index() const { return index_; }

    private:
        friend class Registry;
        UniqueFd fd_;
        std::uint32_t index_ = 0;
        std::uint64_t segment_id_ = 0;
        std::int32_t pid_ = 0;
        std::shared_ptr<std::atomic<std::uint32_t>> held_count_;
    };
    // Registers `name`: NameTaken when a live sender has it, TooManySenders
    // past the per-process cap, RegistryFull when no entry is free or dead.
    std::optional<Claim> claim(std::string_view name, const FrameGeometry& geometry, const SegmentRef& segment,
                               Outcome& outcome);
    // True while the entry still says what this claim wrote (nobody spoilt
    // it or the registry file).
    bool holds(const Claim& claim) const;
    // A new segment (geometry change) for a held entry.
    void update(Claim& claim, const FrameGeometry& geometry, const SegmentRef& segment);
    // Frees the entry (if it still says ours) and drops its lock.
    void withdraw(Claim& claim);

    // Only current() makes registries; the key keeps make_shared usable.
    struct Key {
        explicit Key() = default;
    };
    Registry(Key, RegistryFile file);

private:
    layout::RegistryHeader& header() const;
    layout::RegistryEntry& entry(std::uint32_t index) const;
    void bump_generation();
    std::optional<Found> live_entry(std::uint32_t index) const;
    bool take(Claim& claim, std::uint32_t index, std::string_view name, const FrameGeometry& geometry,
              const SegmentRef& segment);

    RegistryFile file_;
    // Entries this process holds, for the per-process cap.
    std::shared_ptr<std::atomic<std::uint32_t>> held_count_;
};

}  // namespace spout::shm
