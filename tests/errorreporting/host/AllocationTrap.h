#pragma once
// The crash hosts' allocation trap: once g_Trap is set (the moment before a host crashes), every allocation ends the
// program with status 97, so that a crash handler that allocates is caught. Included by one source file of each host
// program, which it gives the C library's allocation functions.
#include <unistd.h>

#include <atomic>
#include <cstddef>

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* __libc_memalign(size_t, size_t);

namespace {

std::atomic<bool> g_Trap{false};

[[noreturn]] void Trapped() {
    static const char text[] = "malloc while reporting\n";
    ssize_t ignored = write(2, text, sizeof text - 1);
    (void)ignored;
    _exit(97);
}

}  // namespace

extern "C" {
void* malloc(size_t size) {
    if (g_Trap.load())
        Trapped();
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    if (g_Trap.load())
        Trapped();
    return __libc_calloc(count, size);
}
void* realloc(void* old, size_t size) {
    if (g_Trap.load())
        Trapped();
    return __libc_realloc(old, size);
}
void* memalign(size_t alignment, size_t size) {
    if (g_Trap.load())
        Trapped();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
    return memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
    void* memory = memalign(alignment, size);
    if (!memory)
        return 12;
    *out = memory;
    return 0;
}
}
