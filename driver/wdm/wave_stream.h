// A wave stream: the port's handle on one open streaming pin. It is its own
// DMA channel (the cyclic buffer of its stream state, no system DMA) and
// passes state, format and notification requests to that state.
//
// The port calls it at PASSIVE_LEVEL, except for the DMA channel's
// accessors and Silence, which it may call from its service DPC at
// DISPATCH_LEVEL; those read fields written only while the stream is
// stopped.
#pragma once

#include <wdm.h>
#include <portcls.h>
#include <stdunk.h>

class CWaveMiniport;
class CWaveStreamState;

inline constexpr ULONG kWaveStreamPoolTag = 'wNcP';  // "PcNw"

class CWaveStream : public IMiniportWaveCyclicStream,
                    public IDrmAudioStream,
                    public IDmaChannel,
                    public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  CWaveStream(PUNKNOWN outerUnknown, CWaveMiniport* miniport, BOOLEAN capture,
              ULONG maxChannels);
  ~CWaveStream() override;
  IMP_IMiniportWaveCyclicStream;
  IMP_IDmaChannel;
  STDMETHODIMP_(NTSTATUS) SetContentId(ULONG ContentId, PCDRMRIGHTS DrmRights) override;

  // Opens `state` in `format`; FALSE leaves it idle.
  BOOLEAN Open(CWaveStreamState* state, const KSDATAFORMAT* format);

 private:
  CWaveMiniport* Miniport;  // one reference
  CWaveStreamState* State;  // set once open
  ULONG Size;               // what the port sees; SetBufferSize changes it
  PUCHAR BufferAddress;
  ULONG Mode;               // 0: the normal detach at close
  BOOLEAN Capture;
  ULONG MaxChannels;
};
