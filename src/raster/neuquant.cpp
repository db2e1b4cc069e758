// NeuQuant colour quantization (A. Dekker, "Kohonen neural networks for optimal
// colour quantization", Network: Computation in Neural Systems 5, 1994), with the
// paper's settings: 256 neurons on a line, initialised along the grey axis; each
// training sample pulls its winning neuron and a shrinking neighbourhood towards
// it; a frequency bias lets rarely winning neurons compete, so small but distinct
// regions keep a colour; learning rate and radius decay over 100 cycles. Values
// are fixed point (colour << 4) as the paper's integer formulation has them, so
// the result does not depend on floating-point contraction and the vector
// kernels give the same palette as the plain ones.
#include <immintrin.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "gif_p.h"
#include "neuquant_p.h"

namespace trelvik::raster::gif {

namespace {

constexpr int kNeurons = 256;
constexpr int kCycles = 100;
constexpr int kColourShift = 4;  // neuron colours carry 4 fraction bits
constexpr int kFreqShift = 16;   // frequencies: 1.0 = 1 << 16
constexpr int kBetaShift = 10;   // frequency decay: beta = 1/1024
constexpr int kGammaShift = 10;  // bias gain: gamma = 1024
constexpr int kBeta = (1 << kFreqShift) >> kBetaShift;
constexpr int kBetaGamma = (1 << kFreqShift) << (kGammaShift - kBetaShift);
constexpr int kInitRadius = kNeurons / 8;  // 32 neurons
constexpr int kRadiusShift = 6;            // radius carries 6 fraction bits
constexpr int kRadiusDecay = 30;           // radius -= radius / 30 per cycle
constexpr int kAlphaShift = 10;            // learning rate: 1.0 = 1 << 10
constexpr int kRadBiasShift = 8;
constexpr int kAlphaRadShift = kAlphaShift + kRadBiasShift;
// The paper's sampling strides: a prime that does not divide the pixel count, so
// the walk visits pixels spread over the whole image.
constexpr int kPrimes[4] = {499, 491, 487, 503};
constexpr std::size_t kMinPixels = 503;  // below, train on every pixel

// The network as structure-of-arrays, so that a contest is one pass of 8-lane
// integer arithmetic over the 256 neurons. Profiled on 640 x 480 plot frames,
// the contest was 60% of a GIF export before; every kernel below has a plain
// twin doing the same integer operations, so both give the same palette.
struct alignas(32) Neurons {
  alignas(32) std::int32_t r[kNeurons], g[kNeurons], b[kNeurons];
  alignas(32) std::int32_t freq[kNeurons], bias[kNeurons];
  alignas(32) std::int32_t dist[kNeurons], biased[kNeurons];  // scratch of one contest
};

// The training order and the decay of learning rate and radius: every
// `sampling`-th pixel in a prime stride, alpha and radius shrinking every
// samples / 100 steps. Plain code, inlined into both training loops.
class Schedule {
 public:
  Schedule(const std::uint8_t* rgba, std::size_t pixels, int sampling)
      : rgba_(rgba), pixels_(pixels) {
    if (pixels < kMinPixels) sampling = 1;
    sampling = std::clamp(sampling, 1, 30);
    alpha_decay_ = 30 + (sampling - 1) / 3;
    left_ = pixels / static_cast<std::size_t>(sampling);
    delta_ = until_decay_ = std::max<std::size_t>(1, left_ / kCycles);
    step_ = kPrimes[3];
    for (int p : kPrimes)
      if (pixels % static_cast<std::size_t>(p) != 0) {
        step_ = static_cast<std::size_t>(p);
        break;
      }
    step_ %= pixels;
    set_weights();
  }

  bool done() const { return left_ == 0; }

  // The next training pixel, colours scaled to the network's fixed point.
  [[gnu::always_inline]] void take(int& r, int& g, int& b) {
    const std::uint8_t* px = rgba_ + pos_ * 4;
    // The stride jumps ~2 KB per sample: fetch the next pixel while this one
    // trains (a cache miss per sample was a tenth of the learning time).
    pos_ = pos_ + step_ >= pixels_ ? pos_ + step_ - pixels_ : pos_ + step_;
    __builtin_prefetch(rgba_ + pos_ * 4);
    r = px[0] << kColourShift;
    g = px[1] << kColourShift;
    b = px[2] << kColourShift;
  }

