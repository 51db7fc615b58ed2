/* DMA-BUFs on the CPU side: the one exporter this program has, and the
 * reads of received ones.
 *
 * Frames come out of the library into memory, so the DMA-BUFs a node can
 * export are memfd pages made into a DMA-BUF by udmabuf: linear, and
 * written through the memfd's own mapping. Where the udmabuf device does
 * not open (no such driver, no permission) nothing is exported and nodes
 * offer memfds alone. VEMO_PIPEWIRE_UDMABUF names another device node. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/dma-buf.h>
#include <linux/udmabuf.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "mirror.h"

/* drm_fourcc.h's DRM_FORMAT_MOD_LINEAR: vendor none, code 0. */
#define VEMO_PW_MOD_LINEAR 0ull

static const char* udmabuf_device(void) {
    const char* named = getenv("VEMO_PIPEWIRE_UDMABUF");
    return named && *named ? named : "/dev/udmabuf";
}

size_t vemo_pw_export_modifiers(uint64_t* modifiers, size_t max) {
    const int fd = open(udmabuf_device(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || max == 0) {
        if (fd >= 0) close(fd);
        return 0;
    }
    close(fd);
    modifiers[0] = VEMO_PW_MOD_LINEAR;
    return 1;
}

int vemo_pw_export_dmabuf(int memfd, uint64_t size) {
    const int device = open(udmabuf_device(), O_RDWR | O_CLOEXEC);
    if (device < 0) return -errno;
    struct udmabuf_create create = {
        .memfd = (uint32_t)memfd, .flags = UDMABUF_FLAGS_CLOEXEC, .offset = 0, .size = size};
    const int made = ioctl(device, UDMABUF_CREATE, &create);
    const int error = errno;
    close(device);
    return made < 0 ? -error : made;
}

size_t vemo_pw_import_modifiers(uint64_t* modifiers, size_t max) {
    if (max == 0) return 0;
    modifiers[0] = VEMO_PW_MOD_LINEAR;
    return 1;
}

int64_t vemo_pw_dmabuf_size(int fd) {
    /* A DMA-BUF's size is fixed when it is made: what lseek says stays true. */
    const off_t end = lseek(fd, 0, SEEK_END);
    return end < 0 ? -1 : (int64_t)end;
}

bool vemo_pw_dmabuf_begin_read(int fd) {
    /* The sync ioctl would wait for the writer's fences; a poll of no time
     * tells whether there are any, so another process's device work costs
     * this frame, never a wait. */
    struct pollfd ready = {.fd = fd, .events = POLLIN};
    if (poll(&ready, 1, 0) != 1 || !(ready.revents & POLLIN)) return false;
    struct dma_buf_sync sync = {.flags = DMA_BUF_SYNC_START | DMA_BUF_SYNC_READ};
    return ioctl(fd, DMA_BUF_IOCTL_SYNC, &sync) == 0;
}

void vemo_pw_dmabuf_end_read(int fd) {
    struct dma_buf_sync sync = {.flags = DMA_BUF_SYNC_END | DMA_BUF_SYNC_READ};
    (void)ioctl(fd, DMA_BUF_IOCTL_SYNC, &sync);
}
