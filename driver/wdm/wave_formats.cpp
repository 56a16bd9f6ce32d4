/*
 * Checks client wave formats and builds the answers the wave pins give. ValidateWaveFormat gates
 * stream creation, and MakeWaveStreamFormat turns an accepted format into the stream's record.
 * WaveDataRangeIntersection proposes a 32-bit extensible format at the subdevice's rate, and
 * IsProposedWaveFormatAccepted judges a proposed format. They share the PCM-audio and
 * container-size tests.
 */
#include "driver/wdm/wave_formats.h"

#include "driver/usb/stream_rates.h"

namespace {

BOOLEAN IsContainerBits(ULONG bits) { return bits == 16 || bits == 24 || bits == 32; }

BOOLEAN IsPcmAudio(const KSDATAFORMAT& format) {
  return IsEqualGUID(format.MajorFormat, KSDATAFORMAT_TYPE_AUDIO) &&
         IsEqualGUID(format.SubFormat, KSDATAFORMAT_SUBTYPE_PCM) &&
         IsEqualGUID(format.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
}

// Callers must first have checked that FormatSize covers a WAVEFORMATEX.
const WAVEFORMATEX& WaveOf(const KSDATAFORMAT* format) {
  return reinterpret_cast<const KSDATAFORMAT_WAVEFORMATEX*>(format)->WaveFormatEx;
}

}  // namespace

NTSTATUS ValidateWaveFormat(const KSDATAFORMAT* format, ULONG maxChannels, ULONG rate,
                            const UCHAR* rateAltSettings) {
  // The size test comes before any wave field is read.
  if (format == nullptr || !IsPcmAudio(*format) ||
      format->FormatSize < kWaveFormatExRecordSize) {
    return STATUS_INVALID_PARAMETER;
  }
  const WAVEFORMATEX& wave = WaveOf(format);
  if (wave.wFormatTag != WAVE_FORMAT_PCM && wave.wFormatTag != WAVE_FORMAT_EXTENSIBLE) {
    return STATUS_INVALID_PARAMETER;
  }
  // Needs at least two channels and a packed frame: 24-bit stereo needs nBlockAlign of 24 * 2 / 8
  // = 6.
  if (wave.nChannels < 2 || wave.nChannels > maxChannels ||
      wave.nBlockAlign != wave.wBitsPerSample * wave.nChannels / 8) {
    return STATUS_INVALID_PARAMETER;
  }
  // The unit's entry for the rate must be nonzero, and the rate must equal the subdevice's own.
  if (rateAltSettings == nullptr || rateAltSettings[StreamRateEntry(wave.nSamplesPerSec)] == 0 ||
      wave.nSamplesPerSec != rate) {
    return STATUS_INVALID_PARAMETER;
  }
  if (!IsContainerBits(wave.wBitsPerSample)) return STATUS_INVALID_PARAMETER;
  // An extensible format must hold the whole extensible record, carry PCM, declare at least 22
  // extra bytes and use 16, 24 or 32 valid bits.
  if (wave.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
    if (format->FormatSize < sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE)) {
      return STATUS_INVALID_PARAMETER;
    }
    const WAVEFORMATEXTENSIBLE& ext =
        reinterpret_cast<const KSDATAFORMAT_WAVEFORMATEXTENSIBLE*>(format)->WaveFormatExt;
    if (!IsEqualGUID(ext.SubFormat, KSDATAFORMAT_SUBTYPE_PCM) ||
        ext.Format.cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX) ||
        !IsContainerBits(ext.Samples.wValidBitsPerSample)) {
      return STATUS_INVALID_PARAMETER;
    }
  }
  return STATUS_SUCCESS;
}

ULONG WaveSampleFormatCode(const WAVEFORMATEX& wave) {
  if (wave.wFormatTag != WAVE_FORMAT_PCM) return 0;
  if (wave.nChannels != 1 && wave.nChannels != 2) return 0;
  ULONG code;
  switch (wave.wBitsPerSample) {
    case 8: code = 1; break;
    case 16: code = 2; break;
    case 24: code = 3; break;
    case 32: code = 4; break;
    default: return 0;
  }
  // Stereo adds 4 to the code, so 24-bit stereo gives 3 + 4 = 7. An extensible format gives 0.
  return wave.nChannels == 2 ? code + 4 : code;
}

