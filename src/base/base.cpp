// Implementation of the base helpers. format_float relies on std::to_chars, which
// gives the shortest round-trip digits; we then lay them out in fixed notation
// ourselves because messages and documents must never contain an exponent.
#include "base.h"

#include <tbb/blocked_range.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace trelvik::base {

std::string format_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  if (v == 0.0) return std::signbit(v) ? "-0" : "0";
  // Scientific shortest form gives the digit string and the decimal exponent.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  bool neg = false;
  if (s.front() == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  auto epos = s.find('e');
  std::string_view mant = s.substr(0, epos);
  int exp10 = 0;
  std::from_chars(s.data() + epos + 1 + (s[epos + 1] == '+' ? 1 : 0), s.data() + s.size(), exp10);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  // value = 0.d1d2d3... * 10^(exp10 + 1)
  int point = exp10 + 1;  // digits before the decimal point
  std::string out;
  if (neg) out.push_back('-');
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kBulkMin = std::size_t{4} << 20;

// Recently freed large blocks, kept mapped for the next call of a similar size:
// repeated exports and kernels over the same data then skip the page faults
// that dominate a fresh 80 MB buffer (hist2d intake of 1e7 values: 45 ms cold).
// Bounded so an idle process keeps at most kCacheBytes of freed memory.
constexpr std::size_t kCacheSlots = 4;
constexpr std::size_t kCacheBytes = std::size_t{192} << 20;

struct BlockCache {
  std::mutex mutex;
  struct Block {
    void* p = nullptr;
    std::size_t size = 0;
  };
  Block blocks[kCacheSlots];
  std::size_t total = 0;
};

BlockCache& block_cache() {
  static BlockCache* cache = new BlockCache();  // never destroyed: used until exit
  return *cache;
}

std::size_t round_huge(std::size_t bytes) {
  return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}

}  // namespace

namespace {

std::atomic<SimdLevel> g_simd_cap{SimdLevel::Avx2};

SimdLevel cpu_simd_level() noexcept {
  static const SimdLevel level = __builtin_cpu_supports("avx2") ? SimdLevel::Avx2 : SimdLevel::Sse2;
  return level;
}

}  // namespace

SimdLevel simd_level() noexcept {
  return std::min(cpu_simd_level(), g_simd_cap.load(std::memory_order_relaxed));
}

ScopedSimdLevel::ScopedSimdLevel(SimdLevel cap) noexcept
    : previous_(g_simd_cap.exchange(cap, std::memory_order_relaxed)) {}

ScopedSimdLevel::~ScopedSimdLevel() { g_simd_cap.store(previous_, std::memory_order_relaxed); }

void advise_huge_pages(void* p, std::size_t bytes) noexcept {
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + kHugePage - 1) / kHugePage * kHugePage;
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) / kHugePage * kHugePage;
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void* bulk_allocate(std::size_t bytes) {
  if (bytes >= kBulkMin) {
    const std::size_t rounded = round_huge(bytes);
    {
      BlockCache& c = block_cache();
      std::lock_guard<std::mutex> lock(c.mutex);
      for (auto& b : c.blocks) {
        // Reuse a block that is big enough without wasting more than a quarter.
        if (b.p && b.size >= rounded && b.size - rounded <= rounded / 4) {
          void* p = b.p;
          c.total -= b.size;
          b = {};
          return p;
        }
      }
    }
    void* p = std::aligned_alloc(kHugePage, rounded);
    if (!p) throw std::bad_alloc();
    madvise(p, rounded, MADV_HUGEPAGE);  // advisory; failure is harmless
    return p;
  }
  void* p = std::malloc(bytes ? bytes : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

void bulk_deallocate(void* p, std::size_t bytes) noexcept {
  if (!p) return;
  if (bytes >= kBulkMin) {
    // Blocks of this size came from aligned_alloc with the rounded size.
    const std::size_t rounded = round_huge(bytes);
    if (rounded <= kCacheBytes) {
      BlockCache& c = block_cache();
      std::lock_guard<std::mutex> lock(c.mutex);
      // Make room, oldest slot first; the newest block is the likeliest reuse.
      for (auto& b : c.blocks) {
        if (c.total + rounded <= kCacheBytes && !b.p) break;
        if (b.p) {
          std::free(b.p);
          c.total -= b.size;
          b = {};
        }
      }
      for (auto& b : c.blocks) {
        if (!b.p && c.total + rounded <= kCacheBytes) {
          b = {p, rounded};
          c.total += rounded;
          return;
        }
      }
    }
  }
  std::free(p);
}

std::optional<std::size_t> checked_mul(std::size_t a, std::size_t b) {
  std::size_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

std::optional<std::size_t> checked_add(std::size_t a, std::size_t b) {
  std::size_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

void parallel_for(std::size_t n, std::size_t grain,
                  const std::function<void(std::size_t, std::size_t)>& body) {
  if (n == 0) return;
  if (grain == 0) grain = 1;
  if (n <= grain) {
    body(0, n);
    return;
  }
#if defined(TRELVIK_TSAN)
  // ThreadSanitizer cannot see the synchronisation inside the TBB library (it
  // is not instrumented) and would report every hand-over of a band as a race.
  // Its build forks and joins plain threads over the same chunks instead, so
  // that races between chunks are still found and the ordering is visible.
  const std::size_t chunks = n / grain + (n % grain != 0);
  const std::size_t workers =
      std::min<std::size_t>(chunks, std::max(2u, std::thread::hardware_concurrency()));
  std::atomic<std::size_t> next{0};
  std::vector<std::exception_ptr> errors(workers);
  auto run = [&](std::size_t w) {
    try {
      for (std::size_t c; (c = next.fetch_add(1)) < chunks;)
        body(c * grain, std::min(n, (c + 1) * grain));
    } catch (...) {
      errors[w] = std::current_exception();
      next.store(chunks);
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t w = 1; w < workers; ++w)
    threads.emplace_back(run, w);
  run(0);
  for (auto& t : threads)
    t.join();
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
#else
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain),
                    [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
#endif
}

std::size_t pool_concurrency() {
  return static_cast<std::size_t>(tbb::info::default_concurrency());
}

}  // namespace trelvik::base