  // Neurons that move with `winner`: within rad - 1 places, or only itself.
  int from(int winner) const { return rad_ > 0 ? std::max(winner - rad_ + 1, 0) : winner; }
  int to(int winner) const { return rad_ > 0 ? std::min(winner + rad_ - 1, kNeurons - 1) : winner; }
  // Rates by signed distance from the winner: weights()[k] for k in -32..32.
  const std::int32_t* weights() const { return sym_.data() + kInitRadius; }

  [[gnu::always_inline]] void end_sample() {
    --left_;
    if (--until_decay_ != 0) return;
    until_decay_ = delta_;
    alpha_ -= alpha_ / alpha_decay_;
    radius_ -= radius_ / kRadiusDecay;
    rad_ = radius_ >> kRadiusShift;
    if (rad_ <= 1) rad_ = 0;
    set_weights();
  }

 private:
  // The rate of the neuron k places from the winner, in 2^-18 units: alpha * (1 -
  // k^2 / rad^2); alpha << 8 for the winner itself.
  void set_weights() {
    sym_.fill(0);
    sym_[kInitRadius] = alpha_ << kRadBiasShift;
    const long long rr = static_cast<long long>(rad_) * rad_;
    for (int k = 1; k < rad_ && k <= kInitRadius; ++k) {
      const auto w = static_cast<std::int32_t>(
          alpha_ * (((rr - static_cast<long long>(k) * k) << kRadBiasShift) / rr));
      sym_[static_cast<std::size_t>(kInitRadius + k)] =
          sym_[static_cast<std::size_t>(kInitRadius - k)] = w;
    }
  }

  const std::uint8_t* rgba_;
  std::size_t pixels_, step_ = 0, pos_ = 0, left_ = 0, delta_ = 1, until_decay_ = 1;
  int alpha_decay_ = 30;
  int alpha_ = 1 << kAlphaShift;
  int radius_ = kInitRadius << kRadiusShift;
  int rad_ = kInitRadius;
  std::array<std::int32_t, 2 * kInitRadius + 1> sym_{};
};

// The neuron that learns from (r, g, b): the one of smallest distance minus its
// bias. Every neuron's frequency decays and its bias grows by what it lost; the
// closest neuron then gains frequency and pays bias, so a neuron that keeps
// winning gets harder to pick and idle ones move into view.
[[gnu::always_inline]] inline int contest_plain(Neurons& n, int r, int g, int b) {
  for (int i = 0; i < kNeurons; ++i) {
    const int d = std::abs(n.r[i] - r) + std::abs(n.g[i] - g) + std::abs(n.b[i] - b);
    n.dist[i] = d;
    n.biased[i] = d - (n.bias[i] >> (kFreqShift - kColourShift));
    const int decay = n.freq[i] >> kBetaShift;
    n.freq[i] -= decay;
    n.bias[i] += decay << kGammaShift;
  }
  int best = 0, best_biased = 0;
  for (int i = 1; i < kNeurons; ++i) {
    if (n.dist[i] < n.dist[best]) best = i;
    if (n.biased[i] < n.biased[best_biased]) best_biased = i;
  }
  n.freq[best] += kBeta;
  n.bias[best] -= kBetaGamma;
  return best_biased;
}

// x -= w * (x - t) / 2^18 for neurons [lo, hi], w = weight[j - i]. The product
// stays below 2^30 (w <= 2^18, |x - t| < 2^12), so it fits int32; the division
// truncates toward zero like C++'s.
[[gnu::always_inline]] inline void move_plain(Neurons& n, int i, int lo, int hi,
                                              const std::int32_t* weight, int r, int g, int b) {
  for (int j = lo; j <= hi; ++j) {
    const std::int32_t w = weight[j - i];
    n.r[j] -= w * (n.r[j] - r) / (1 << kAlphaRadShift);
    n.g[j] -= w * (n.g[j] - g) / (1 << kAlphaRadShift);
    n.b[j] -= w * (n.b[j] - b) / (1 << kAlphaRadShift);
  }
}

void train_plain(Neurons& n, Schedule& s) {
  while (!s.done()) {
    int r, g, b;
    s.take(r, g, b);
    const int winner = contest_plain(n, r, g, b);
    move_plain(n, winner, s.from(winner), s.to(winner), s.weights(), r, g, b);
    s.end_sample();
  }
}

// The same loop with 8-lane kernels, all inlined into one AVX2 function: called
// per sample, each kernel's return into SSE code cost more than the kernel.
#pragma GCC push_options
#pragma GCC target("avx2")

[[gnu::always_inline]] inline int first_equal(const std::int32_t* v, __m256i m) {
  for (int i = 0; i < kNeurons; i += 8) {
    const int mask = _mm256_movemask_ps(_mm256_castsi256_ps(
        _mm256_cmpeq_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(v + i)), m)));
    if (mask) return i + __builtin_ctz(static_cast<unsigned>(mask));
  }
  return 0;
}