WAVE_STREAM_FORMAT MakeWaveStreamFormat(const KSDATAFORMAT* format) {
  const WAVEFORMATEX& wave = WaveOf(format);
  WAVE_STREAM_FORMAT record = {};
  record.FormatTag = wave.wFormatTag;
  record.Channels = wave.nChannels;
  record.SamplesPerSec = wave.nSamplesPerSec;
  record.AvgBytesPerSec = wave.nAvgBytesPerSec;
  record.BlockAlign = wave.nBlockAlign;
  record.BitsPerSample = wave.wBitsPerSample;
  // The record keeps WAVEFORMATEX's 18-byte size whatever tag the format has.
  record.Size = 18;
  // Valid bits come from the extensible samples field, or else equal the container size.
  record.ValidBits =
      wave.wFormatTag == WAVE_FORMAT_EXTENSIBLE
          ? reinterpret_cast<const KSDATAFORMAT_WAVEFORMATEXTENSIBLE*>(format)
                ->WaveFormatExt.Samples.wValidBitsPerSample
          : wave.wBitsPerSample;
  record.SampleFormatCode = WaveSampleFormatCode(wave);
  return record;
}

BOOLEAN IsWaveFormatSubtype(const GUID& subFormat) {
  return IS_VALID_WAVEFORMATEX_GUID(&subFormat) ? TRUE : FALSE;
}

NTSTATUS WaveDataRangeIntersection(ULONG channels, ULONG rate, const KSDATARANGE* clientRange,
                                   const KSDATARANGE* matchingRange, ULONG outputLength,
                                   PVOID result, PULONG resultLength) {
  // A range shorter than an audio range has no rates to read.
  if (clientRange == nullptr || matchingRange == nullptr ||
      clientRange->FormatSize < sizeof(KSDATARANGE_AUDIO)) {
    return STATUS_NO_MATCH;
  }
  // Only a length of zero is a size query; a short nonzero length fails at the next check.
  if (outputLength == 0) {
    *resultLength = kWaveIntersectionBytes;
    return STATUS_BUFFER_OVERFLOW;
  }
  if (outputLength < kWaveIntersectionBytes) return STATUS_BUFFER_TOO_SMALL;
  const auto* client = reinterpret_cast<const KSDATARANGE_AUDIO*>(clientRange);
  // The client range must be fixed at the subdevice rate; a range that merely spans it does not
  // match.
  if (client->MinimumSampleFrequency != rate || client->MaximumSampleFrequency != rate) {
    return STATUS_NO_MATCH;
  }
  auto* format = static_cast<KSDATAFORMAT_WAVEFORMATEXTENSIBLE*>(result);
  RtlZeroMemory(format, kWaveIntersectionBytes);
  // The header's GUIDs come from the matching range, and its size is then set to the full
  // extensible record.
  RtlCopyMemory(&format->DataFormat, matchingRange, sizeof(KSDATAFORMAT));
  format->DataFormat.FormatSize = kWaveIntersectionBytes;
  WAVEFORMATEXTENSIBLE& ext = format->WaveFormatExt;
  ext.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  ext.Format.nChannels = static_cast<WORD>(channels);
  ext.Format.nSamplesPerSec = rate;
  ext.Format.wBitsPerSample = 32;
  // Example: 2 channels at 48000 give an nBlockAlign of 8 and 384000 bytes a second.
  ext.Format.nBlockAlign = static_cast<WORD>(4 * channels);
  ext.Format.nAvgBytesPerSec = 4 * channels * rate;
  ext.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
  // Valid bits are the client's maximum capped at 24: a maximum of 16 gives 16, and 32 gives 24.
  ext.Samples.wValidBitsPerSample =
      static_cast<WORD>(client->MaximumBitsPerSample < 24 ? client->MaximumBitsPerSample : 24);
  ext.dwChannelMask = KSAUDIO_SPEAKER_STEREO;
  ext.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  format->DataFormat.SampleSize = 4 * channels;
  *resultLength = kWaveIntersectionBytes;
  return STATUS_SUCCESS;
}

BOOLEAN IsProposedWaveFormatAccepted(const void* value, ULONG size, ULONG rate) {
  // A value that ends before the valid-bits field is no extensible format.
  if (value == nullptr || size < kProposedFormatMinimum) return FALSE;
  const auto* format = static_cast<const KSDATAFORMAT_WAVEFORMATEXTENSIBLE*>(value);
  const WAVEFORMATEXTENSIBLE& ext = format->WaveFormatExt;
  // Accepts only 2-channel extensible PCM at the rate, with a 16- or 32-bit container and no more
  // than 24 valid bits.
  return IsPcmAudio(format->DataFormat) && ext.Format.nSamplesPerSec == rate &&
         ext.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE && ext.Format.nChannels == 2 &&
         (ext.Format.wBitsPerSample == 16 || ext.Format.wBitsPerSample == 32) &&
         ext.Samples.wValidBitsPerSample <= 24;
}
