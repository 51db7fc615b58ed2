// The per-user registry of senders, mapped once per process and shared by
// every channel of the process. Changes happen under a robust process-shared
// mutex; the generation counter lets readers see without the lock that
// nothing changed. Entries whose owner died are reclaimed (entry freed,
// segment unlinked) whenever a lookup meets them and by every process when it
// first opens the registry.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shm/mapping.h"
#include "shm/validation.h"

namespace spout::shm {

class Registry {
public:
    // The registry of the current namespace (SPOUT_NAMESPACE), created on
    // first use; null when it cannot be created, mapped or validated.
    // Thread-safe; the same object is handed out while the namespace stays.
    static std::shared_ptr<Registry> current();
    // Opens (or creates) the registry called `object_name`; segments get
    // names with `segment_prefix`. For tests that plant hostile objects.
    static std::shared_ptr<Registry> open(const std::string& object_name, const std::string& segment_prefix);

    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;
    ~Registry();

    // Read without the lock.
    std::uint64_t generation() const;

    class Lock {
    public:
        Lock(Lock&& other) noexcept;
        Lock& operator=(Lock&&) = delete;
        ~Lock();

    private:
        friend class Registry;
        explicit Lock(pthread_mutex_t* mutex) : mutex_(mutex) {}
        pthread_mutex_t* mutex_;
    };
    // Nothing when the mutex is unusable (ENOTRECOVERABLE or worse). A lock
    // whose previous holder died is repaired before it is handed out.
    std::optional<Lock> lock();

    struct Found {
        std::uint32_t index = 0;
        EntrySnapshot entry;
    };
    // Lookups: only entries with a live owner are returned; dead ones met on
    // the way are reclaimed.
    std::optional<Found> find(const Lock&, std::string_view name);
    std::optional<Found> most_recent(const Lock&);
    std::vector<Found> live_entries(const Lock&);  // in registration order
    // Reclaims every dead or corrupt entry.
    void sweep(const Lock&);

    std::uint64_t allocate_segment_id(const Lock&);
    // Nothing when the registry is full.
    std::optional<std::uint32_t> add(const Lock&, std::string_view name, const FrameGeometry& geometry,
                                     const ProcessIdentity& owner, std::uint64_t segment_id);
    // True when entry `index` is still the one `owner` registered under `name`.
    bool owns(const Lock&, std::uint32_t index, std::string_view name, const ProcessIdentity& owner);
    void update(const Lock&, std::uint32_t index, const FrameGeometry& geometry, std::uint64_t segment_id);
    void remove(const Lock&, std::uint32_t index);

    std::string segment_name(std::uint64_t segment_id) const;
    const std::string& object_name() const { return object_name_; }

private:
    struct Key {
        explicit Key() = default;
    };

public:
    // Only open() makes registries; the key keeps make_shared usable.
    Registry(Key, Mapping mapping, RegistryLayout layout, std::string object_name, std::string segment_prefix);

private:

    layout::RegistryHeader& header() const;
    layout::RegistryEntry& entry(std::uint32_t index) const;
    pthread_mutex_t* mutex() const;
    void bump_generation();
    // Frees the entry and unlinks its segment.
    void reclaim(std::uint32_t index, std::uint64_t segment_id);
    // Checks one used entry; reclaims it when dead or corrupt.
    std::optional<EntrySnapshot> live_entry(std::uint32_t index);

    Mapping mapping_;
    RegistryLayout layout_;
    std::string object_name_;
    std::string segment_prefix_;
};

}  // namespace spout::shm
