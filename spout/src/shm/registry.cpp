#include "shm/registry.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <signal.h>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "shm/atomic_field.h"
#include "shm/shared_object.h"

namespace spout::shm {
namespace {

using namespace layout;

// How often to retry when the registry appears and disappears under us
// (another process creating it, or a test removing it).
constexpr int kOpenAttempts = 8;

bool init_mutex(pthread_mutex_t* mutex) {
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0) return false;
    const bool ok = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
                    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
                    pthread_mutex_init(mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    return ok;
}

// Builds a complete registry under a private name and then links it to the
// real name, so that no process ever maps a half-initialised registry.
std::optional<SharedObject> create_registry(const std::string& object_name) {
    static std::atomic<unsigned> counter{0};
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".init-%d-%u", static_cast<int>(::getpid()), counter.fetch_add(1));
    const std::string temporary = object_name + suffix;
    auto object = create_shared(temporary, kRegistryBytes);
    if (!object) return std::nullopt;
    auto& header = *reinterpret_cast<RegistryHeader*>(object->mapping.data());
    header.magic = kRegistryMagic;
    header.layout_version = kRegistryVersion;
    header.header_size = sizeof(RegistryHeader);
    header.entry_size = sizeof(RegistryEntry);
    header.capacity = kRegistryCapacity;
    header.total_size = kRegistryBytes;
    header.generation = 1;
    header.next_segment_id = 1;
    header.next_registration_order = 1;
    const bool ready = init_mutex(reinterpret_cast<pthread_mutex_t*>(header.mutex));
    const bool linked = ready && link_shared(temporary, object_name);
    const int saved = errno;
    unlink_shared(temporary);
    if (!linked) {
        errno = ready ? saved : ENOMEM;
        return std::nullopt;
    }
    return object;
}

// The id in a segment's name: exactly 16 lowercase hex digits, as
// segment_name() writes it.
std::optional<std::uint64_t> parse_segment_id(std::string_view digits) {
    if (digits.size() != 16) return std::nullopt;
    std::uint64_t id = 0;
    for (char c : digits) {
        const int value = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (value < 0) return std::nullopt;
        id = id << 4 | static_cast<std::uint64_t>(value);
    }
    return id;
}

}  // namespace

std::shared_ptr<Registry> Registry::current() {
    static std::mutex guard;
    static std::map<std::string, std::shared_ptr<Registry>> registries;
    const std::string prefix = object_name_prefix();
    const std::string name = prefix + "-registry";
    std::lock_guard lock(guard);
    auto& cached = registries[name];
    if (!cached) cached = open(name, prefix + "-frames-");
    return cached;
}

std::shared_ptr<Registry> Registry::open(const std::string& object_name, const std::string& segment_prefix) {
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        auto object = open_shared(object_name, Access::read_write);
        if (!object) {
            if (errno != ENOENT) return nullptr;  // there, but not ours or not usable
            object = create_registry(object_name);
            if (!object) {
                if (errno == EEXIST) continue;  // someone else won the race: open theirs
                return nullptr;
            }
        }
        const auto layout = validate_registry(object->mapping.data(), object->size);
        if (!layout) return nullptr;
        auto registry =
            std::make_shared<Registry>(Key{}, std::move(object->mapping), *layout, object_name, segment_prefix);
        // Whoever opens the registry cleans up after senders that died.
        if (auto held = registry->lock()) registry->sweep(*held);
        else return nullptr;
        return registry;
    }
    return nullptr;
}

Registry::Registry(Key, Mapping mapping, RegistryLayout layout, std::string object_name, std::string segment_prefix)
    : mapping_(std::move(mapping)),
      layout_(layout),
      object_name_(std::move(object_name)),
      segment_prefix_(std::move(segment_prefix)) {}

Registry::~Registry() = default;

RegistryHeader& Registry::header() const { return *reinterpret_cast<RegistryHeader*>(mapping_.data()); }

RegistryEntry& Registry::entry(std::uint32_t index) const {
    return reinterpret_cast<RegistryEntry*>(mapping_.data() + sizeof(RegistryHeader))[index];
}