[[gnu::always_inline]] inline __m256i lane_min(__m256i v) {
  v = _mm256_min_epi32(v, _mm256_permute2x128_si256(v, v, 1));
  v = _mm256_min_epi32(v, _mm256_shuffle_epi32(v, 0x4E));
  return _mm256_min_epi32(v, _mm256_shuffle_epi32(v, 0xB1));  // the minimum in every lane
}

[[gnu::always_inline]] inline int contest_avx2(Neurons& n, int r, int g, int b) {
  const __m256i vr = _mm256_set1_epi32(r), vg = _mm256_set1_epi32(g), vb = _mm256_set1_epi32(b);
  __m256i best = _mm256_set1_epi32(INT_MAX), best_biased = best;
  for (int i = 0; i < kNeurons; i += 8) {
    auto at = [&](std::int32_t* a) { return reinterpret_cast<__m256i*>(a + i); };
    const __m256i d = _mm256_add_epi32(
        _mm256_add_epi32(_mm256_abs_epi32(_mm256_sub_epi32(_mm256_load_si256(at(n.r)), vr)),
                         _mm256_abs_epi32(_mm256_sub_epi32(_mm256_load_si256(at(n.g)), vg))),
        _mm256_abs_epi32(_mm256_sub_epi32(_mm256_load_si256(at(n.b)), vb)));
    const __m256i bias = _mm256_load_si256(at(n.bias));
    const __m256i bd = _mm256_sub_epi32(d, _mm256_srai_epi32(bias, kFreqShift - kColourShift));
    _mm256_store_si256(at(n.dist), d);
    _mm256_store_si256(at(n.biased), bd);
    best = _mm256_min_epi32(best, d);
    best_biased = _mm256_min_epi32(best_biased, bd);
    const __m256i freq = _mm256_load_si256(at(n.freq));
    const __m256i decay = _mm256_srai_epi32(freq, kBetaShift);
    _mm256_store_si256(at(n.freq), _mm256_sub_epi32(freq, decay));
    _mm256_store_si256(at(n.bias), _mm256_add_epi32(bias, _mm256_slli_epi32(decay, kGammaShift)));
  }
  const int win = first_equal(n.dist, lane_min(best));
  const int pick = first_equal(n.biased, lane_min(best_biased));
  n.freq[win] += kBeta;
  n.bias[win] -= kBetaGamma;
  return pick;
}

[[gnu::always_inline]] inline void move_avx2(Neurons& n, int i, int lo, int hi,
                                             const std::int32_t* weight, int r, int g, int b) {
  const __m256i vt[3] = {_mm256_set1_epi32(r), _mm256_set1_epi32(g), _mm256_set1_epi32(b)};
  const __m256i round = _mm256_set1_epi32((1 << kAlphaRadShift) - 1);
  std::int32_t* chans[3] = {n.r, n.g, n.b};
  int j = lo;
  for (; j + 7 <= hi; j += 8) {
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weight + (j - i)));
    for (int c = 0; c < 3; ++c) {
      __m256i* p = reinterpret_cast<__m256i*>(chans[c] + j);
      const __m256i x = _mm256_loadu_si256(p);
      const __m256i prod = _mm256_mullo_epi32(w, _mm256_sub_epi32(x, vt[c]));
      // Truncating division by 2^18: add 2^18 - 1 to negative products first.
      const __m256i q = _mm256_srai_epi32(
          _mm256_add_epi32(prod, _mm256_and_si256(_mm256_srai_epi32(prod, 31), round)),
          kAlphaRadShift);
      _mm256_storeu_si256(p, _mm256_sub_epi32(x, q));
    }
  }
  for (; j <= hi; ++j) {
    const std::int32_t w = weight[j - i];
    n.r[j] -= w * (n.r[j] - r) / (1 << kAlphaRadShift);
    n.g[j] -= w * (n.g[j] - g) / (1 << kAlphaRadShift);
    n.b[j] -= w * (n.b[j] - b) / (1 << kAlphaRadShift);
  }
}

