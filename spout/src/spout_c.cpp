// The C interface: each function forwards to Spout or the sender directory
// and turns any C++ exception into the function's failure value, since none
// may cross into C.
#include "spout_c.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "Spout.h"
#include "c_enum_values.h"
#include "shm/sender_directory.h"

// Opaque handle that C callers hold; it owns one Spout by value, so every handle has its own
// sender and receiver state. spout_create makes it and spout_destroy is the only place it is
// freed.
struct spout_handle {
    Spout spout;
};

// The C values are the C++ ones.
static_assert(static_cast<int>(FrameWait::NewFrame) == SPOUT_WAIT_NEW_FRAME);
static_assert(static_cast<int>(FrameWait::Timeout) == SPOUT_WAIT_TIMEOUT);
static_assert(static_cast<int>(FrameWait::SenderGone) == SPOUT_WAIT_SENDER_GONE);
static_assert(static_cast<int>(FrameWait::Cancelled) == SPOUT_WAIT_CANCELLED);
static_assert(static_cast<int>(FrameWait::Error) == SPOUT_WAIT_ERROR);
static_assert(static_cast<int>(QueuedReceive::Delivered) == SPOUT_QUEUED_DELIVERED);
static_assert(static_cast<int>(QueuedReceive::Pending) == SPOUT_QUEUED_PENDING);
static_assert(static_cast<int>(QueuedReceive::Overtaken) == SPOUT_QUEUED_OVERTAKEN);
static_assert(static_cast<int>(QueuedReceive::Nothing) == SPOUT_QUEUED_NOTHING);
static_assert(static_cast<int>(QueuedReceive::Error) == SPOUT_QUEUED_ERROR);
// Keeps the default frame-sync timeout that C callers pass equal to the C++ default, so passing
// SPOUT_FRAME_SYNC_DEFAULT_TIMEOUT_MS behaves the same as the C++ default.
static_assert(Spout::kDefaultFrameSyncTimeoutMs == SPOUT_FRAME_SYNC_DEFAULT_TIMEOUT_MS);

namespace {

using spout::c_interface::from_c;

// Runs the call and returns its value, or on_failure if anything is thrown. Result is deduced from
// on_failure, so callers pick its type there: 0u gives unsigned int, and nullptr or a plain 0
// needs an explicit Result.
template <typename Result, typename Call>
Result guarded(Result on_failure, Call&& call) noexcept {
    try {
        return call();
    } catch (...) {
        return on_failure;
    }
}

// Overload for calls with no result: an exception is swallowed, so the C caller sees the call
// simply return.
template <typename Call>
void guarded(Call&& call) noexcept {
    try {
        call();
        // The C interface lets no exception out, and a call without a result has nothing to carry it in.
        // NOLINTNEXTLINE(bugprone-empty-catch)
    } catch (...) {
    }
}

// Aggregate initialisation fills spout_frame_info in declaration order, so this list must follow
// the C struct's field order.
spout_frame_info to_c(const FrameInfo& info) {
    return spout_frame_info{info.width, info.height, info.gl_internal_format, info.frame_number, info.publish_time_ns};
}

}  // namespace