pthread_mutex_t* Registry::mutex() const { return reinterpret_cast<pthread_mutex_t*>(header().mutex); }

std::uint64_t Registry::generation() const {
    return atomic_load(header().generation, std::memory_order_acquire);
}

void Registry::bump_generation() { atomic_fetch_add(header().generation, std::uint64_t{1}, std::memory_order_release); }

Registry::Lock::Lock(Lock&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}

Registry::Lock::~Lock() {
    if (mutex_) pthread_mutex_unlock(mutex_);
}

std::optional<Registry::Lock> Registry::lock() {
    const int result = pthread_mutex_lock(mutex());
    if (result == 0) return Lock(mutex());
    if (result != EOWNERDEAD) return std::nullopt;
    // The previous holder died inside a change. Marked consistent before
    // the repair: unlocking an inconsistent robust mutex (say, while an
    // exception leaves the repair) would make it unusable for everyone,
    // whereas dying during the repair just hands it to the next holder.
    if (pthread_mutex_consistent(mutex()) != 0) {
        pthread_mutex_unlock(mutex());
        return std::nullopt;
    }
    Lock held(mutex());
    // Changes write an entry's fields before marking it used and mark it
    // free before anything else, so the sweep leaves only whole entries of
    // live owners, and removes the segment a dying publisher left unentered.
    sweep(held);
    bump_generation();
    return held;
}

void Registry::reclaim(std::uint32_t index, std::uint64_t segment_id) {
    atomic_store(entry(index).state, std::uint32_t{kEntryFree}, std::memory_order_release);
    if (segment_id != 0) unlink_shared(segment_name(segment_id));
    bump_generation();
}

std::optional<EntrySnapshot> Registry::live_entry(std::uint32_t index) {
    EntrySnapshot snapshot;
    switch (read_entry(entry(index), snapshot)) {
        case EntryCheck::free:
            return std::nullopt;
        case EntryCheck::corrupt:
            // Its segment id cannot be believed: free the entry only.
            reclaim(index, 0);
            return std::nullopt;
        case EntryCheck::used:
            break;
    }
    if (!process_alive(snapshot.owner)) {
        reclaim(index, snapshot.segment_id);
        return std::nullopt;
    }
    return snapshot;
}

void Registry::sweep(const Lock&) {
    std::vector<std::uint64_t> referenced;
    for (std::uint32_t index = 0; index < layout_.capacity; ++index) {
        if (auto live = live_entry(index)) referenced.push_back(live->segment_id);
    }
    // Segments are created and entered in one hold of the lock, so under the
    // lock a segment that no entry names belongs to a sender that died
    // half-way through (re)publishing.
    for (const std::string& name : list_shared(segment_prefix_)) {
        // Names that are not exactly prefix + id belong to someone else (the
        // prefix of one namespace can begin another's name).
        const auto id = parse_segment_id(std::string_view(name).substr(segment_prefix_.size()));
        if (id && std::find(referenced.begin(), referenced.end(), *id) == referenced.end()) unlink_shared(name);
    }
    // Registries a creator did not live to publish.
    const std::string init_prefix = object_name_ + ".init-";
    for (const std::string& name : list_shared(init_prefix)) {
        int pid = 0;
        const std::string_view rest = std::string_view(name).substr(init_prefix.size());
        std::from_chars(rest.data(), rest.data() + rest.size(), pid);
        if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) unlink_shared(name);
    }
}

std::optional<Registry::Found> Registry::find(const Lock&, std::string_view name) {
    EntrySnapshot snapshot;
    for (std::uint32_t index = 0; index < layout_.capacity; ++index) {
        const EntryCheck check = read_entry(entry(index), snapshot);
        if (check == EntryCheck::free) continue;
        if (check == EntryCheck::used && snapshot.name_view() != name) continue;
        if (auto live = live_entry(index)) return Found{index, *live};
    }
    return std::nullopt;
}