void train_avx2(Neurons& n, Schedule& s) {
  while (!s.done()) {
    int r, g, b;
    s.take(r, g, b);
    const int winner = contest_avx2(n, r, g, b);
    move_avx2(n, winner, s.from(winner), s.to(winner), s.weights(), r, g, b);
    s.end_sample();
  }
}

#pragma GCC pop_options

class Network {
 public:
  Network() {
    for (int i = 0; i < kNeurons; ++i) {
      const int v = (i << (kColourShift + 8)) / kNeurons;
      n_.r[i] = n_.g[i] = n_.b[i] = v;
      n_.freq[i] = (1 << kFreqShift) / kNeurons;
      n_.bias[i] = 0;
    }
  }

  void learn(const std::uint8_t* rgba, std::size_t pixels, int sampling) {
    Schedule schedule(rgba, pixels, sampling);
    if (base::simd_level() == base::SimdLevel::Avx2)
      train_avx2(n_, schedule);
    else
      train_plain(n_, schedule);
  }

  std::vector<std::uint8_t> palette() const {
    std::vector<std::uint8_t> out(kNeurons * 3);
    for (int i = 0; i < kNeurons; ++i) {
      const std::int32_t c[3] = {n_.r[i], n_.g[i], n_.b[i]};
      for (int k = 0; k < 3; ++k) {
        const int v = (c[k] + (1 << (kColourShift - 1))) >> kColourShift;
        out[static_cast<std::size_t>(i * 3 + k)] = static_cast<std::uint8_t>(std::clamp(v, 0, 255));
      }
    }
    return out;
  }

 private:
  Neurons n_{};
};

}  // namespace

std::vector<std::uint8_t> neuquant_palette(const std::uint8_t* rgba, std::size_t pixels,
                                           int sampling) {
  Network net;
  if (pixels > 0) net.learn(rgba, pixels, sampling);
  return net.palette();
}

NearestColour::NearestColour(const std::vector<std::uint8_t>& rgb) {
  const std::size_t n = rgb.size() / 3;
  sorted_.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    sorted_.push_back({rgb[i * 3], rgb[i * 3 + 1], rgb[i * 3 + 2], static_cast<std::int32_t>(i)});
  std::stable_sort(sorted_.begin(), sorted_.end(),
                   [](const Entry& a, const Entry& b) { return a.g < b.g; });
  std::size_t at = 0;
  for (int g = 0; g <= 256; ++g) {
    while (at < sorted_.size() && sorted_[at].g < g)
      ++at;
    start_[static_cast<std::size_t>(g)] = static_cast<std::int32_t>(at);
  }
}

std::uint8_t NearestColour::find(int r, int g, int b) const {
  const std::int32_t n = static_cast<std::int32_t>(sorted_.size());
  std::int32_t up = start_[static_cast<std::size_t>(std::clamp(g, 0, 256))], down = up - 1;
  int best = INT_MAX, best_index = 0;
  auto consider = [&](const Entry& e) {
    const int dr = e.r - r, dg = e.g - g, db = e.b - b;
    const int d = dr * dr + dg * dg + db * db;
    if (d < best || (d == best && e.index < best_index)) {
      best = d;
      best_index = e.index;
    }
  };
  while (up < n || down >= 0) {
    if (up < n) {
      const int dg = sorted_[static_cast<std::size_t>(up)].g - g;
      if (dg * dg > best)
        up = n;
      else
        consider(sorted_[static_cast<std::size_t>(up++)]);
    }
    if (down >= 0) {
      const int dg = g - sorted_[static_cast<std::size_t>(down)].g;
      if (dg * dg > best)
        down = -1;
      else
        consider(sorted_[static_cast<std::size_t>(down--)]);
    }
  }
  return static_cast<std::uint8_t>(best_index);
}

}  // namespace trelvik::raster::gif
