// The client sample formats `movasim play` and `record` offer, as a table:
// the KS format a client asks the pin for, how full-scale samples pack into
// its containers, and what the engine makes of a sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace movasim {

enum class SampleFormat { S16, S24, S24In32, S32, F32 };

struct SampleFormatInfo {
  SampleFormat format;
  const char* name;         // as --format spells it
  const char* description;  // for messages
  unsigned containerBytes;
  unsigned validBits;  // the top bits of a full-scale int32 the container keeps
  bool floating;
};

const SampleFormatInfo& Info(SampleFormat format);
std::optional<SampleFormat> ParseSampleFormat(std::string_view name);
// "s16|s24|s24in32|s32|f32"
std::string SampleFormatNames();

// KSDATAFORMAT_WAVEFORMATEX for the plain integer formats, the extensible
// form for 24 valid bits in 32 and for IEEE float.
std::vector<uint8_t> KsFormatFor(SampleFormat format, uint32_t rate, uint16_t channels);

// Full-scale int32 samples into containers, and back (the container's
// bits in the top of the int32).
std::vector<uint8_t> PackSamples(SampleFormat format, const std::vector<int32_t>& samples);
std::vector<int32_t> UnpackSamples(SampleFormat format, const uint8_t* bytes, size_t count);

// The float the engine carries for a full-scale int32 sample in this
// format: its valid bits, scaled to [-1, 1).
float EngineSample(SampleFormat format, int32_t sample);

}  // namespace movasim
