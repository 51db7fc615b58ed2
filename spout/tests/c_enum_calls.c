/* Calls of the C interface with enum values a C program may pass: any int.
 * Compiled as C, where a value outside the enumerators is a valid value of
 * the enum type; the same value made in C++ would be undefined already. */
#include "c_enum_calls.h"

bool c_send_image_as(spout_handle* handle, const void* pixels, uint32_t width, uint32_t height, int layout,
                     ptrdiff_t row_stride, int order) {
    return spout_send_image(handle, pixels, width, height, (spout_pixel_layout)layout, row_stride,
                            (spout_row_order)order);
}

bool c_send_image_synced_as(spout_handle* handle, const void* pixels, uint32_t width, uint32_t height, int layout,
                            ptrdiff_t row_stride, int order) {
    return spout_send_image_synced(handle, pixels, width, height, (spout_pixel_layout)layout, row_stride,
                                   (spout_row_order)order, 0);
}

bool c_begin_image_as(spout_handle* handle, uint32_t width, uint32_t height, int layout) {
    spout_image_view view;
    return spout_begin_image(handle, width, height, (spout_pixel_layout)layout, &view);
}

bool c_receive_image_as(spout_handle* handle, void* pixels, uint32_t width, uint32_t height, int layout,
                        ptrdiff_t row_stride, int order) {
    return spout_receive_image(handle, pixels, width, height, (spout_pixel_layout)layout, row_stride,
                               (spout_row_order)order, NULL);
}

const char* c_status_text_as(int status) { return spout_status_text((spout_status)status); }
