/*
 * Keeps one table row per client sample format and answers every question from it: lookup by enum
 * or by --format name, the KS data format a pin is opened with, and conversion between full-scale
 * int32 samples and container bytes. Samples pack as the top bytes of the int32, lowest byte
 * first, and floats are scaled by 2^31.
 */
#include "tools/movasim/sample_format.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/sim/ks_client.h"

namespace movasim {

namespace {

constexpr SampleFormatInfo kFormats[] = {
    {SampleFormat::S16, "s16", "16-bit integer", 2, 16, false},
    {SampleFormat::S24, "s24", "24-bit packed integer", 3, 24, false},
    {SampleFormat::S24In32, "s24in32", "24-bit integer in 32-bit containers", 4, 24, false},
    {SampleFormat::S32, "s32", "32-bit integer", 4, 32, false},
    {SampleFormat::F32, "f32", "32-bit float", 4, 32, true},
};

}  // namespace

const SampleFormatInfo& Info(SampleFormat format) {
  for (const SampleFormatInfo& info : kFormats)
    if (info.format == format) return info;
  // A value with no row falls back to the first row, 16-bit.
  return kFormats[0];
}

std::optional<SampleFormat> ParseSampleFormat(std::string_view name) {
  for (const SampleFormatInfo& info : kFormats)
    if (name == info.name) return info.format;
  return std::nullopt;
}

std::string SampleFormatNames() {
  std::string names;
  for (const SampleFormatInfo& info : kFormats) names += (names.empty() ? "" : "|") + std::string(info.name);
  return names;
}

std::vector<uint8_t> KsFormatFor(SampleFormat format, uint32_t rate, uint16_t channels) {
  const SampleFormatInfo& info = Info(format);
  // bits is the container size, so s24in32 asks for 32 bits with 24 valid.
  const WORD bits = WORD(info.containerBytes * 8);
  if (format == SampleFormat::S24In32)
    return sim::KsWaveFormatExtensible(rate, channels, bits, WORD(info.validBits));
  if (info.floating) {
    std::vector<uint8_t> bytes = sim::KsWaveFormatExtensible(rate, channels, bits, bits);
    auto* extensible = reinterpret_cast<KSDATAFORMAT_WAVEFORMATEXTENSIBLE*>(bytes.data());
    // The extensible form is built as an integer format, then both SubFormat fields are switched
    // to IEEE float.
    extensible->DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    extensible->WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    return bytes;
  }
  return sim::KsWaveFormat(rate, channels, bits);
}

std::vector<uint8_t> PackSamples(SampleFormat format, const std::vector<int32_t>& samples) {
  const SampleFormatInfo& info = Info(format);
  std::vector<uint8_t> bytes(samples.size() * info.containerBytes);
  uint8_t* out = bytes.data();
  for (int32_t sample : samples) {
    uint32_t word = uint32_t(sample);
    if (info.floating) word = std::bit_cast<uint32_t>(float(sample) * 0x1p-31f);
    // Keeps the top containerBytes bytes, lowest first. For 0x12345678, s16 gives 34 12 and s24
    // gives 56 34 12. For f32, the sample first becomes a float, with -0x80000000 mapped to -1.0.
    for (unsigned b = 4 - info.containerBytes; b < 4; ++b) *out++ = uint8_t(word >> (8 * b));
  }
  return bytes;
}

std::vector<int32_t> UnpackSamples(SampleFormat format, const uint8_t* bytes, size_t count) {
  const SampleFormatInfo& info = Info(format);
  std::vector<int32_t> samples(count);
  for (size_t i = 0; i < count; ++i) {
    uint32_t word = 0;
    for (unsigned b = 4 - info.containerBytes; b < 4; ++b) word |= uint32_t(*bytes++) << (8 * b);
    samples[i] = info.floating
                     ? int32_t(std::clamp(double(std::bit_cast<float>(word)) * 0x1p31, -0x1p31, 0x1p31 - 1))
                     : int32_t(word);
  }
  return samples;
}

float EngineSample(SampleFormat format, int32_t sample) {
  const unsigned validBits = Info(format).validBits;
  // Clears all but the top validBits, then scales by 2^-31: for s16, 0x40001234 keeps 0x40000000
  // and gives 0.5.
  return float(int32_t(uint32_t(sample) & (~0u << (32 - validBits)))) * 0x1p-31f;
}

}  // namespace movasim
