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

// Shortest decimal that reads back to the same double, never with an exponent and
// without a decimal point when integral: "0", "2.5", "640", "1e-7" -> "0.0000001".
// NaN and infinities print as "NaN", "inf" and "-inf".
std::string format_float(double v);

// a * b and a + b for sizes, or nullopt when the result does not fit.
std::optional<std::size_t> checked_mul(std::size_t a, std::size_t b);
std::optional<std::size_t> checked_add(std::size_t a, std::size_t b);

// Runs body(begin, end) over [0, n) on the process-wide oneTBB pool, in chunks of
// at least `grain` indices; the calling thread takes part and returns when all
// chunks are done. Exceptions from body propagate to the caller.
void parallel_for(std::size_t n, std::size_t grain,
                  const std::function<void(std::size_t, std::size_t)>& body);

// Number of worker threads the pool runs (one per logical processor by default).
std::size_t pool_concurrency();

}  // namespace trelvik::base
