// NeuQuant colour quantization (A. Dekker, "Kohonen neural networks for optimal
// colour quantization", Network: Computation in Neural Systems 5, 1994), with the
// paper's settings: 256 neurons on a line, initialised along the grey axis; each
// training sample pulls its winning neuron and a shrinking neighbourhood towards
// it; a frequency bias lets rarely winning neurons compete, so small but distinct
// regions keep a colour; learning rate and radius decay over 100 cycles. Values
// are fixed point (colour << 4) as the paper's integer formulation has them, so
// the result does not depend on floating-point contraction.
#include <algorithm>
#include <climits>
#include <cstdlib>

#include "gif_p.h"
#include "neuquant_p.h"

namespace trelvik::raster::gif {

namespace {

constexpr int kNeurons = 256;
constexpr int kCycles = 100;
constexpr int kColourShift = 4;               // neuron colours carry 4 fraction bits
constexpr int kFreqShift = 16;                // frequencies: 1.0 = 1 << 16
constexpr int kBetaShift = 10;                // frequency decay: beta = 1/1024
constexpr int kGammaShift = 10;               // bias gain: gamma = 1024
constexpr int kBeta = (1 << kFreqShift) >> kBetaShift;
constexpr int kBetaGamma = (1 << kFreqShift) << (kGammaShift - kBetaShift);
constexpr int kInitRadius = kNeurons / 8;     // 32 neurons
constexpr int kRadiusShift = 6;               // radius carries 6 fraction bits
constexpr int kRadiusDecay = 30;              // radius -= radius / 30 per cycle
constexpr int kAlphaShift = 10;               // learning rate: 1.0 = 1 << 10
constexpr int kRadBiasShift = 8;
constexpr int kAlphaRadShift = kAlphaShift + kRadBiasShift;
// The paper's sampling strides: a prime that does not divide the pixel count, so
// the walk visits pixels spread over the whole image.
constexpr int kPrimes[4] = {499, 491, 487, 503};
constexpr std::size_t kMinPixels = 503;       // below, train on every pixel

class Network {
 public:
  Network() {
    for (int i = 0; i < kNeurons; ++i) {
      const int v = (i << (kColourShift + 8)) / kNeurons;
      colour_[i] = {v, v, v};
      freq_[i] = (1 << kFreqShift) / kNeurons;
      bias_[i] = 0;
    }
  }

  void learn(const std::uint8_t* rgba, std::size_t pixels, int sampling) {
    if (pixels < kMinPixels) sampling = 1;
    sampling = std::clamp(sampling, 1, 30);
    const int alpha_decay = 30 + (sampling - 1) / 3;
    const std::size_t samples = pixels / static_cast<std::size_t>(sampling);
    const std::size_t delta = std::max<std::size_t>(1, samples / kCycles);
    std::size_t step = kPrimes[3];
    for (int p : kPrimes)
      if (pixels % static_cast<std::size_t>(p) != 0) {
        step = static_cast<std::size_t>(p);
        break;
      }
    step %= pixels;
    int alpha = 1 << kAlphaShift;
    int radius = kInitRadius << kRadiusShift;
    int rad = radius >> kRadiusShift;
    set_radius(rad, alpha);
    std::size_t pos = 0;
    for (std::size_t i = 0; i < samples; ++i) {
      const std::uint8_t* px = rgba + pos * 4;
      const int r = px[0] << kColourShift, g = px[1] << kColourShift, b = px[2] << kColourShift;
      const int winner = contest(r, g, b);
      move(winner, alpha, r, g, b);
      if (rad > 0) move_neighbours(winner, rad, r, g, b);
      pos += step;
      if (pos >= pixels) pos -= pixels;
      if ((i + 1) % delta == 0) {
        alpha -= alpha / alpha_decay;
        radius -= radius / kRadiusDecay;
        rad = radius >> kRadiusShift;
        if (rad <= 1) rad = 0;
        set_radius(rad, alpha);
      }
    }
  }

