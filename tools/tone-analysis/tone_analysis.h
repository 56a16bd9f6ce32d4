// What an analyser reads off a test tone in sampled audio: the fitted sine
// and how clean it is, its frequency, its levels. Pure functions over the
// caller's samples, which lie `stride` floats apart (one channel of
// interleaved frames).
#pragma once

#include <cstddef>

namespace tone {

struct ToneFit {
  double amplitude = 0;  // peak of the fitted sine, full scale 1.0
  double sinadDb = 0;    // the sine against the rest: noise and distortion
};

// Least squares over the samples: a sine at `frequency` with any phase, plus
// DC; the residual is noise and distortion. The phase is free, so a delay
// in the path does not matter.
ToneFit FitTone(const float* samples, size_t frames, size_t stride, double rate, double frequency);

// From the first to the last positive-going zero crossing, each placed
// between its two samples; a crossing counts only after the signal went
// below -40 dBFS, so ringing around zero is none. 0 with fewer than two.
double MeasureFrequency(const float* samples, size_t frames, size_t stride, double rate);

// Levels in dB relative to full scale; -infinity for silence.
double PeakDbfs(const float* samples, size_t frames, size_t stride);
double RmsDbfs(const float* samples, size_t frames, size_t stride);

}  // namespace tone
