// Replaces the global allocation functions of this test program with malloc/free that can be
// counted and made to fail.

#include "AllocationProbe.h"

#include <cstdlib>
#include <new>

namespace {

bool g_active = false;
int g_count = 0;
int g_fail_at = 0;

void* Allocate(std::size_t size) {
    if (g_active) {
        ++g_count;
        if (g_count == g_fail_at) return nullptr;
    }
    return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

namespace allocation_probe {

void Start(int fail_at) {
    g_count = 0;
    g_fail_at = fail_at;
    g_active = true;
}

int Stop() {
    g_active = false;
    return g_count;
}

}  // namespace allocation_probe

void* operator new(std::size_t size) {
    if (void* p = Allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = Allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
