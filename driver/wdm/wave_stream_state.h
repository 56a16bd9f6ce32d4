// The engine side of one wave stream: its format, its 100 ms cyclic buffer
// (the DMA buffer the port sees), its position, pre-roll and running flag,
// and the per-channel endpoints and client map it attaches to the engine.
// The wave subdevice set holds one per render row and one per capture row;
// a stream opens, reformats and closes it.
//
// Open, Close and Reformat run at PASSIVE_LEVEL, taking the engine's
// AttachLock around attach, detach, re-attach and rate commands and the
// engine's StreamLock inside it for the running flag. The endpoints read
// Running, Position, the buffer and the pre-roll fields from the data
// cycle under StreamLock; Running is written under StreamLock, the buffer
// and format only while the client map is not attached. The rate hold
// lives in the set, under the set's rate lock.
#pragma once

#include <wdm.h>
#include <portcls.h>

#include "driver/engine/client_map.h"
#include "driver/wdm/wave_endpoint.h"
#include "driver/wdm/wave_formats.h"

class CStreamEngine;
class CUsbDevice;
class CWaveSubdeviceSet;
class CWaveMiniport;

inline constexpr ULONG kWaveStreamEndpoints = 32;
inline constexpr ULONG kWaveBufferPoolTag = 'bWvM';
// Every cyclic buffer holds this many milliseconds of audio.
inline constexpr ULONG kWaveBufferMilliseconds = 100;

class CWaveStreamState {
 public:
  // Called at every registration pass: 16-bit stereo at 44.1 kHz, nothing
  // open, endpoints owned by this state.
  VOID Initialize(CStreamEngine* engine, CUsbDevice* streamConfig, CWaveSubdeviceSet* set,
                  ULONG firstChannel, ULONG channelCount);
  // Opens the state for a stream in `format` (validated): the cyclic
  // buffer, the rate hold and the engine attach. FALSE leaves it idle.
  BOOLEAN Open(const KSDATAFORMAT* format, BOOLEAN render);
  // Detaches, frees the buffer and gives back the rate hold. Nothing for an
  // idle state.
  VOID Close();
  // A stopped stream takes another format: re-attached at its rate, a new
  // buffer. FALSE when another client of the engine is attached or the
  // new buffer cannot be had (the stream then has no buffer).
  BOOLEAN Reformat(const KSDATAFORMAT* format);

  // KS state changes of the stream (SetState).
  VOID Run();
  VOID Stop();
  // Bytes per notification period: the buffer level's request length at the
  // format; also stored as the period.
  ULONG SetNotificationPeriod(ULONG* framingSize);
  // Position in 100-ns units; a set that has no current rate yet counts at
  // the stream's own rate.
  LONGLONG NormalizePosition(LONGLONG position) const;

  BOOLEAN IsOpen() const { return BufferStart != nullptr; }
  // The unit's supported rates (kStreamRates + 1 entries).
  const UCHAR* StreamConfigRates() const;
  BOOLEAN IsRunning() const;
  // From the first endpoint, in the data cycle.
  VOID NotifyPort();

  WAVE_STREAM_FORMAT Format;
  ULONG PeriodSize;
  PUCHAR BufferStart;
  PUCHAR BufferEnd;
  ULONG BufferSize;
  ULONG Render;
  ULONG PreRoll;           // capture: engine cycles before data is kept
  ULONG PreRollCountdown;  // data cycle only
  ULONG CapturedFrames;    // data cycle only
  ULONG Position;          // bytes into the buffer; written by the data cycle
  LONG Running;            // written under StreamLock
  PKSPIN_LOCK StreamLock;
  CWaveMiniport* Miniport;  // set by the slot's AttachMiniport
  CStreamEngine* Engine;
  CUsbDevice* StreamConfig;
  CWaveSubdeviceSet* Set;
  ULONG ChannelCount;
  ULONG FirstChannel;
  ENGINE_CLIENT_MAP ClientMap;
  CWaveEndpoint Endpoints[kWaveStreamEndpoints];
  // The open state counts in the set's open-stream count; cleared when
  // given back, however the client map fared.
  BOOLEAN RateHeld;

 private:
  BOOLEAN AllocateBuffer();
  VOID FreeBuffer();
  VOID PlaceEndpoints();
  VOID ResetClientMap();
  ULONG PreRollCycles() const;
};