std::optional<Registry::Found> Registry::most_recent(const Lock&) {
    // Newest first; an owner's liveness is only checked for candidates.
    std::vector<Found> candidates;
    EntrySnapshot snapshot;
    for (std::uint32_t index = 0; index < layout_.capacity; ++index) {
        const EntryCheck check = read_entry(entry(index), snapshot);
        if (check == EntryCheck::corrupt) reclaim(index, 0);
        if (check == EntryCheck::used) candidates.push_back({index, snapshot});
    }
    std::sort(candidates.begin(), candidates.end(), [](const Found& a, const Found& b) {
        return a.entry.registration_order > b.entry.registration_order;
    });
    for (const Found& candidate : candidates) {
        if (process_alive(candidate.entry.owner)) return candidate;
        reclaim(candidate.index, candidate.entry.segment_id);
    }
    return std::nullopt;
}

std::vector<Registry::Found> Registry::live_entries(const Lock&) {
    std::vector<Found> live;
    for (std::uint32_t index = 0; index < layout_.capacity; ++index) {
        if (auto snapshot = live_entry(index)) live.push_back({index, *snapshot});
    }
    std::sort(live.begin(), live.end(), [](const Found& a, const Found& b) {
        return a.entry.registration_order < b.entry.registration_order;
    });
    return live;
}

std::uint64_t Registry::allocate_segment_id(const Lock&) {
    std::uint64_t& next = header().next_segment_id;
    if (next == 0) next = 1;  // 0 means "no segment"
    return next++;
}

std::optional<std::uint32_t> Registry::add(const Lock&, std::string_view name, const FrameGeometry& geometry,
                                           const ProcessIdentity& owner, std::uint64_t segment_id) {
    if (!valid_sender_name(name)) return std::nullopt;
    for (std::uint32_t index = 0; index < layout_.capacity; ++index) {
        RegistryEntry& slot = entry(index);
        if (atomic_load(slot.state, std::memory_order_relaxed) != kEntryFree) continue;
        RegistryEntry fresh{};
        fresh.state = kEntryFree;
        fresh.name_length = static_cast<std::uint32_t>(name.size());
        std::memcpy(fresh.name, name.data(), name.size());
        fresh.width = geometry.width;
        fresh.height = geometry.height;
        fresh.gl_internal_format = geometry.gl_internal_format;
        fresh.bytes_per_pixel = geometry.bytes_per_pixel;
        fresh.owner_pid = owner.pid;
        fresh.owner_start_time = owner.start_time;
        fresh.segment_id = segment_id;
        fresh.registration_order = header().next_registration_order++;
        std::memcpy(&slot, &fresh, sizeof fresh);
        // Marked used only once whole: a holder dying before this leaves a free entry.
        atomic_store(slot.state, std::uint32_t{kEntryUsed}, std::memory_order_release);
        bump_generation();
        return index;
    }
    return std::nullopt;
}

bool Registry::owns(const Lock&, std::uint32_t index, std::string_view name, const ProcessIdentity& owner) {
    if (index >= layout_.capacity) return false;
    EntrySnapshot snapshot;
    return read_entry(entry(index), snapshot) == EntryCheck::used && snapshot.name_view() == name &&
           snapshot.owner == owner;
}

void Registry::update(const Lock&, std::uint32_t index, const FrameGeometry& geometry, std::uint64_t segment_id) {
    RegistryEntry& slot = entry(index);
    slot.width = geometry.width;
    slot.height = geometry.height;
    slot.gl_internal_format = geometry.gl_internal_format;
    slot.bytes_per_pixel = geometry.bytes_per_pixel;
    slot.segment_id = segment_id;
    bump_generation();
}

void Registry::remove(const Lock&, std::uint32_t index) {
    atomic_store(entry(index).state, std::uint32_t{kEntryFree}, std::memory_order_release);
    bump_generation();
}

std::string Registry::segment_name(std::uint64_t segment_id) const {
    char id[17];
    std::snprintf(id, sizeof id, "%016" PRIx64, segment_id);
    return segment_prefix_ + id;
}

}  // namespace spout::shm
