/* A C program built against the installed library through its CMake
 * package. Without an OpenGL context nothing can be sent, and the calls
 * must say so rather than fail in any other way. */
#include <stdio.h>

#include <spout_c.h>

int main(void) {
    spout_sender_info senders[8];
    size_t live = spout_list_senders(senders, 8);
    spout_handle* handle = spout_create();
    if (handle == NULL) return 1;
    spout_set_sender_name(handle, "c consumer");
    bool sent = spout_send_texture(handle, 1, 0x0DE1 /* GL_TEXTURE_2D */, 4, 4, false, 0);
    bool received = spout_receive_texture(handle, 1, 0x0DE1, false, 0);
    printf("senders=%zu sent=%d received=%d name=%s\n", live, sent, received,
           spout_get_sender_name(handle) ? spout_get_sender_name(handle) : "(none)");
    spout_destroy(handle);
    return 0;
}
