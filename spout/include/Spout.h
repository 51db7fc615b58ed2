// Public interface of the texture-sharing library.
//
// A Spout object is either a sender (SetSenderName, SendTexture or SendImage,
// ReleaseSender) or a receiver (SetReceiverName, ReceiveTexture or
// ReceiveImage, ...). Frames travel between processes of the same user
// through shared memory; the OpenGL work (readback on send, upload on
// receive) happens in whatever context is current on the calling thread.
// Images in memory (SendImage, BeginImage, ReceiveImage, GetFrameInfo) need
// no OpenGL at all, and mix freely with textures: a memory sender's frames
// reach texture receivers exactly as a texture sender's do, and the other
// way round. The library restores every OpenGL binding and pixel-store
// setting it changes before a call returns.
//
// OpenGL: a desktop OpenGL context (EGL or GLX) must be current for
// SendTexture and ReceiveTexture; with none current, or an OpenGL ES one,
// they return false without touching OpenGL. Both check their arguments
// before acting, raise no GL error of their own and leave the caller's
// pending glGetError flags alone. (One exception: in a compatibility-profile
// context, or one without direct state access, a texture of another target
// can be told only by binding it, and the GL_INVALID_OPERATION that raises is
// taken back with one glGetError, which returns a pending error of the
// caller's instead where the driver keeps only one.) Texture ids name
// GL_TEXTURE_2D textures; level 0 is used.
//
// Formats: a frame carries its texture's internal format and arrives bit
// for bit: GL_RGBA8, GL_SRGB8_ALPHA8, GL_RGBA16F, GL_RGBA32F, GL_RGB10_A2,
// GL_RGBA16, GL_RGB8, GL_SRGB8, GL_RGB16F, GL_RGB32F, GL_RG8, GL_RG16F,
// GL_RG32F, GL_R8, GL_R16F, GL_R32F. A texture made with an unsized format
// (GL_RGBA, GL_RGB, GL_RG, GL_RED) that the driver stores in 8-bit channels
// counts as GL_RGBA8, GL_RGB8, GL_RG8 or GL_R8.
//
// host_fbo: zero leaves the framebuffer bindings as they are. A non-zero
// value names the caller's framebuffer object, which is bound to
// GL_FRAMEBUFFER (draw and read) when a successful call returns; it must be
// a framebuffer (a name bound at least once), else the call fails and
// changes nothing.
//
// A Spout object is for one thread at a time; any number of objects may be
// used at once, in one process or many.
//
// The member function names follow the established texture-sharing API that
// applications already call, so that code written against it ports unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Why Spout::WaitForFrame returned.
enum class FrameWait : int {
    NewFrame = 0,    // the sender has a frame newer than the last one received
    Timeout = 1,     // the timeout passed first
    SenderGone = 2,  // the connected sender withdrew or its process ended
    Cancelled = 3,   // CancelWait was called (possibly before the wait began)
    Error = 4,       // the sender's shared memory could not be used for waiting
};

// How a receive begun by Spout::BeginReceiveTexture stands.
enum class QueuedReceive : int {
    Delivered = 0,  // the texture holds the whole frame, now received
    Pending = 1,    // the GPU has not done the copy yet: ask again
    Overtaken = 2,  // the sender rewrote the frame during the copy: the
                    // texture may hold parts of two frames; receive again
    Nothing = 3,    // no receive is begun (or it was finished, or dropped)
    Error = 4,      // not the context the receive was begun in (it stays
                    // begun), or the GPU's wait failed (it is dropped)
};

// Why the latest call of a Spout object returned false (Ok after a call that
// succeeded). The numbers are fixed: they are also the C interface's.
enum class SpoutStatus : int {
    Ok = 0,
    NoContext = 1,            // no desktop OpenGL context is current
    BadTarget = 2,            // the target is not GL_TEXTURE_2D
    NotATexture = 3,          // the id is not a texture of that target
    TextureSizeMismatch = 4,  // level 0 is not width x height (or has no storage)
    UnsupportedFormat = 5,    // the texture's format is not one of the list
    BadFramebuffer = 6,       // host_fbo is not a framebuffer
    NameEmpty = 7,
    NameTooLong = 8,            // more than 255 bytes
    NameNotUtf8 = 9,            // not valid UTF-8, or holds a NUL
    NameTaken = 10,             // a live sender (of any process) has the name
    TooManySenders = 11,        // this process holds the most senders one process may
    RegistryFull = 12,          // every entry of the user's registry is in use
    RegistryUnavailable = 13,   // no safe registry file (another user's file in the way, ...)
    RegistryIncompatible = 14,  // the registry is of another layout version
    SharedMemoryFailed = 15,    // memory, descriptors or mappings could not be had
    NoSender = 16,              // no such live sender (or, without a name, none at all)
    NoFrame = 17,               // the sender has published no frame yet
    UnusableFrame = 18,         // the frame's description does not hold up, or cannot be shared
    FrameOvertaken = 19,        // the sender overwrote the frame during every copy attempt
    SenderUnreachable = 20,     // its frames cannot be opened from here (another PID namespace,
                                // /proc not mounted, not the sealed memory its entry names)
    NullArgument = 21,          // a required pointer was null
    InvalidArgument = 22,       // an argument outside what the call accepts
};

