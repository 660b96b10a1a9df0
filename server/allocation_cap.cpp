// SPDX-License-Identifier: MIT
// The server's operator new, which refuses a single block beyond
// LARGEST_BLOCK with an exception of the middleware's own.
//
// Why: a request header's facet path is read by the middleware itself,
// before any code of ours runs, and a count of about 2^31 strings wraps its
// bounds check (the same wrap checked_string_seq.h guards the contract's
// sequences against). It then asks for one block of 64 GiB. A bad_alloc
// there escapes the middleware's dispatch unfinished: the request is never
// answered, its connection is never closed, and the adapter's shutdown waits
// for it for ever, so the service no longer stops. Where memory may be
// overcommitted the block is even granted and its 2^31 strings written,
// until the kernel kills the service. No request can need a block that
// large (a message is at most Ice.MessageSizeMax, under 2 GiB), so such a
// size is refused at once, and as a MemoryLimitException, which the
// middleware answers by closing that one connection.
//
// Every other size is malloc's, and every block goes back through free, as
// the standard library's own operator new and delete do. The sanitizers'
// builds replace both pairs the same way: their malloc and free still watch
// every block.
#include <Ice/LocalException.h>

#include <cstdlib>
#include <new>

namespace {

constexpr std::size_t LARGEST_BLOCK = std::size_t(4) << 30;  // 4 GiB

void* allocate(std::size_t size) {
    if (size > LARGEST_BLOCK) throw Ice::MemoryLimitException(__FILE__, __LINE__, "a block beyond 4 GiB was asked for");
    for (;;) {
        if (void* block = std::malloc(size ? size : 1)) return block;
        std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
    if (size > LARGEST_BLOCK) throw Ice::MemoryLimitException(__FILE__, __LINE__, "a block beyond 4 GiB was asked for");
    const std::size_t align = static_cast<std::size_t>(alignment);
    for (;;) {
        void* block = nullptr;
        if (posix_memalign(&block, align < sizeof(void*) ? sizeof(void*) : align, size ? size : 1) == 0) return block;
        std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
}

template <class Allocate>
void* orNull(Allocate allocate) noexcept {
    try {
        return allocate();
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return orNull([size] { return allocate(size); });
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return orNull([size] { return allocate(size); });
}
void* operator new(std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return orNull([=] { return allocateAligned(size, alignment); });
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return orNull([=] { return allocateAligned(size, alignment); });
}

void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { std::free(block); }
