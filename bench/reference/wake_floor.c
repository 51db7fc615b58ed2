/* The floor under a waiting receiver's wake latency on this machine, with no
 * interpreter and no library: the bare futex measurement of bench.reference.bare_futex
 * in C. The sender copies each frame into a shared block as a send does, then
 * stores the time, bumps the counter and wakes every waiter; each receiver, a
 * process of its own, blocks on the counter and notes how long after the
 * stamp it ran again.
 *
 *     wake_floor RECEIVERS WIDTH HEIGHT FPS SECONDS
 *
 * Prints one JSON line per receiver, as bench.measure.waiting_worker's receivers do:
 * {"seen": [...], "latency_us": [...], "cpu_s": ..., "seconds": ...}. */
#define _GNU_SOURCE
#include <linux/futex.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

struct block {
    _Atomic uint32_t counter;
    _Atomic uint32_t ready; /* receivers blocked at least once */
    _Atomic int64_t published_ns;
    _Atomic int stop;
    _Atomic int print_turn; /* the receivers' reports, one whole line at a time */
};

static int64_t now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static double cpu_seconds(void) {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return (double)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           (double)(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

static void futex(_Atomic uint32_t *word, int op, uint32_t value, const struct timespec *timeout) {
    syscall(SYS_futex, (uint32_t *)word, op, value, timeout, NULL, 0);
}

static int receive(struct block *shared, int index, double seconds, size_t most) {
    uint32_t *seen = calloc(most, sizeof *seen);
    double *latency_us = calloc(most, sizeof *latency_us);
    if (!seen || !latency_us) return 1;
    size_t count = 0;
    uint32_t last = atomic_load(&shared->counter);
    const struct timespec slice = {0, 100 * 1000 * 1000};
    atomic_fetch_add(&shared->ready, 1);
    const double cpu_start = cpu_seconds();
    const int64_t end = now_ns() + (int64_t)(seconds * 1e9);
    while (now_ns() < end && count < most && !atomic_load(&shared->stop)) {
        const uint32_t counter = atomic_load(&shared->counter);
        if (counter == last) {
            futex(&shared->counter, FUTEX_WAIT, counter, &slice);
            continue;
        }
        const int64_t woke = now_ns();
        latency_us[count] = (double)(woke - atomic_load(&shared->published_ns)) / 1e3;
        seen[count++] = counter;
        last = counter;
    }
    const double cpu = cpu_seconds() - cpu_start;
    /* Bounded, so that a receiver that died before its turn stops no one. */
    for (int waited = 0; atomic_load(&shared->print_turn) != index && waited < 5000; ++waited) usleep(1000);
    printf("{\"seen\": [");
    for (size_t i = 0; i < count; ++i) printf("%s%u", i ? ", " : "", seen[i]);
    printf("], \"latency_us\": [");
    for (size_t i = 0; i < count; ++i) printf("%s%.3f", i ? ", " : "", latency_us[i]);
    printf("], \"cpu_s\": %.6f, \"seconds\": %.6f}\n", cpu, seconds);
    fflush(stdout);
    atomic_fetch_add(&shared->print_turn, 1);
    return 0;
}

int main(int argc, char **argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: wake_floor RECEIVERS WIDTH HEIGHT FPS SECONDS\n");
        return 2;
    }
    const int receivers = atoi(argv[1]);
    const long width = atol(argv[2]), height = atol(argv[3]);
    const double fps = atof(argv[4]), seconds = atof(argv[5]);
    if (receivers < 1 || width < 1 || height < 1 || fps <= 0 || seconds <= 0) return 2;
    const size_t frame_bytes = (size_t)width * (size_t)height * 4;
    struct block *shared = mmap(NULL, sizeof *shared, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    unsigned char *pixels = mmap(NULL, frame_bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    unsigned char *image = malloc(frame_bytes);
    if (shared == MAP_FAILED || pixels == MAP_FAILED || !image) return 1;
    memset(image, 0x5a, frame_bytes);
    const size_t most = (size_t)(seconds * fps * 2) + 16;
    for (int i = 0; i < receivers; ++i) {
        const pid_t child = fork();
        if (child < 0) return 1;
        if (child == 0) _exit(receive(shared, i, seconds, most));
    }
    while (atomic_load(&shared->ready) < (uint32_t)receivers) usleep(1000);
    usleep(50 * 1000); /* into their first wait */
    /* Until the receivers' windows are over, on a fixed schedule. */
    const int64_t period = (int64_t)(1e9 / fps);
    const int64_t end = now_ns() + (int64_t)((seconds + 0.5) * 1e9);
    for (int64_t due = now_ns(); due < end; due += period) {
        memcpy(pixels, image, frame_bytes);
        atomic_store(&shared->published_ns, now_ns());
        atomic_fetch_add(&shared->counter, 1);
        futex(&shared->counter, FUTEX_WAKE, INT32_MAX, NULL);
        const int64_t pause = due + period - now_ns();
        if (pause > 0) {
            const struct timespec t = {pause / 1000000000, pause % 1000000000};
            nanosleep(&t, NULL);
        }
    }
    atomic_store(&shared->stop, 1);
    atomic_fetch_add(&shared->counter, 1);
    futex(&shared->counter, FUTEX_WAKE, INT32_MAX, NULL);
    int failed = 0, status = 0;
    while (wait(&status) > 0) failed |= !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    return failed;
}