// ---- images in memory ---------------------------------------------------
// Pixel layouts of images in the caller's memory. RGBX8/BGRX8 carry a
// fourth byte that is ignored on sending (alpha 255) and written as 255 on
// receiving. RGBA16F holds IEEE half floats, RGBA32F single floats.
enum class PixelLayout : unsigned int {
    RGBA8 = 1,
    BGRA8 = 2,
    RGBX8 = 3,
    BGRX8 = 4,
    RGB8 = 5,
    BGR8 = 6,
    GRAY8 = 7,
    RGBA16F = 8,
    RGBA32F = 9,
};

// Which image row comes first in the caller's memory: the top one, as image
// libraries keep them, or the bottom one, as OpenGL's texel rows are.
enum class RowOrder : unsigned int { TopFirst = 0, BottomFirst = 1 };

// A published frame's description.
struct FrameInfo {
    unsigned int width = 0;
    unsigned int height = 0;
    unsigned int gl_internal_format = 0;  // e.g. GL_RGBA8 (0x8058)
    std::uint64_t frame_number = 0;       // grows by one per published frame
    std::int64_t publish_time_ns = 0;     // CLOCK_MONOTONIC
};

// The frame slot handed out by BeginImage. top_row is the image's top row;
// row_stride (bytes, signed) leads from one image row to the one below it,
// negative since the slot keeps OpenGL's row order (bottom row first).
struct ImageView {
    void* top_row = nullptr;
    std::ptrdiff_t row_stride = 0;
    unsigned int width = 0;
    unsigned int height = 0;
    PixelLayout layout = PixelLayout::RGBA8;
    // While any copy of this is held, the memory the view points into stays
    // mapped (or allocated), even once the Spout object has moved on to
    // another size, released the sender or been destroyed: a caller that
    // cannot stop every reader of the view in time (an array handed to
    // other code, say) gets stale pixels instead of a crash. Writing through
    // the view after CommitImage or AbortImage is still wrong: the slot may
    // hold a later frame by then.
    std::shared_ptr<const void> keep_alive;
};

class Spout {
public:
    Spout();
    virtual ~Spout();

    Spout(const Spout&) = delete;
    Spout& operator=(const Spout&) = delete;
    Spout(Spout&&) = delete;
    Spout& operator=(Spout&&) = delete;

    // ---- sending -------------------------------------------------------
    // Stores the name under which SendTexture publishes (null means empty);
    // nothing is registered until the first successful SendTexture. A new
    // name takes over at the next successful SendTexture, which withdraws
    // the old one; until then the sender stays under the old name.
    void SetSenderName(const char* sender_name);
    // Reads level 0 of the texture and publishes it as the next frame; with
    // invert the published frame is the texture upside down. A size or
    // format different from the previous frame's republishes the sender.
    // Returns true once the frame is published. False, with nothing
    // published, when no usable context is current, the target is not
    // GL_TEXTURE_2D, the id is not a texture of that target, level 0 is not
    // exactly width by height, its format is not one of the above, the name
    // is empty, longer than 255 bytes or another live sender's, host_fbo is
    // not a framebuffer, or shared memory fails.
    //
    // Frame sync: when receivers have asked for it (SetFrameSync), the call
    // first waits until each of them has taken the previous frame, for at
    // most sync_timeout_ms; a receiver that is slow, stopped or dead costs
    // no more than that, and one whose process ended leaves the sync set.
    // With no such receiver there is no wait. Receivers blocked in
    // WaitForFrame are woken once the frame is published (with none
    // waiting, that costs no system call).
    // The first form waits at most kDefaultFrameSyncTimeoutMs.
    static constexpr unsigned int kDefaultFrameSyncTimeoutMs = 20;
    bool SendTexture(unsigned int texture_id, unsigned int texture_target, unsigned int width, unsigned int height,
                     bool invert, unsigned int host_fbo);
    bool SendTexture(unsigned int texture_id, unsigned int texture_target, unsigned int width, unsigned int height,
                     bool invert, unsigned int host_fbo, unsigned int sync_timeout_ms);
    // Receivers in this sender's frame-sync set now (those whose process
    // still runs); 0 when not sending.
    unsigned int GetFrameSyncReceivers();
    // Withdraws the sender and gives back its shared memory. Idempotent,
    // needs no context; the name is kept for a later SendTexture.
    void ReleaseSender();

