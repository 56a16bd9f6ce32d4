// The per-unit stream engine: the two isochronous streams, the mixer with
// its client endpoints, the worker thread that alone starts and stops the
// streams, its mailboxes, and the watchdog on the device tick.
//
// Clients attach and detach under the attach lock and talk to the worker
// through SendCommand; the power and removal paths through
// SendPowerRequest; the watchdog and the rate controller raise restart
// flags. Packet scheduling and the data cycle (stream_scheduling.cpp) run
// from the stream completions.
//
// Locks and IRQL, in the order they nest:
// - AttachLock: an event used as a mutex, PASSIVE_LEVEL only. Held by every
//   caller of Attach, Detach, SetEngineRate, SendCommand and
//   SendPowerRequest, and by the teardown. The worker never takes it.
// - A stream's StreamLock (CIsoStream), then the engine's StreamLock: both
//   spin locks, held by a successful completion at DISPATCH_LEVEL.
//   StreamLock guards the mixer's lists, ClientCounts (changed interlocked, as the tick reads them without it), the data-cycle
//   fields and, with the stream configuration's DeviceLock taken inside it,
//   the start records of CDriverState.
// - WatchdogLock, RestartLock: leaves, any IRQL up to DISPATCH_LEVEL.
// RunMode, SuspendState and StreamBroken are written by the worker (and
// StreamBroken by completions) and read anywhere with interlocked reads.
#pragma once

#include <wdm.h>

#include "driver/core/rate_controller.h"
#include "driver/core/worker_thread.h"
#include "driver/engine/asio_service.h"
#include "driver/engine/client_map.h"
#include "driver/engine/engine_mixer.h"
#include "driver/engine/iso_stream.h"
#include "driver/usb/timer_resolution_users.h"
#include "driver/usb/usb_device.h"

class CStreamEngine;

// Engine commands (SendCommand).
enum ENGINE_COMMAND : ULONG {
  EngineStart = 0,      // argument: the client rate
  EngineStop = 1,
  EngineSynchronise = 2,
  // 5-8: the rate controller's RATE_SELECT_COMMAND, argument the rate.
};

// Power requests (SendPowerRequest).
enum ENGINE_POWER_REQUEST : ULONG {
  EnginePowerResume = 0,
  EnginePowerSuspend = 1,
  EnginePowerQuiesce = 2,
  EnginePowerFinal = 3,  // ends the worker
};

enum ENGINE_SUSPEND_STATE : LONG {
  EngineAwake = 0,
  EngineSuspended = 1,
  EngineQuiesced = 2,
};

// RestartFlags bits.
inline constexpr ULONG kRestartStreams = 0x1;
inline constexpr ULONG kRestartReapplyRate = 0x2;

inline constexpr LONG kWatchdogLimit = 100;  // ticks, 80 ms
inline constexpr ULONG kEngineSilenceBytes = 1024;

// What the engine counts since device start, for diagnostics. Written
// under StreamLock (the data cycle, OUT completions, the worker's starts
// and restarts); a reader copies it under StreamLock. Broken-stream events
// come from failed completions, which run without that lock, and are
// counted atomically apart.
struct ENGINE_STREAM_STATISTICS {
  ULONGLONG InRequests;    // IN requests that ran a data cycle
  ULONGLONG OutRequests;   // OUT requests completed while streaming
  ULONGLONG BusFramesIn;   // frames the capture cycles took
  ULONGLONG BusFramesOut;  // frames the data cycles sent back
  ULONGLONG CaptureEngineFrames;
  ULONGLONG RenderEngineFrames;
  ULONG MinRequestFrames;  // 0 before the first data cycle
  ULONG MaxRequestFrames;
  // Data cycles whose OUT request did not carry the IN request's frames.
  ULONG MismatchedRequests;
  ULONG FilledPackets;  // short IN packets replaced by silence
  ULONG BrokenEvents;   // times streamBroken was raised (kept apart, atomically)
  ULONG Starts;         // successful StartStreaming calls
  ULONG Restarts;       // restarts run for the watchdog
};

// Event 0: power requests; event 1: engine commands; event 2: restart flags.
class CEngineWorker : public CWorkerThread {
 protected:
  BOOLEAN OnEvent0() override;
  VOID OnEvent1() override;
  VOID OnEvent2() override;
};

inline constexpr ULONG kEnginePowerEvent = 0;
inline constexpr ULONG kEngineCommandEvent = 1;
inline constexpr ULONG kEngineRestartEvent = 2;