  std::vector<std::uint8_t> palette() const {
    std::vector<std::uint8_t> out(kNeurons * 3);
    for (int i = 0; i < kNeurons; ++i)
      for (int c = 0; c < 3; ++c) {
        const int v = (colour_[i][c] + (1 << (kColourShift - 1))) >> kColourShift;
        out[static_cast<std::size_t>(i * 3 + c)] = static_cast<std::uint8_t>(std::clamp(v, 0, 255));
      }
    return out;
  }

 private:
  // The neuron that learns from (r, g, b): the one of smallest distance minus its
  // bias. Every neuron's frequency decays and its bias grows with what it lost;
  // the closest neuron gains frequency and pays bias, so a neuron that keeps
  // winning gets harder to pick and idle ones move into view.
  int contest(int r, int g, int b) {
    int best = INT_MAX, best_biased = INT_MAX, best_i = 0, best_biased_i = 0;
    for (int i = 0; i < kNeurons; ++i) {
      const auto& n = colour_[i];
      const int dist = std::abs(n[0] - r) + std::abs(n[1] - g) + std::abs(n[2] - b);
      if (dist < best) {
        best = dist;
        best_i = i;
      }
      const int biased = dist - (bias_[i] >> (kFreqShift - kColourShift));
      if (biased < best_biased) {
        best_biased = biased;
        best_biased_i = i;
      }
      const int decay = freq_[i] >> kBetaShift;
      freq_[i] -= decay;
      bias_[i] += decay << kGammaShift;
    }
    freq_[best_i] += kBeta;
    bias_[best_i] -= kBetaGamma;
    return best_biased_i;
  }

  void move(int i, int alpha, int r, int g, int b) {
    auto& n = colour_[i];
    const int target[3] = {r, g, b};
    for (int c = 0; c < 3; ++c)
      n[c] -= static_cast<int>(static_cast<long long>(alpha) * (n[c] - target[c]) / (1 << kAlphaShift));
  }

  // Neighbours at distance k on either side move by radius_power_[k], a rate
  // falling off as 1 - k^2 / rad^2.
  void move_neighbours(int i, int rad, int r, int g, int b) {
    const int lo = std::max(i - rad, -1), hi = std::min(i + rad, kNeurons);
    const int target[3] = {r, g, b};
    for (int k = 1; i + k < hi || i - k > lo; ++k) {
      const long long a = radius_power_[k];
      for (int j : {i + k, i - k}) {
        if (j >= hi || j <= lo) continue;
        auto& n = colour_[j];
        for (int c = 0; c < 3; ++c)
          n[c] -= static_cast<int>(a * (n[c] - target[c]) / (1 << kAlphaRadShift));
      }
    }
  }

  void set_radius(int rad, int alpha) {
    const long long rr = static_cast<long long>(rad) * rad;
    for (int k = 0; k < rad && k < kInitRadius + 1; ++k)
      radius_power_[k] = static_cast<int>(alpha * (((rr - static_cast<long long>(k) * k) << kRadBiasShift) / rr));
  }

  std::array<std::array<int, 3>, kNeurons> colour_{};
  std::array<int, kNeurons> freq_{}, bias_{};
  std::array<int, kInitRadius + 1> radius_power_{};
};

}  // namespace

std::vector<std::uint8_t> neuquant_palette(const std::uint8_t* rgba, std::size_t pixels, int sampling) {
  Network net;
  if (pixels > 0) net.learn(rgba, pixels, sampling);
  return net.palette();
}

NearestColour::NearestColour(const std::vector<std::uint8_t>& rgb) {
  const std::size_t n = rgb.size() / 3;
  sorted_.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    sorted_.push_back({rgb[i * 3], rgb[i * 3 + 1], rgb[i * 3 + 2], static_cast<std::int32_t>(i)});
  std::stable_sort(sorted_.begin(), sorted_.end(), [](const Entry& a, const Entry& b) { return a.g < b.g; });
  std::size_t at = 0;
  for (int g = 0; g <= 256; ++g) {
    while (at < sorted_.size() && sorted_[at].g < g) ++at;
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
