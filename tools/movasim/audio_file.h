// Sound files for `movasim play` and `record`, through libsndfile: the whole
// file in memory as full-scale int32 samples, and files written under a
// temporary name and renamed when complete, so a failure leaves nothing
// half-written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/movasim/sample_format.h"

namespace movasim {

struct Audio {
  uint32_t rate = 0;
  unsigned channels = 0;
  std::vector<int32_t> samples;  // interleaved, full scale
  // The client format that carries the file's samples unchanged; float
  // files get what the devices' intersection proposes, 24 bits in 32.
  SampleFormat naturalFormat = SampleFormat::S24In32;

  size_t frames() const { return channels ? samples.size() / channels : 0; }
};

// False with a message naming the file.
bool ReadAudioFile(const std::string& path, Audio* audio, std::string* error);

// Writes interleaved int32 samples as WAV with the container `format`
// calls for (float samples for f32).
bool WriteAudioFile(const std::string& path, const Audio& audio, SampleFormat format,
                    std::string* error);
// Writes interleaved floats as a 32-bit float WAV.
bool WriteFloatAudioFile(const std::string& path, uint32_t rate, unsigned channels,
                         const std::vector<float>& samples, std::string* error);

}  // namespace movasim