extern "C" {

spout_handle* spout_create(void) {
    // Ownership passes to the C caller through release(). Result is spelled out because nullptr
    // alone would deduce std::nullptr_t. If allocation or Spout's constructor throws, the caller
    // gets nullptr.
    return guarded<spout_handle*>(nullptr, [] { return std::make_unique<spout_handle>().release(); });
}

void spout_destroy(spout_handle* handle) {
    // The unique_ptr adopts the handle and deletes it when the lambda ends. A null handle deletes
    // nothing. Each handle must be passed here once, since a second call would delete it again.
    guarded([handle] { std::unique_ptr<spout_handle> owned(handle); });
}

void spout_set_sender_name(spout_handle* handle, const char* name) {
    // A null handle makes the call a no-op. The name pointer is forwarded unchanged to
    // SetSenderName.
    if (handle) guarded([&] { handle->spout.SetSenderName(name); });
}

bool spout_send_texture(spout_handle* handle, unsigned int texture_id, unsigned int texture_target, unsigned int width,
                        unsigned int height, bool invert, unsigned int host_fbo) {
    if (!handle) return false;
    // A null handle and a thrown exception both give false, the same value as a send that
    // SendTexture itself reports as failed.
    return guarded(
        false, [&] { return handle->spout.SendTexture(texture_id, texture_target, width, height, invert, host_fbo); });
}

void spout_release_sender(spout_handle* handle) {
    if (handle) guarded([&] { handle->spout.ReleaseSender(); });
}

void spout_set_receiver_name(spout_handle* handle, const char* name) {
    if (handle) guarded([&] { handle->spout.SetReceiverName(name); });
}

bool spout_receive_texture(spout_handle* handle, unsigned int texture_id, unsigned int texture_target, bool invert,
                           unsigned int host_fbo) {
    if (!handle) return false;
    return guarded(false, [&] { return handle->spout.ReceiveTexture(texture_id, texture_target, invert, host_fbo); });
}

// These getters call Spout directly and map a null handle to 0, so 0 can mean either no handle or
// a sender of zero size.
unsigned int spout_get_sender_width(spout_handle* handle) { return handle ? handle->spout.GetSenderWidth() : 0; }

unsigned int spout_get_sender_height(spout_handle* handle) { return handle ? handle->spout.GetSenderHeight() : 0; }

// A null handle gives nullptr here, while spout_gpu_sharing_refusal and spout_last_status_detail
// give a string literal for a null handle.
const char* spout_get_sender_name(spout_handle* handle) { return handle ? handle->spout.GetSenderName() : nullptr; }

bool spout_is_updated(spout_handle* handle) {
    if (!handle) return false;
    return guarded(false, [&] { return handle->spout.IsUpdated(); });
}

// && short-circuits, so a null handle yields false without calling GetGpuSharing.
bool spout_gpu_sharing(spout_handle* handle) { return handle && handle->spout.GetGpuSharing(); }
const char* spout_gpu_sharing_refusal(spout_handle* handle) {
    return handle ? handle->spout.GetGpuSharingRefusal() : "";
}

void spout_release_receiver(spout_handle* handle) {
    if (handle) guarded([&] { handle->spout.ReleaseReceiver(); });
}

spout_wait_result spout_wait_for_frame(spout_handle* handle, unsigned int timeout_ms) {
    if (!handle) return SPOUT_WAIT_ERROR;
    // The cast is a plain value copy, valid only because the static_asserts above pin each
    // FrameWait value to its C counterpart.
    return guarded(SPOUT_WAIT_ERROR,
                   [&] { return static_cast<spout_wait_result>(handle->spout.WaitForFrame(timeout_ms)); });
}

spout_wait_result spout_wait_for_frame_after(spout_handle* handle, uint64_t frame_number, unsigned int timeout_ms) {
    if (!handle) return SPOUT_WAIT_ERROR;
    // Same as spout_wait_for_frame, but frame_number is forwarded so WaitForFrameAfter can wait
    // relative to a known frame.
    return guarded(SPOUT_WAIT_ERROR, [&] {
        return static_cast<spout_wait_result>(handle->spout.WaitForFrameAfter(frame_number, timeout_ms));
    });
}

void spout_cancel_wait(spout_handle* handle) {
    if (handle) guarded([&] { handle->spout.CancelWait(); });
}

void spout_set_frame_sync(spout_handle* handle, bool enabled) {
    if (handle) guarded([&] { handle->spout.SetFrameSync(enabled); });
}

bool spout_get_frame_sync(spout_handle* handle) { return handle && handle->spout.GetFrameSync(); }

void spout_set_direct_receive(spout_handle* handle, bool enabled) {
    if (handle) handle->spout.SetDirectReceive(enabled);
}

bool spout_get_direct_receive(spout_handle* handle) { return handle && handle->spout.GetDirectReceive(); }

// First half of a queued receive. Its result only says whether BeginReceiveTexture accepted the
// request. The outcome comes from spout_finish_receive_texture.
bool spout_begin_receive_texture(spout_handle* handle, unsigned int texture_id, unsigned int texture_target,
                                 bool invert, unsigned int host_fbo) {
    if (!handle) return false;
    return guarded(false,
                   [&] { return handle->spout.BeginReceiveTexture(texture_id, texture_target, invert, host_fbo); });
}

spout_queued_receive spout_finish_receive_texture(spout_handle* handle, unsigned int timeout_ms) {
    if (!handle) return SPOUT_QUEUED_ERROR;
    // QueuedReceive converts to the C enum by value, which the static_asserts above guarantee
    // lines up.
    return guarded(SPOUT_QUEUED_ERROR,
                   [&] { return static_cast<spout_queued_receive>(handle->spout.FinishReceiveTexture(timeout_ms)); });
}

bool spout_is_frame_synced(spout_handle* handle) { return handle && handle->spout.IsFrameSynced(); }

bool spout_send_texture_synced(spout_handle* handle, unsigned int texture_id, unsigned int texture_target,
                               unsigned int width, unsigned int height, bool invert, unsigned int host_fbo,
                               unsigned int sync_timeout_ms) {
    if (!handle) return false;
    return guarded(false, [&] {
        // Same SendTexture as spout_send_texture, with the extra sync_timeout_ms argument
        // selecting the overload that takes it.
        return handle->spout.SendTexture(texture_id, texture_target, width, height, invert, host_fbo, sync_timeout_ms);
    });
}

unsigned int spout_frame_sync_receivers(spout_handle* handle) {
    if (!handle) return 0;
    // 0u makes Result unsigned int, matching the C return type. Both a null handle and an
    // exception report zero receivers.
    return guarded(0u, [&] { return handle->spout.GetFrameSyncReceivers(); });
}
namespace {
// Per-thread result of the last spout_list_senders call. spout_list_status and
// spout_list_status_detail read it, so they only see listings made on the calling thread.
thread_local spout::shm::Outcome list_outcome;
static_assert(static_cast<int>(SpoutStatus::InvalidArgument) == SPOUT_STATUS_INVALID_ARGUMENT);
static_assert(static_cast<int>(SpoutStatus::NameTaken) == SPOUT_STATUS_NAME_TAKEN);
static_assert(static_cast<int>(SpoutStatus::SenderUnreachable) == SPOUT_STATUS_SENDER_UNREACHABLE);
}  // namespace

spout_status spout_last_status(const spout_handle* handle) {
    // A null handle reports SPOUT_STATUS_NULL_ARGUMENT rather than reading any stored status.
    return handle ? static_cast<spout_status>(handle->spout.GetLastStatus()) : SPOUT_STATUS_NULL_ARGUMENT;
}

const char* spout_last_status_detail(const spout_handle* handle) {
    return handle ? handle->spout.GetLastStatusDetail() : "";
}

// The C status is converted with from_c before lookup, so the text comes from Spout::StatusText.
const char* spout_status_text(spout_status status) { return Spout::StatusText(from_c<SpoutStatus>(status)); }

spout_status spout_list_status(void) { return static_cast<spout_status>(list_outcome.status); }
// The pointer refers into this thread's list_outcome.detail, so it reflects the latest listing
// made on this thread.
const char* spout_list_status_detail(void) { return list_outcome.detail.c_str(); }

bool spout_send_image(spout_handle* handle, const void* pixels, uint32_t width, uint32_t height,
                      spout_pixel_layout layout, ptrdiff_t row_stride, spout_row_order order) {
    if (!handle) return false;
    return guarded(false, [&] {
        return handle->spout.SendImage(pixels, width, height, from_c<PixelLayout>(layout), row_stride,
                                       from_c<RowOrder>(order));
    });
}

bool spout_begin_image(spout_handle* handle, uint32_t width, uint32_t height, spout_pixel_layout layout,
                       spout_image_view* view) {
    if (!handle || !view) return false;
    return guarded(false, [&] {
        ImageView begun;
        // The view is written only when BeginImage succeeds. On failure the caller's
        // spout_image_view is left untouched.
        if (!handle->spout.BeginImage(width, height, from_c<PixelLayout>(layout), begun)) return false;
        *view = spout_image_view{begun.top_row, begun.row_stride, begun.width, begun.height,
                                 static_cast<spout_pixel_layout>(begun.layout)};
        return true;
    });
}

bool spout_commit_image(spout_handle* handle) {
    if (!handle) return false;
    return guarded(false, [&] { return handle->spout.CommitImage(); });
}

bool spout_send_image_synced(spout_handle* handle, const void* pixels, uint32_t width, uint32_t height,
                             spout_pixel_layout layout, ptrdiff_t row_stride, spout_row_order order,
                             unsigned int sync_timeout_ms) {
    if (!handle) return false;
    return guarded(false, [&] {
        return handle->spout.SendImage(pixels, width, height, from_c<PixelLayout>(layout), row_stride,
                                       from_c<RowOrder>(order), sync_timeout_ms);
    });
}

bool spout_commit_image_synced(spout_handle* handle, unsigned int sync_timeout_ms) {
    if (!handle) return false;
    return guarded(false, [&] { return handle->spout.CommitImage(sync_timeout_ms); });
}

void spout_abort_image(spout_handle* handle) {
    if (handle) guarded([&] { handle->spout.AbortImage(); });
}

bool spout_get_frame_info(spout_handle* handle, spout_frame_info* info) {
    if (!handle || !info) return false;
    return guarded(false, [&] {
        FrameInfo found;
        // As with spout_begin_image, *info is written only when GetFrameInfo succeeds.
        if (!handle->spout.GetFrameInfo(found)) return false;
        *info = to_c(found);
        return true;
    });
}

bool spout_receive_image(spout_handle* handle, void* pixels, uint32_t width, uint32_t height, spout_pixel_layout layout,
                         ptrdiff_t row_stride, spout_row_order order, spout_frame_info* info) {
    if (!handle) return false;
    return guarded(false, [&] {
        FrameInfo found;
        const bool received = handle->spout.ReceiveImage(pixels, width, height, from_c<PixelLayout>(layout), row_stride,
                                                         from_c<RowOrder>(order), &found);
        // info is filled on success, and also on failure when a frame was seen. For example, a
        // failed receive with frame_number 42 still reports that frame's details, while
        // frame_number 0 leaves *info untouched.
        if (info && (received || found.frame_number != 0)) *info = to_c(found);
        return received;
    });
}

// Fills at most capacity entries but always returns the full sender count. For example, 5 senders
// with capacity 3 fill 3 entries and return 5. A null out only counts. An exception returns 0.
size_t spout_list_senders(spout_sender_info* out, size_t capacity) {
    return guarded<size_t>(0, [&] {
        // The status is reset to Ok first, so an error from an earlier listing on this thread does
        // not linger if list_senders reports nothing.
        list_outcome.set(SpoutStatus::Ok);
        const auto senders = spout::shm::list_senders(&list_outcome);
        const std::size_t filled = out ? std::min(capacity, senders.size()) : 0;
        for (std::size_t i = 0; i < filled; ++i) {
            const auto& sender = senders[i];
            spout_sender_info& info = out[i];
            // Each entry is zeroed before filling, so bytes past the copied name and any field not
            // set below read as zero.
            info = spout_sender_info{};
            // Names longer than SPOUT_MAX_NAME_BYTES are cut. The terminator is written at index
            // length, which relies on info.name holding one byte more than SPOUT_MAX_NAME_BYTES.
            const std::size_t length = std::min(sender.name.size(), std::size_t{SPOUT_MAX_NAME_BYTES});
            std::memcpy(info.name, sender.name.data(), length);
            info.name[length] = '\0';
            info.width = sender.geometry.width;
            info.height = sender.geometry.height;
            info.gl_internal_format = sender.geometry.gl_internal_format;
            info.pid = sender.pid;
            info.frames_sent = sender.frames_sent;
            info.newest_frame_time_ns = sender.newest_frame_time_ns;
            info.fps = sender.fps;
            info.gpu_sharing = sender.gpu_sharing;
        }
        // Returning senders.size() rather than filled lets a caller see that capacity was too
        // small and call again with a larger buffer.
        return senders.size();
    });
}

// Forwards the shared-memory monotonic clock, so C callers can compare against publish_time_ns and
// newest_frame_time_ns.
int64_t spout_monotonic_ns(void) { return spout::shm::monotonic_ns(); }

}  // extern "C"