class CStreamEngine : public ISettingsChangeListener,
                      public IRateEngine,
                      public IRateAsio,
                      public IAsioEngineLink {
 public:
  CStreamEngine();
  virtual ~CStreamEngine() = default;

  // ---- Device start and stop (PASSIVE_LEVEL) ----
  // Links the streams to their pipes and the engine to the unit; prepares
  // the mixer, events and locks. Registers itself as the device's settings
  // listener.
  NTSTATUS InitEngine(CPipeRecord* audioOut, CPipeRecord* audioIn, CUsbDevice* streamConfig,
                      TIMER_RESOLUTION_USERS* timerResolutionUsers, ULONG controlIndex,
                      CUsbDevice* device);
  // Both pools' contiguous transfer buffers, for the directions the unit has.
  BOOLEAN AllocateIsoBuffers(ULONG bytes);
  // Starts the worker; FALSE when its thread cannot be created.
  BOOLEAN StartWorker();
  // Device stop: the final power request ends the worker, the transfer
  // buffers are freed, the ASIO service is told. Takes the attach lock.
  VOID TeardownEngine();

  // ---- Client side (PASSIVE_LEVEL, attach lock held) ----
  VOID AcquireAttachLock() override;
  VOID ReleaseAttachLock() override;
  // The worker's mailbox: stores code and argument, wakes the worker and
  // waits for the result. 0 when the worker does not run.
  ULONG SendCommand(ULONG code, ULONG argument = 0);
  ULONG SendPowerRequest(ULONG code);
  // Links the map's endpoints into the mixer. The first client also holds
  // the timer resolution, sets up the resamplers for (clientRate, bus rate)
  // and starts the engine at clientRate; FALSE when the map is already
  // attached or that start failed (the map is detached again).
  BOOLEAN Attach(ENGINE_CLIENT_MAP* map, ULONG clientRate);
  // A wave stream's new format: when its map is the engine's only client,
  // the engine stops, takes `rate` where it may and starts again with the
  // map attached. FALSE when the map is not attached, other clients are,
  // or the rate was refused (the engine then restarts at its old rate).
  BOOLEAN ReattachWdmClient(ENGINE_CLIENT_MAP* map, ULONG rate);
  // Unlinks the map's endpoints; the last client stops the engine and a
  // requested rate that waited becomes the engine rate. Nothing for a map
  // that is not attached.
  VOID Detach(ENGINE_CLIENT_MAP* map);
  // IRateEngine. SetEngineRate records `rate` as the requested rate; it
  // becomes the engine rate only while nothing streams. TRUE when the
  // engine rate changed.
  BOOLEAN SetEngineRate(ULONG rate) override;
  ULONG EngineRate() override { return StreamConfig->EngineRate; }
  VOID SignalRestartEvent() override { Worker.Signal(kEngineRestartEvent); }
  // IAsioEngineLink: the ASIO service's client map is an engine client map.
  BOOLEAN AttachClient(ASIO_CHANNEL_MAP* map, ULONG rate) override { return Attach(map, rate); }
  VOID DetachClient(ASIO_CHANNEL_MAP* map) override { Detach(map); }
  ULONG CycleStartFrame() override { return Mixer.CycleStartFrame(); }
  // IRateAsio, for the rate controller.
  BOOLEAN IsAsioActive() override { return Asio.IsActive(); }
  CAsioGroup* AsioGroup() override { return Asio.Group; }
  // Power transitions from the adapter object, attach lock held. Resume
  // returns 0 when the engine did not resume.
  ULONG ResumeEngine() { return SendPowerRequest(EnginePowerResume); }
  VOID SuspendEngine() { SendPowerRequest(EnginePowerSuspend); }

  // ---- Operations in slot order ----
  // Restart flags: 0 while the worker does not run, else 1. Any IRQL up to
  // DISPATCH_LEVEL.
  virtual ULONG RequestRestart();
  virtual ULONG RequestRateReapply();
  // A request failed on the bus: the ASIO service realigns. DISPATCH_LEVEL.
  virtual VOID ResyncAsio();
  // Worker side of the three mailboxes (PASSIVE_LEVEL, worker thread).
  virtual VOID RunCommand();
  virtual ULONG RunPowerRequest();
  virtual ULONG RunRestart();

  // ---- Tick (DISPATCH_LEVEL) ----
  // The watchdog: 100 ticks with the streams broken while clients are
  // attached request a restart.
  VOID OnTick(ULONG elapsed);

  // ISettingsChangeListener: the settings record was written; the ASIO
  // client is asked to reset. High speed only.
  VOID OnSettingsChanged() override;

  // ---- Streaming (worker thread, PASSIVE_LEVEL) ----
  // FALSE leaves the streams stopped and the pools released.
  BOOLEAN StartStreaming();
  VOID StopStreaming();

  // ---- Packet scheduling (stream_scheduling.cpp) ----
  // Fill values, flags, start records, frame sizes and both pools.
  BOOLEAN PrepareStart();
  BOOLEAN SubmitInitial();
  // DISPATCH_LEVEL, from completions (and SubmitInitial at PASSIVE_LEVEL).
  BOOLEAN SubmitIn();
  BOOLEAN SubmitInAlign(ULONG packets);
  // Renders `frames` bus frames into an OUT request; the engine frames the
  // render cycle took in *renderFrames.
  BOOLEAN SubmitOut(ULONG frames, ULONG* renderFrames);
  BOOLEAN SubmitSilentOut(ULONG frames);
  VOID InCompletion(CIsoSlot* slot, BOOLEAN failed);
  VOID OutCompletion(CIsoSlot* slot, BOOLEAN failed);

  // The buffer level's request geometry, read through the state service.
  ULONG RequestMilliseconds();  // T1
  ULONG RequestsInFlight();     // T2
  ULONG MillisecondsInFlight();  // T1 x T2

  // A consistent copy of the counters; any IRQL up to DISPATCH_LEVEL.
  VOID ReadStatistics(ENGINE_STREAM_STATISTICS* statistics);

  // ---- State ----
  CUsbDevice* StreamConfig;
  CUsbDevice* Device;
  CIsoOutStream OutStream;
  CIsoInStream InStream;
  LONG InputGapSeen;
  LONG ResyncNeeded;
  CEngineMixer Mixer;
  // [0]: endpoints of wave streams and ASIO attached; the others stay 0.
  LONG ClientCounts[3];
  KSPIN_LOCK StreamLock;
  LONG StreamBroken;
  LONG WatchdogLimit;
  LONG WatchdogCount;
  KSPIN_LOCK WatchdogLock;
  ULONG NominalFramesPerPacket;
  UCHAR Silence[kEngineSilenceBytes];
  ULONG FillQuotient;
  ULONG FillRemainder;
  ULONG FillDivisor;
  ULONG FillAccumulator;
  ULONG AlignPackets;
  // T1 and T2 of the buffer level, read at each start.
  ULONG RequestMs;
  ULONG RequestCount;
  KEVENT InReadyEvent;
  CRateController RateController;
  CEngineWorker Worker;
  KEVENT AttachLock;
  ULONG CommandCode;
  ULONG CommandResult;
  ULONG CommandArgument;
  KEVENT CommandDone;
  ULONG PowerCode;
  ULONG PowerResult;
  KEVENT PowerDone;
  ULONG RestartFlags;
  KSPIN_LOCK RestartLock;
  LONG RunMode;  // 0 stopped, 1 streaming
  LONG SuspendState;
  // The unit's ASIO service; device start sets it up.
  CAsioService Asio;
  TIMER_RESOLUTION_USERS* TimerResolutionUsers;
  ULONG ControlIndex;
  ENGINE_STREAM_STATISTICS Statistics;
  LONG BrokenEvents;

 private:
  VOID CountWorkerEvent(ULONG* counter);
  // Calls the stream configuration's state service under its lock.
  ULONG StateCommand(ULONG command, ULONG_PTR a = 0, ULONG_PTR b = 0);
  ULONG WaitMailbox(ULONG eventIndex, PKEVENT done, const ULONG* result);
  ULONG RaiseRestartFlag(ULONG flag);
  VOID ClearWatchdog();
  // streamBroken is raised (a failed request, an input gap); counts it.
  VOID MarkBroken();
  // Power requests 2 and 3: stop for good until a resume.
  VOID Quiesce();
  // PrepareStart's pool half; FALSE leaves both pools released.
  BOOLEAN PreparePools();
  // Under StreamLock: the map's endpoints into or out of the mixer lists.
  VOID LinkMap(ENGINE_CLIENT_MAP* map);
  VOID UnlinkMap(ENGINE_CLIENT_MAP* map);
  // The data cycle of one IN request (state 6).
  VOID RunDataCycle(CIsoSlot* slot);
  // Start-up states 0-5; TRUE when the request's data is to be used.
  BOOLEAN StepStartup(CIsoSlot* slot);
  BOOLEAN StepAlignOut(CIsoSlot* slot);
  // Frames that replace one short IN packet; advances the accumulator.
  // CountInFrames: an IN request's frames with its short packets filled.
  ULONG FillFrames();
  BOOLEAN IsShortPacket(ULONG frames) const;
  ULONG CountInFrames(CIsoSlot* slot);
  VOID SetStartState(LONG state);
  BOOLEAN SubmitInPackets(ULONG packets);
  // The frames the request carries in *sentFrames; 0 when none went out.
  BOOLEAN SubmitOutPackets(ULONG frames, ULONG packets, BOOLEAN silent, ULONG* renderFrames,
                           ULONG* sentFrames);
  VOID CountDataCycle(ULONG busFrames, ULONG sentFrames, ULONG captureFrames, ULONG renderFrames);
};
