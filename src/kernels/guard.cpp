// Size checks shared by the kernels. Budgets are computed in f64 so that absurd
// bin counts (whose integer products would wrap) are still refused with an
// honest figure, and they run before any table is touched.
#include <cmath>
#include <cstdio>
#include <limits>

#include "kernels.h"

namespace trelvik::kernels {

namespace {
constexpr double kAllocLimitBytes = 4e9;
}

std::uint64_t saturating_index(double q) {
  if (!(q > 0.0)) return 0;  // negatives and NaN
  if (q > 1.844674407370955e19) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(q);
}

bool within_budget(double bytes) { return !(bytes > kAllocLimitBytes); }

base::Result<void> check_alloc(std::string_view kernel, std::string_view what, double bytes) {
  if (within_budget(bytes)) return {};
  char gb[64];
  std::snprintf(gb, sizeof gb, "%.1f", bytes / 1e9);
  std::string msg;
  msg.append(kernel).append(" would allocate ").append(what);
  msg.append(" (").append(gb).append(" GB, limit 4 GB); reduce the resolution or the bin count");
  return base::fail(std::move(msg), base::ErrorKind::Memory);
}

std::string count_text(unsigned __int128 v) {
  char buf[48];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  return std::string(p, buf + sizeof buf);
}

base::Result<void> check_grid(std::string_view kernel, std::uint64_t w, std::uint64_t h,
                              std::size_t n_values) {
  auto cells = base::checked_mul(w, h);
  if (!cells) {
    std::string msg(kernel);
    msg += ": grid shape " + std::to_string(w) + "x" + std::to_string(h) + " overflows";
    return base::fail(std::move(msg));
  }
  if (n_values < *cells) {
    std::string msg(kernel);
    msg += ": grid is " + std::to_string(w) + "x" + std::to_string(h) + " = " +
           std::to_string(*cells) + " values but only " + std::to_string(n_values) +
           " were given; expected " + std::to_string(h) + " rows of " + std::to_string(w) +
           " values, flattened row by row";
    return base::fail(std::move(msg));
  }
  return {};
}

}  // namespace trelvik::kernels
