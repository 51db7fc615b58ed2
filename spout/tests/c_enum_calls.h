/* The C calls of c_enum_calls.c, for the C++ tests. */
#ifndef C_ENUM_CALLS_H
#define C_ENUM_CALLS_H

#include "spout_c.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Each of these takes the enum as a plain int and casts it in C, so the C++ tests can pass values
   that no enumerator names. */
bool c_send_image_as(spout_handle* handle, const void* pixels, uint32_t width, uint32_t height, int layout,
                     ptrdiff_t row_stride, int order);
/* Passes 0 as the synced call's last argument. */
bool c_send_image_synced_as(spout_handle* handle, const void* pixels, uint32_t width, uint32_t height, int layout,
                            ptrdiff_t row_stride, int order);
/* The view is filled into a local and discarded. */
bool c_begin_image_as(spout_handle* handle, uint32_t width, uint32_t height, int layout);
bool c_receive_image_as(spout_handle* handle, void* pixels, uint32_t width, uint32_t height, int layout,
                        ptrdiff_t row_stride, int order);
/* Any int reaches spout_status_text as a spout_status. */
const char* c_status_text_as(int status);

#ifdef __cplusplus
}
#endif

#endif
