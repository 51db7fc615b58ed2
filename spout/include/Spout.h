// Public interface of the texture-sharing library.
//
// A Spout object is either a sender (SetSenderName, SendTexture, ReleaseSender)
// or a receiver (SetReceiverName, ReceiveTexture, ...). Frames travel between
// processes of the same user through shared memory; the OpenGL work (readback
// on send, upload on receive) happens in whatever context is current on the
// calling thread. The library restores every OpenGL binding and pixel-store
// setting it changes before a call returns.
//
// The member function names follow the established texture-sharing API that
// applications already call, so that code written against it ports unchanged.
#pragma once

#include <memory>
#include <string>
#include <vector>

class Spout {
public:
    Spout();
    virtual ~Spout();

    Spout(const Spout&) = delete;
    Spout& operator=(const Spout&) = delete;
    Spout(Spout&&) = delete;
    Spout& operator=(Spout&&) = delete;

    // ---- sending -------------------------------------------------------
    // Stores the name under which SendTexture publishes; nothing is
    // registered until the first successful SendTexture.
    void SetSenderName(const char* sender_name);
    // Reads level 0 of the texture and publishes it as the next frame.
    // Returns true once the frame is published.
    bool SendTexture(unsigned int texture_id, unsigned int texture_target,
                     unsigned int width, unsigned int height,
                     bool invert, unsigned int host_fbo);
    // Withdraws the sender and gives back its shared memory. Idempotent.
    void ReleaseSender();

    // ---- receiving -----------------------------------------------------
    // Follow only the sender of this name. Without a name the receiver
    // follows the active sender (the most recently registered live one).
    void SetReceiverName(const char* sender_name);
    // Uploads the newest frame of the connected sender into the texture.
    bool ReceiveTexture(unsigned int texture_id, unsigned int texture_target,
                        bool invert, unsigned int host_fbo);
    // The connected sender as of the latest ReceiveTexture.
    unsigned int GetSenderWidth();
    unsigned int GetSenderHeight();
    // Null before any connection; otherwise valid until the next call on
    // this object.
    const char* GetSenderName();
    // True while the connected sender has a frame newer than the last one
    // copied into the caller's texture.
    bool IsUpdated();
    // Disconnects from the sender. Idempotent.
    void ReleaseReceiver();

    // ---- discovery -----------------------------------------------------
    // Names of the live senders, in registration order.
    std::vector<std::string> GetSenderList();
    // Copies the active sender's name, NUL-terminated, into a buffer of at
    // least 256 bytes. False when there is no live sender.
    bool GetActiveSender(char* sender_name);
    // Size and OpenGL internal format of the named live sender. The share
    // handle is always null: frames travel through shared memory.
    bool GetSenderInfo(const char* sender_name, unsigned int& width,
                       unsigned int& height, void*& share_handle,
                       unsigned long& format);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
