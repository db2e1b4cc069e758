// Shared foundations of every subsystem: errors as values, the one exception type
// for broken invariants, shared immutable byte buffers, the float formatting rule
// used in messages and documents, overflow-checked size arithmetic and the
// process-wide worker pool. Kept tiny on purpose: everything includes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trelvik::base {

// Which Python exception the binding layer raises for an Error. Ordinary failures
// are Value; Memory is reserved for the size budgets that are checked before any
// allocation (histogram and contour tables).
enum class ErrorKind : std::uint8_t { Value, Memory };

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Value;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Value) {
  return std::unexpected<Error>(Error{std::move(message), kind});
}

// Thrown only for a broken internal invariant. The binding layer turns it into an
// exception derived from BaseException; it must never be used for bad input.
class InternalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Immutable bytes shared between nodes, caches and render threads. shared_ptr's
// reference count is atomic, which is what concurrent readers need.
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;
using SharedFloats = std::shared_ptr<const std::vector<float>>;

inline SharedBytes make_shared_bytes(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

// a * b and a + b for sizes, or nullopt when the result does not fit.
std::optional<std::size_t> checked_mul(std::size_t a, std::size_t b);
std::optional<std::size_t> checked_add(std::size_t a, std::size_t b);

// Instruction-set level of the vector kernels. SSE2 is the x86-64 baseline;
// code compiled for AVX2 (under a target pragma) is entered only at Avx2, with a
// plain or SSE2 fallback otherwise. Every kernel with variants asks simd_level(),
// so one override reaches all of them.
enum class SimdLevel : std::uint8_t { Sse2 = 0, Avx2 = 1 };

// The best level this CPU runs, capped by the innermost live ScopedSimdLevel.
SimdLevel simd_level() noexcept;

// Caps simd_level() process-wide while alive, so tests can run each kernel
// variant and compare them; a cap above the CPU's level has no effect. Not for
// production code: the cap is global, not per thread.
class ScopedSimdLevel {
 public:
  explicit ScopedSimdLevel(SimdLevel cap) noexcept;
  ~ScopedSimdLevel();
  ScopedSimdLevel(const ScopedSimdLevel&) = delete;
  ScopedSimdLevel& operator=(const ScopedSimdLevel&) = delete;

 private:
  SimdLevel previous_;
};

// Allocator for large numeric buffers: elements are default-initialised (no
// zeroing pass before they are overwritten anyway), and blocks of 4 MiB or more
// are 2 MiB-aligned, advised as transparent huge pages, and recycled through a
// small bounded cache of freed blocks. Fresh-page faults cost
// more than the copy itself for 10^7-element arrays here (80 MB: 33 ms zeroed
// with 4 KiB pages against 19 ms with huge pages).
void* bulk_allocate(std::size_t bytes);
// Asks the kernel to back the untouched memory [p, p + bytes) with huge pages
// (the 2 MiB-aligned part of it) when it is first written: for a big buffer
// someone else allocated (a Python list's item array), thousands of 4 KiB page
// faults become a few dozen. Advisory; does nothing for small ranges.
void advise_huge_pages(void* p, std::size_t bytes) noexcept;
// `bytes` must be the size given to bulk_allocate.
void bulk_deallocate(void* p, std::size_t bytes) noexcept;

template <class T>
struct BulkAllocator {
  using value_type = T;
  BulkAllocator() = default;
  template <class U>
  BulkAllocator(const BulkAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    auto bytes = checked_mul(n, sizeof(T));
    if (!bytes) throw std::bad_alloc();
    return static_cast<T*>(bulk_allocate(*bytes));
  }
  void deallocate(T* p, std::size_t n) noexcept { bulk_deallocate(p, n * sizeof(T)); }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0)
      ::new (static_cast<void*>(p)) U;  // default-init: no zeroing
    else
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  friend bool operator==(const BulkAllocator&, const BulkAllocator&) { return true; }
};

using F64Vector = std::vector<double, BulkAllocator<double>>;

// Shortest decimal that reads back to the same double, never with an exponent and
// without a decimal point when integral: "0", "2.5", "640", "1e-7" -> "0.0000001".
// NaN and infinities print as "NaN", "inf" and "-inf".
std::string format_float(double v);

// Runs body(begin, end) over [0, n) on the process-wide oneTBB pool, in chunks of
// at least `grain` indices; the calling thread takes part and returns when all
// chunks are done. Exceptions from body propagate to the caller.
void parallel_for(std::size_t n, std::size_t grain,
                  const std::function<void(std::size_t, std::size_t)>& body);

// Number of worker threads the pool runs (one per logical processor by default).
std::size_t pool_concurrency();

}  // namespace trelvik::base
