/*
 * Scores a resampler candidate by feeding it whole seconds of a sine on every channel and fitting
 * a tone to the last second of output: the worst channel's SINAD at 1 kHz and 15 kHz, and for 48
 * kHz to 44.1 kHz also the level of a 23 kHz input measured at 21.1 kHz.
 */
#include "bench/signal-path/signal_quality.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "tools/tone-analysis/tone_analysis.h"

namespace bench {
namespace {

constexpr int kSeconds = 2;

std::vector<float> Resampled(const Candidate& candidate, const Conversion& c, double frequency) {
  std::vector<float> input((size_t{c.fromRate} * kSeconds + 4096) * c.channels);
  for (size_t i = 0; i < input.size() / c.channels; ++i) {
    const float s = static_cast<float>(std::sin(2 * std::numbers::pi * frequency * i / c.fromRate));
    for (unsigned ch = 0; ch < c.channels; ++ch) input[i * c.channels + ch] = s;
  }
  auto resampler = candidate.make(c);
  std::vector<float> output;
  std::vector<float> second(OutputCapacity(c));
  for (int s = 0; s < kSeconds; ++s) {
    // Each call takes the s-th second of input and returns the frames it wrote; only those are
    // appended.
    const size_t frames =
        resampler->ConvertSecond(input.data() + size_t{c.fromRate} * s * c.channels, second.data());
    output.insert(output.end(), second.begin(), second.begin() + frames * c.channels);
  }
  return output;
}

// The last second of one channel: a resampler's delay and settling are
// behind it.
tone::ToneFit FitLastSecond(const std::vector<float>& out, unsigned channels, unsigned channel,
                            unsigned rate, double frequency) {
  const size_t frames = out.size() / channels;
  // Output shorter than one second at the target rate is fitted whole.
  const size_t from = frames > rate ? frames - rate : 0;
  return tone::FitTone(out.data() + from * channels + channel, frames - from, channels, rate,
                       frequency);
}

double WorstSinad(const Candidate& candidate, const Conversion& c, double frequency) {
  const std::vector<float> out = Resampled(candidate, c, frequency);
  // Starts far above any fitted SINAD so the first channel sets the minimum.
  double worst = 1e9;
  for (unsigned ch = 0; ch < c.channels; ++ch) {
    worst = std::min(worst, FitLastSecond(out, c.channels, ch, c.toRate, frequency).sinadDb);
  }
  return worst;
}

}  // namespace

Quality MeasureQuality(const Candidate& candidate, const Conversion& c) {
  Quality q = {};
  q.sinad1k = WorstSinad(candidate, c, 1000);
  q.sinad15k = WorstSinad(candidate, c, 15000);
  q.hasAlias = c.fromRate == 48000 && c.toRate == 44100;
  if (q.hasAlias) {
    const std::vector<float> out = Resampled(candidate, c, 23000);
    const double alias = 44100.0 - 23000.0;
    const double amplitude = FitLastSecond(out, c.channels, 0, c.toRate, alias).amplitude;
    // The floor of 1e-12 keeps log10 finite, capping a silent output at -240 dB.
    q.alias23k = 20 * std::log10(std::max(amplitude, 1e-12));
  }
  return q;
}

}  // namespace bench