    // Publishes an image from memory as the next frame, under the name set
    // with SetSenderName, exactly as SendTexture would publish a texture of
    // that content; no OpenGL context is needed. `pixels` points at the
    // first row in memory of `order`; row_stride is the signed distance in
    // bytes from one row to the next in that order (at least one row's
    // bytes in magnitude). 8-bit layouts publish GL_RGBA8 frames, converted
    // inside the one copy (RGB/BGR/GRAY: alpha 255; X: alpha 255);
    // RGBA16F publishes GL_RGBA16F and RGBA32F publishes GL_RGBA32F, bit
    // for bit. A size or layout different from the previous frame's
    // republishes the sender, as for textures. False, with nothing
    // published and the previous frame intact, when pixels is null, a
    // dimension is zero or above 16384, the stride is smaller than a row,
    // the layout is unknown, the name is empty, longer than 255 bytes or
    // another live sender's, or shared memory fails.
    bool SendImage(const void* pixels, unsigned int width, unsigned int height, PixelLayout layout,
                   std::ptrdiff_t row_stride, RowOrder order);
    // With the frame-sync bound given, as for SendTexture.
    bool SendImage(const void* pixels, unsigned int width, unsigned int height, PixelLayout layout,
                   std::ptrdiff_t row_stride, RowOrder order, unsigned int sync_timeout_ms);
    // Zero-copy sending: hands out the next frame slot itself as `view`
    // (RGBA8, RGBA16F or RGBA32F only), top row first with a negative
    // stride, for the caller to fill; CommitImage publishes it. The slot
    // holds an older frame's pixels: write every one. AbortImage, another
    // BeginImage, SendImage, SendTexture or ReleaseSender drop it
    // unpublished: receivers never see a partial image and keep the
    // previous frame. The view stays valid until then. The sender's first
    // image, or one of another size or format, is handed out in a private
    // buffer instead and copied into a new slot at CommitImage, so that
    // receivers learn of the change only when the image is published.
    // False, with `view` untouched and nothing begun, for the reasons
    // SendImage refuses and for the other layouts.
    bool BeginImage(unsigned int width, unsigned int height, PixelLayout layout, ImageView& view);
    // Publishes the image begun last. False, with nothing published, when
    // none is begun or (for an image in a private buffer) the name has
    // meanwhile been taken or shared memory fails; the image is dropped.
    // Waits for frame-sync receivers as SendTexture does.
    bool CommitImage();
    bool CommitImage(unsigned int sync_timeout_ms);
    // Drops the image begun last, if any.
    void AbortImage();

