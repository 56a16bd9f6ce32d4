// MinGW's ksmedia.h, with the documented wrapper record it lacks.
#pragma once
#include_next <ksmedia.h>

#ifndef TARVIK_KSDATAFORMAT_WAVEFORMATEXTENSIBLE
#define TARVIK_KSDATAFORMAT_WAVEFORMATEXTENSIBLE
typedef struct {
  KSDATAFORMAT DataFormat;
  WAVEFORMATEXTENSIBLE WaveFormatExt;
} KSDATAFORMAT_WAVEFORMATEXTENSIBLE, *PKSDATAFORMAT_WAVEFORMATEXTENSIBLE;
#endif
