// Finite data ranges for autoscaling, computed in one pass over the caller's
// arrays. A qualifying value replaces the running minimum only when strictly
// smaller (and the maximum only when strictly larger), so among equal values such
// as +0 and -0 the first one seen wins.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>

namespace trelvik::layout {

using Range = std::pair<double, double>;

std::optional<Range> data_range(const double* v, std::size_t n);
// Finite values strictly greater than zero (subnormals included).
std::optional<Range> positive_range(const double* v, std::size_t n);
// Vertices whose x and y are both finite, over min(nx, ny) vertices.
std::optional<std::pair<Range, Range>> paired_range(const double* xs, std::size_t nx,
                                                    const double* ys, std::size_t ny);
// values[i] + offsets[i], and values[i] - offsets[i] first when two_sided; each
// finite shifted value counts on its own.
std::optional<Range> offset_range(const double* values, std::size_t nv, const double* offsets,
                                  std::size_t no, bool two_sided);

}  // namespace trelvik::layout
