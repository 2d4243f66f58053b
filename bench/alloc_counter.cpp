// The allocation functions of the benchmark binary. They forward to glibc's own allocator and
// count each allocation in a counter of the calling thread. The executable defines them, so the
// dynamic linker binds every shared library's calls (OpenSSL, libsodium, libstdc++) to them too.
#include "bench/alloc_counter.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

extern "C" {
// Replaces the C allocation functions and the C++ operators new and delete for the whole process.
// Allocating entry points call a glibc __libc_ function directly and pass the result through one
// helper, which bumps a thread-local total; freeing leaves the total alone. Going straight to the
// __libc_ names keeps the replacements from calling themselves, and keeps one operator new from
// counting twice, for itself and for malloc. A benchmark's report is the growth of that total
// since its start value was taken.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void __libc_free(void* p);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void* __libc_valloc(std::size_t size);
void* __libc_pvalloc(std::size_t size);
}

namespace {

// Constant-initialised and of static TLS, so reaching it never allocates.
thread_local std::uint64_t allocs = 0;

// A null result adds nothing, so failed requests stay out of the total. No lock or atomic is
// needed, as a thread touches only its own counter.
void* counted(void* p) {
  if (p != nullptr) ++allocs;
  return p;
}

void* newOrThrow(std::size_t size) {
  void* p = counted(__libc_malloc(size));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* newAlignedOrThrow(std::size_t size, std::align_val_t alignment) {
  void* p = counted(__libc_memalign(static_cast<std::size_t>(alignment), size));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

namespace bench {

std::uint64_t ThreadAllocs() { return allocs; }

void allocCounter::Report(benchmark::State& state) const {
  // Read the total before touching state.counters: adding an entry to that map allocates and would
  // be counted too. With kAvgIterations, 300 allocations over 100 iterations show as 3.
  const auto n = static_cast<double>(ThreadAllocs() - start);
  state.counters["allocs/op"] = benchmark::Counter(n, benchmark::Counter::kAvgIterations);
}

}  // namespace bench

extern "C" {

void* malloc(std::size_t size) noexcept { return counted(__libc_malloc(size)); }
void* calloc(std::size_t count, std::size_t size) noexcept {
  return counted(__libc_calloc(count, size));
}
// A successful resize counts as one allocation even when the block stays in place. For a non-null
// p and size 0, glibc frees p and returns null, which adds nothing.
void* realloc(void* p, std::size_t size) noexcept { return counted(__libc_realloc(p, size)); }
void* reallocarray(void* p, std::size_t count, std::size_t size) noexcept {
  std::size_t bytes = 0;
  // The product can wrap: with a 64-bit size_t, 2^33 items of 2^31 bytes would come out as 0.
  // Refusing here leaves p allocated and still owned by the caller.
  if (__builtin_mul_overflow(count, size, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  return counted(__libc_realloc(p, bytes));
}
void free(void* p) noexcept { __libc_free(p); }
void* memalign(std::size_t alignment, std::size_t size) noexcept {
  return counted(__libc_memalign(alignment, size));
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  return counted(__libc_memalign(alignment, size));
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
  // Errors are the return value here, not errno. With 8-byte pointers, 24 passes the first test,
  // but 24 & 23 is 16, so it gets EINVAL.
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* p = counted(__libc_memalign(alignment, size));
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void* valloc(std::size_t size) noexcept { return counted(__libc_valloc(size)); }
void* pvalloc(std::size_t size) noexcept { return counted(__libc_pvalloc(size)); }

}  // extern "C"

void* operator new(std::size_t size) { return newOrThrow(size); }
void* operator new[](std::size_t size) { return newOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return counted(__libc_malloc(size));
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return counted(__libc_malloc(size));
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return newAlignedOrThrow(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return newAlignedOrThrow(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return counted(__libc_memalign(static_cast<std::size_t>(alignment), size));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return counted(__libc_memalign(static_cast<std::size_t>(alignment), size));
}

// Every form of delete can share one release call because plain and aligned blocks both come from
// glibc, which needs neither size nor alignment to free them. Null is accepted.
void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete[](void* p) noexcept { __libc_free(p); }
void operator delete(void* p, std::size_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::size_t) noexcept { __libc_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { __libc_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { __libc_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { __libc_free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { __libc_free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  __libc_free(p);
}
