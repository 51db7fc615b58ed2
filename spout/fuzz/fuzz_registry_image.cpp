// Arbitrary bytes as a registry: validation and reading every entry, as a
// process does before it believes anything in the registry.
#include <cstddef>
#include <cstdint>

#include "aligned_image.h"
#include "shm/layout.h"
#include "shm/validation.h"

using namespace spout::shm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    AlignedImage image(data, size);
    const auto layout = validate_registry(image.data(), image.size());
    if (!layout) return 0;
    const auto* entries = reinterpret_cast<const layout::RegistryEntry*>(image.data() + sizeof(layout::RegistryHeader));
    EntrySnapshot snapshot;
    for (std::uint32_t index = 0; index < layout->capacity; ++index) {
        if (read_entry(entries[index], snapshot) != EntryCheck::used) continue;
        // What a used entry promises must hold.
        if (!valid_sender_name(snapshot.name_view()) || !frame_bytes(snapshot.geometry) || snapshot.segment_id == 0 ||
            snapshot.name[snapshot.name_length] != '\0') {
            __builtin_trap();
        }
    }
    return 0;
}