    // ---- receiving -----------------------------------------------------
    // Follow only the sender of this name (null means none); it is found
    // again when a sender of that name goes away and comes back. Without a
    // name the receiver follows the active sender (the most recently
    // registered live one).
    void SetReceiverName(const char* sender_name);
    // Uploads the newest frame of the connected sender into level 0 of the
    // texture; with invert the uploaded image is upside down. A texture
    // without storage (0x0) is given the frame's size and format first. A
    // texture of another size gets nothing: the call returns true and
    // IsUpdated() stays true, so that the caller reallocates it at
    // GetSenderWidth() x GetSenderHeight() and receives again. A texture of
    // another supported format takes the frame converted by OpenGL.
    // False when no usable context is current, the target is not
    // GL_TEXTURE_2D, the id is not a texture of that target or has a format
    // not listed above, host_fbo is not a framebuffer, there is no such
    // sender (or, without a name, no live sender), it has sent no frame yet,
    // or its frame description is not valid. A torn frame is never
    // delivered: the frame goes straight into the texture and the sender's
    // sequence vouches for it afterwards; one the sender overtook mid-copy
    // is copied again, out of the slot and checked first. After too many
    // frames overtaken the call returns false (FrameOvertaken), and the
    // texture is as it was or holds one whole earlier frame of the sender
    // (the last a checked copy vouched for, which the receiver keeps). One
    // copy a frame so; two for the first frame from a sender, for an
    // overtaken one, and with invert from shared memory.
    bool ReceiveTexture(unsigned int texture_id, unsigned int texture_target, bool invert, unsigned int host_fbo);
    // Off by default. On: ReceiveTexture copies the frame straight into the
    // caller's texture and checks it there, as it does by default, but keeps
    // no whole frame to fall back on (with invert, a frame from shared
    // memory still takes two copies). A successful receive still delivers
    // one whole frame; one that returns false (FrameOvertaken, a sender
    // rewriting its frames on purpose) may leave parts of two frames in the
    // texture. For callers that show only textures whose receive succeeded,
    // such as one that receives into a second texture and swaps, and that
    // would rather not keep a frame's memory per receiver.
    void SetDirectReceive(bool enabled);
    bool GetDirectReceive();
    // A receive that does not wait for the GPU, for callers with a frame
    // loop of their own (a compositor, a video mixer): as ReceiveTexture
    // with SetDirectReceive on, except that a frame that comes through GPU
    // memory is only queued. The call returns once the copy is submitted,
    // and FinishReceiveTexture tells later, within the same context,
    // whether the texture holds the whole frame; until then the frame does
    // not count as received (IsUpdated stays true, frame sync waits). A
    // frame from shared memory is copied and checked at once, and the next
    // FinishReceiveTexture reports it Delivered. Returns as ReceiveTexture
    // (true with nothing begun when the texture's size differs). Any other
    // receive, ReleaseReceiver, and the next BeginReceiveTexture drop a
    // receive begun and not finished.
    bool BeginReceiveTexture(unsigned int texture_id, unsigned int texture_target, bool invert, unsigned int host_fbo);
    // Waits up to timeout_ms for the begun receive (0 only looks).
    QueuedReceive FinishReceiveTexture(unsigned int timeout_ms);
    // The connected sender as of the latest ReceiveTexture or ReceiveImage
    // (its newest frame's size); 0 when that call found no sender, or after
    // ReleaseReceiver.
    unsigned int GetSenderWidth();
    unsigned int GetSenderHeight();
    // Name of the sender connected as of the latest ReceiveTexture or
    // ReceiveImage. Null before any connection, when that call found no
    // sender, and after ReleaseReceiver; otherwise valid until the next call
    // on this object.
    const char* GetSenderName();
    // True while the connected sender has a frame newer than the last one
    // copied into the caller's texture or memory. Connects first, like
    // ReceiveTexture, so a poller sees a new frame as soon as it is
    // published. Needs no context; does not change what GetSenderName and
    // friends report.
    bool IsUpdated();
    // Disconnects from the sender and forgets which frame was copied.
    // Idempotent, needs no context; the followed name is kept.
    void ReleaseReceiver();

