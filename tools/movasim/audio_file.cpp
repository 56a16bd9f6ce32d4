/*
 * Reads and writes WAV audio through libsndfile as interleaved integer samples. ReadAudioFile
 * accepts any file libsndfile can open that has one or two channels, and it records the file's
 * sample format. Both writers go through WriteAtomically, which fills a temporary file and renames
 * it over the target only once the write and close have succeeded. A failed write therefore leaves
 * the old file at the path and no partial file behind.
 */
#include "tools/movasim/audio_file.h"

#include <unistd.h>

#include <cstdio>
#include <functional>

#include <sndfile.h>

namespace movasim {

namespace {

// Float, double and every other subtype fall back to S24In32.
SampleFormat NaturalFormat(int subtype) {
  switch (subtype) {
    case SF_FORMAT_PCM_16:
      return SampleFormat::S16;
    case SF_FORMAT_PCM_24:
      return SampleFormat::S24;
    case SF_FORMAT_PCM_32:
      return SampleFormat::S32;
    default:
      return SampleFormat::S24In32;
  }
}

// S24 and S24In32 are both stored as 24-bit PCM; F32 and any other value are written as float.
int Subtype(SampleFormat format) {
  switch (format) {
    case SampleFormat::S16:
      return SF_FORMAT_PCM_16;
    case SampleFormat::S24:
    case SampleFormat::S24In32:
      return SF_FORMAT_PCM_24;
    case SampleFormat::S32:
      return SF_FORMAT_PCM_32;
    case SampleFormat::F32:
      break;
  }
  return SF_FORMAT_FLOAT;
}

// Opens a temporary beside `path`, lets `write` fill it and renames it
// over `path` once it is complete; removes it on any failure.
bool WriteAtomically(const std::string& path, int rate, int channels, int subtype,
                     const std::function<bool(SNDFILE*)>& write, std::string* error) {
  // Adding the process id keeps concurrent writers apart, for example out.wav.part1234.
  const std::string temporary = path + ".part" + std::to_string(getpid());
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | subtype;
  SNDFILE* file = sf_open(temporary.c_str(), SFM_WRITE, &info);
  if (file == nullptr) {
    *error = "cannot write " + path + ": " + sf_strerror(nullptr);
    return false;
  }
  bool ok = write(file);
  if (!ok) *error = "cannot write " + path + ": " + sf_strerror(file);
  // A close that fails after a good write still fails the whole write. An error already set by
  // write is kept.
  if (sf_close(file) != 0 && ok) {
    *error = "cannot write " + path + ": the file did not close";
    ok = false;
  }
  if (ok && std::rename(temporary.c_str(), path.c_str()) != 0) {
    *error = "cannot write " + path + ": renaming the finished file failed";
    ok = false;
  }
  // Removes the temporary on every failure path, including a failed rename.
  if (!ok) std::remove(temporary.c_str());
  return ok;
}

}  // namespace

bool ReadAudioFile(const std::string& path, Audio* audio, std::string* error) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    *error = "cannot read " + path + ": " + sf_strerror(nullptr);
    return false;
  }
  // Files with zero channels, or with more than two, are refused before any sample is read.
  if (info.channels < 1 || info.channels > 2) {
    *error = path + " has " + std::to_string(info.channels) +
             " channels; the wave devices are stereo, so a file needs one or two";
    sf_close(file);
    return false;
  }
  // Float files read as integers at full scale, not truncated to -1..1.
  sf_command(file, SFC_SET_SCALE_FLOAT_INT_READ, nullptr, SF_TRUE);
  audio->rate = uint32_t(info.samplerate);
  audio->channels = unsigned(info.channels);
  audio->naturalFormat = NaturalFormat(info.format & SF_FORMAT_SUBMASK);
  // Samples are interleaved, frames × channels of them; a stereo file with 1000 frames fills 2000
  // slots.
  audio->samples.assign(size_t(info.frames) * info.channels, 0);
  // A short read leaves the remaining slots at 0 and returns false.
  const sf_count_t frames = sf_readf_int(file, audio->samples.data(), info.frames);
  const bool complete = frames == info.frames;
  if (!complete) *error = "cannot read " + path + ": " + sf_strerror(file);
  sf_close(file);
  return complete;
}

bool WriteAudioFile(const std::string& path, const Audio& audio, SampleFormat format,
                    std::string* error) {
  return WriteAtomically(
      path, int(audio.rate), int(audio.channels), Subtype(format),
      [&](SNDFILE* file) {
        const sf_count_t frames = sf_count_t(audio.frames());
        return sf_writef_int(file, audio.samples.data(), frames) == frames;
      },
      error);
}

bool WriteFloatAudioFile(const std::string& path, uint32_t rate, unsigned channels,
                         const std::vector<float>& samples, std::string* error) {
  return WriteAtomically(
      path, int(rate), int(channels), SF_FORMAT_FLOAT,
      [&](SNDFILE* file) {
        // Integer division drops a trailing partial frame: 5 samples in 2 channels write 2 frames.
        const sf_count_t frames = sf_count_t(samples.size() / channels);
        return sf_writef_float(file, samples.data(), frames) == frames;
      },
      error);
}

}  // namespace movasim
