/*
 * Estimates a test tone from one channel of interleaved floats. FitTone solves least-squares
 * normal equations for sine, cosine and DC at a known frequency; MeasureFrequency times
 * positive-going zero crossings; the level functions go through Db. No function keeps state.
 */
#include "tools/tone-analysis/tone_analysis.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace tone {

namespace {

constexpr float kCrossingThreshold = 0.01f;  // -40 dBFS

// A ratio of zero or less, as from an all-silent input, gives -infinity instead of a log10 domain
// error.
double Db(double ratio) {
  return ratio > 0 ? 20 * std::log10(ratio) : -std::numeric_limits<double>::infinity();
}

}  // namespace

ToneFit FitTone(const float* samples, size_t frames, size_t stride, double rate, double frequency) {
  // m sums basis times basis transpose over all frames and v sums basis times the sample; solving
  // m·c = v gives the sine, cosine and DC coefficients.
  double m[3][3] = {}, v[3] = {};
  for (size_t i = 0; i < frames; ++i) {
    const double w = 2 * std::numbers::pi * frequency * static_cast<double>(i) / rate;
    const double basis[3] = {std::sin(w), std::cos(w), 1.0};
    const double y = samples[i * stride];
    for (int r = 0; r < 3; ++r) {
      for (int k = 0; k < 3; ++k) m[r][k] += basis[r] * basis[k];
      v[r] += basis[r] * y;
    }
  }
  // Solve the 3x3 normal equations by Cramer's rule.
  auto det3 = [](const double a[3][3]) {
    return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
           a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
           a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  };
  const double d = det3(m);
  // A singular system, e.g. zero frames, returns a zero fit.
  if (d == 0) return {};
  double coefficient[3];
  for (int k = 0; k < 3; ++k) {
    double t[3][3];
    for (int r = 0; r < 3; ++r) {
      // Cramer's rule: column k of m is replaced by v.
      for (int j = 0; j < 3; ++j) t[r][j] = j == k ? v[r] : m[r][j];
    }
    coefficient[k] = det3(t) / d;
  }
  // The residual is summed directly: subtracting sums of squares would lose
  // it to rounding for the cleanest paths.
  double sine = 0, residual = 0;
  for (size_t i = 0; i < frames; ++i) {
    const double w = 2 * std::numbers::pi * frequency * static_cast<double>(i) / rate;
    const double fitted = coefficient[0] * std::sin(w) + coefficient[1] * std::cos(w);
    const double e = samples[i * stride] - fitted - coefficient[2];
    sine += fitted * fitted;
    residual += e * e;
  }
  // Amplitude combines the sine and cosine coefficients, e.g. 0.3 and 0.4 give 0.5; the 1e-30
  // floor keeps an exact fit's ratio finite.
  return {std::hypot(coefficient[0], coefficient[1]),
          10 * std::log10(sine / std::max(residual, 1e-30))};
}

double MeasureFrequency(const float* samples, size_t frames, size_t stride, double rate) {
  bool armed = false;
  double first = -1, last = -1;
  size_t crossings = 0;
  // Starts at 1 because each step reads the previous sample; armed clears after each crossing, so
  // the signal must dip below the threshold again.
  for (size_t i = 1; i < frames; ++i) {
    const float previous = samples[(i - 1) * stride];
    const float sample = samples[i * stride];
    if (sample < -kCrossingThreshold) {
      armed = true;
    } else if (armed && previous < 0.0f && sample >= 0.0f) {
      armed = false;
      // Linear interpolation: previous -0.2 and sample 0.2 at i 10 place the crossing at 9.5.
      const double at = double(i - 1) + double(-previous) / double(sample - previous);
      if (crossings++ == 0) first = at;
      last = at;
    }
  }
  // N crossings span N-1 periods: 1001 crossings 48000 samples apart at 48000 Hz give 1000 Hz.
  return crossings > 1 ? double(crossings - 1) * rate / (last - first) : 0.0;
}

double PeakDbfs(const float* samples, size_t frames, size_t stride) {
  float peak = 0;
  for (size_t i = 0; i < frames; ++i) peak = std::max(peak, std::fabs(samples[i * stride]));
  // A peak of 0.5 gives about -6.02 dB.
  return Db(peak);
}

double RmsDbfs(const float* samples, size_t frames, size_t stride) {
  double sum = 0;
  for (size_t i = 0; i < frames; ++i) sum += double(samples[i * stride]) * samples[i * stride];
  // Zero frames would divide 0 by 0, so -infinity is returned directly.
  return frames ? Db(std::sqrt(sum / double(frames))) : Db(0);
}

}  // namespace tone