    // ---- waiting for frames --------------------------------------------
    // Blocks until the sender has a frame newer than the last one received
    // here (ReceiveTexture or ReceiveImage), using no CPU meanwhile, and says why it woke:
    // NewFrame (within microseconds of the publish; receive it next),
    // Timeout, SenderGone (withdrawn, or its process ended, even by
    // SIGKILL), Cancelled or Error. Connects first, like IsUpdated; with no
    // sender at the start it waits for one to appear and publish. A sender
    // that changes size is followed, not reported gone. Returns at once with
    // NewFrame when such a frame is already there; timeout_ms 0 only looks.
    // Needs no context. Nothing another process writes into shared memory
    // can make it return later than the timeout.
    FrameWait WaitForFrame(unsigned int timeout_ms);
    // The same wait for a caller that tracks frames itself (GetFrameInfo):
    // until the newest frame's number is not frame_number.
    FrameWait WaitForFrameAfter(std::uint64_t frame_number, unsigned int timeout_ms);
    // Makes the current WaitForFrame of this object return Cancelled. The
    // one call that may come from any thread while another uses the object.
    // When no wait runs, the next one returns Cancelled at once.
    void CancelWait();
    // Frame sync, off by default: while on, this receiver's sender waits
    // before each send until it has taken the previous frame (within the
    // sender's bound). A frame counts as taken once ReceiveTexture or
    // ReceiveImage copied it.
    void SetFrameSync(bool enabled);
    bool GetFrameSync();
    // True while frame sync is on and the connected sender waits for this
    // receiver, as of the latest call that connected (a receive, a wait,
    // IsUpdated, GetFrameInfo). A sender waits for 32 receivers at most: one
    // beyond them is told so here (false), runs unsynced and may miss
    // frames, and takes a place that comes free with the next frame it
    // receives.
    bool IsFrameSynced();
    // Describes the newest frame of the sender this receiver follows,
    // connecting first like IsUpdated; copies nothing, needs no context and
    // does not mark the frame received. False when there is no such sender
    // or it has published nothing yet.
    bool GetFrameInfo(FrameInfo& info);
    // Copies the newest frame into the caller's memory, in one pass that
    // converts it into `layout` and puts its rows in `order` (pixels and
    // row_stride as for SendImage); no context needed. Layouts: RGBA8,
    // BGRA8, RGBX8, BGRX8 (the fourth byte written as 255), RGB8, BGR8 from
    // GL_RGBA8 and GL_SRGB8_ALPHA8 frames (the stored bytes), from GL_RGB8
    // and GL_SRGB8 frames (the stored bytes, alpha 255) and from
    // GL_RGBA16F / GL_RGBA32F frames (clamped to 0..1 and rounded to
    // nearest, as OpenGL converts; NaN gives 0); RGBA16F from GL_RGBA16F
    // and RGBA32F from GL_RGBA32F frames, bit for bit. Returns true once the
    // image holds the frame: the frame counts as received (IsUpdated()
    // turns false), GetSenderName/Width/Height describe its sender and
    // *info (when not null) the frame. A frame of another size, or of a
    // format this layout cannot be given from, returns false with nothing
    // written, *info describing the frame, GetSenderWidth/Height its size
    // and IsUpdated() still true, so that the caller makes room (or asks
    // for another layout) and receives again. False with nothing written
    // and *info untouched, too, for a null pointer, a zero or oversized
    // dimension, a stride smaller than a row, an unknown layout or row
    // order, no such sender or no frame yet. A torn frame is never
    // delivered: the copy is checked against the sender's sequence, and one
    // that the sender overtook is made again from a checked private copy of
    // the slot. After too many frames overtaken mid-copy (a sender rewriting
    // its newest frame on purpose) the call returns false (FrameOvertaken)
    // and the image may hold parts of two frames.
    bool ReceiveImage(void* pixels, unsigned int width, unsigned int height, PixelLayout layout,
                      std::ptrdiff_t row_stride, RowOrder order, FrameInfo* info);

    // Whether frames stay on the GPU: for a sender, its latest SendTexture
    // also went into exported GPU memory that receivers on its device
    // import; for a receiver, its latest ReceiveTexture copied the frame
    // from there on the GPU. False on the shared-memory path (no
    // GL_EXT_memory_object_fd, no Vulkan loader or matching device, a
    // format without a Vulkan equivalent, SPOUT_GPU_SHARING=0, images from
    // memory), which delivers the same pixels.
    bool GetGpuSharing();
    // For a receiver whose sender offers its frames on the GPU but whose
    // latest ReceiveTexture took them from shared memory: a sentence saying
    // why, for example what it refused of what the sender handed over (a
    // descriptor that is not a sealed memfd, memory smaller than the image).
    // Empty when nothing was refused. Valid until the next call.
    const char* GetGpuSharingRefusal() const;

    // ---- discovery -----------------------------------------------------
    // Names of the live senders, in registration order.
    std::vector<std::string> GetSenderList();
    // Copies the active sender's name, NUL-terminated, into a buffer of at
    // least 256 bytes. False when there is no live sender.
    bool GetActiveSender(char* sender_name);
    // Size and OpenGL internal format of the named live sender. The share
    // handle is always null: frames travel through shared memory. False,
    // with the outputs untouched, when there is no live sender of that name.
    bool GetSenderInfo(const char* sender_name, unsigned int& width, unsigned int& height, void*& share_handle,
                       unsigned long& format);

    // ---- why a call failed ---------------------------------------------
    // The reason for the latest false return of this object's calls (Ok
    // after a success); every member that can fail sets it.
    SpoutStatus GetLastStatus() const;
    // A sentence naming what was in the way, for example the process that
    // holds a name or the path and owner of a file that blocks the registry;
    // empty when the status says it all. Valid until the next call.
    const char* GetLastStatusDetail() const;
    // A fixed English text for each status (never null).
    static const char* StatusText(SpoutStatus status);

private:
    bool receive_texture(unsigned int texture_id, unsigned int texture_target, bool invert, unsigned int host_fbo,
                         bool queue);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};
