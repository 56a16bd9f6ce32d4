// The engine's lifecycle: construction and device start, the worker and its
// three mailboxes, client attach and detach, the watchdog, stream start and
// stop, and the teardown at device stop.
#include "driver/engine/stream_engine.h"

#include "driver/core/driver_globals.h"
#include "driver/engine/asio_group.h"
#include "driver/engine/driver_state_service.h"

namespace {

// Compare-exchange of 0 against 0 never changes the value and returns it, so this is an
// interlocked read of a LONG that other paths write with Interlocked calls.
LONG ReadLong(const LONG* value) { return InterlockedCompareExchange(const_cast<LONG*>(value), 0, 0); }

}  // namespace

// ---- Worker ----

BOOLEAN CEngineWorker::OnEvent0() { return static_cast<CStreamEngine*>(Owner())->RunPowerRequest() != 0; }

// Event 1 runs the command mailbox; RunCommand sets CommandDone itself, which releases the caller
// blocked in WaitMailbox.
VOID CEngineWorker::OnEvent1() { static_cast<CStreamEngine*>(Owner())->RunCommand(); }

// Event 2 drains the restart flags; nobody waits for its result.
VOID CEngineWorker::OnEvent2() { static_cast<CStreamEngine*>(Owner())->RunRestart(); }

// ---- Construction and device start ----

CStreamEngine::CStreamEngine()
    : StreamConfig(nullptr),
      Device(nullptr),
      InputGapSeen(0),
      ResyncNeeded(0),
      ClientCounts(),
      StreamBroken(0),
      WatchdogLimit(kWatchdogLimit),
      WatchdogCount(0),
      NominalFramesPerPacket(0),
      Silence(),
      FillQuotient(0),
      FillRemainder(0),
      FillDivisor(1),
      FillAccumulator(0),
      AlignPackets(0),
      RequestMs(1),
      RequestCount(1),
      CommandCode(0),
      CommandResult(0),
      CommandArgument(0),
      PowerCode(0),
      PowerResult(0),
      RestartFlags(0),
      RunMode(0),
      SuspendState(EngineAwake),
      TimerResolutionUsers(nullptr),
      ControlIndex(0),
      Statistics(),
      BrokenEvents(0) {
  KeInitializeSpinLock(&StreamLock);
  KeInitializeSpinLock(&WatchdogLock);
  KeInitializeSpinLock(&RestartLock);
  // These notification events stay signalled until cleared, so WaitMailbox clears CommandDone and
  // PowerDone after each wait and SubmitInitial clears InReadyEvent before it submits.
  KeInitializeEvent(&InReadyEvent, NotificationEvent, FALSE);
  KeInitializeEvent(&CommandDone, NotificationEvent, FALSE);
  KeInitializeEvent(&PowerDone, NotificationEvent, FALSE);
  // An event used as a mutex: attach and detach wait for the worker, so a
  // spin lock will not do.
  KeInitializeEvent(&AttachLock, SynchronizationEvent, TRUE);
  // StartWorker sets the owner again before the thread starts, so the OnEvent handlers' cast of
  // Owner() finds this engine.
  Worker.Initialize(this);
}

NTSTATUS CStreamEngine::InitEngine(CPipeRecord* audioOut, CPipeRecord* audioIn,
                                   CUsbDevice* streamConfig,
                                   TIMER_RESOLUTION_USERS* timerResolutionUsers,
                                   ULONG controlIndex, CUsbDevice* device) {
  StreamConfig = streamConfig;
  Device = device;
  TimerResolutionUsers = timerResolutionUsers;
  ControlIndex = controlIndex;
  OutStream.Initialize(this, audioOut);
  InStream.Initialize(this, audioIn);
  Mixer.Initialize();
  // Clears the client counts, flags and events so the engine begins idle, awake and with no
  // restart pending.
  RtlZeroMemory(ClientCounts, sizeof(ClientCounts));
  StreamBroken = 0;
  InputGapSeen = 0;
  ResyncNeeded = 0;
  RunMode = 0;
  SuspendState = EngineAwake;
  RestartFlags = 0;
  WatchdogCount = 0;
  KeClearEvent(&InReadyEvent);
  KeClearEvent(&CommandDone);
  KeClearEvent(&PowerDone);
  // TeardownEngine clears this registration only while it still points at this engine.
  device->SettingsChangeListener = this;
  // The wave subdevice set joins later (AttachWaveSet).
  RateController.Initialize(this, nullptr, this, streamConfig->StreamLayout.RateAltSettings,
                            streamConfig->Settings,
                            SETTINGS_LOCATION{DriverRegistryPath(), controlIndex});
  // Always succeeds.
  return STATUS_SUCCESS;
}

BOOLEAN CStreamEngine::AllocateIsoBuffers(ULONG bytes) {
  const STREAM_LAYOUT& layout = StreamConfig->StreamLayout;
  // Only the directions the stream layout declares get buffers.
  if (layout.HasOutput && !::AllocateIsoBuffers(&OutStream.Pool, bytes)) {
    return FALSE;
  }
  if (layout.HasInput && !::AllocateIsoBuffers(&InStream.Pool, bytes)) {
    // When the IN buffers fail, the OUT pool is freed too, so a FALSE leaves no buffers allocated.
    FreeIsoBuffers(&OutStream.Pool);
    return FALSE;
  }
  return TRUE;
}

BOOLEAN CStreamEngine::StartWorker() {
  Worker.SetOwner(this);
  return Worker.Start();
}

VOID CStreamEngine::TeardownEngine() {
  // The attach lock is held through the worker's end, so no Attach, Detach or other caller of
  // SendCommand can post to the mailbox meanwhile.
  AcquireAttachLock();
  // The final request quiesces, stopping any running streams unless already quiesced, and returns
  // 0; OnEvent0 passes that on as FALSE.
  SendPowerRequest(EnginePowerFinal);
  // The final request ended the thread; Stop waits for it and drops it.
  Worker.Stop();
  // The buffers are freed only after the worker has stopped, so no stream start can still use
  // them.
  FreeIsoBuffers(&OutStream.Pool);
  FreeIsoBuffers(&InStream.Pool);
  ReleaseAttachLock();
  Asio.OnEngineTeardown();
  RateController.SaveDriverRate();
  // Only clears the listener if it is still this engine, so a listener registered since is kept.
  if (Device != nullptr && Device->SettingsChangeListener == this) {
    Device->SettingsChangeListener = nullptr;
  }
}

// ---- Mailboxes ----

VOID CStreamEngine::AcquireAttachLock() {
  // A synchronization event created signalled: the first waiter passes and resets it, and later
  // waiters block until ReleaseAttachLock sets it again.
  KeWaitForSingleObject(&AttachLock, Executive, KernelMode, FALSE, nullptr);
}

VOID CStreamEngine::ReleaseAttachLock() { KeSetEvent(&AttachLock, IO_NO_INCREMENT, FALSE); }

ULONG CStreamEngine::WaitMailbox(ULONG eventIndex, PKEVENT done, const ULONG* result) {
  // The caller has already stored the code and argument; the signal makes the worker read them.
  Worker.Signal(eventIndex);
  KeWaitForSingleObject(done, Executive, KernelMode, FALSE, nullptr);
  // Cleared after the wait; a notification event left set would let the next wait return at once
  // with a stale result.
  KeClearEvent(done);
  // Read only after the done event; the worker stores the result before setting it.
  return *result;
}

ULONG CStreamEngine::SendCommand(ULONG code, ULONG argument) {
  // Returns 0 without waiting when the worker is down; Attach treats 0 from EngineStart as failure
  // and detaches.
  if (!Worker.IsRunning()) {
    return 0;
  }
  CommandCode = code;
  CommandArgument = argument;
  return WaitMailbox(kEngineCommandEvent, &CommandDone, &CommandResult);
}

ULONG CStreamEngine::SendPowerRequest(ULONG code) {
  if (!Worker.IsRunning()) {
    return 0;
  }
  PowerCode = code;
  return WaitMailbox(kEnginePowerEvent, &PowerDone, &PowerResult);
}

ULONG CStreamEngine::RaiseRestartFlag(ULONG flag) {
  if (!Worker.IsRunning()) {
    return 0;
  }
  KIRQL irql;
  // Flags are ORed under RestartLock, so several requests before the worker runs merge into one
  // pass of RunRestart, which reads and clears them under the same lock.
  KeAcquireSpinLock(&RestartLock, &irql);
  RestartFlags |= flag;
  KeReleaseSpinLock(&RestartLock, irql);
  Worker.Signal(kEngineRestartEvent);
  // 1 means the flag was raised and the worker signalled, not that a restart ran.
  return 1;
}

ULONG CStreamEngine::RequestRestart() { return RaiseRestartFlag(kRestartStreams); }

ULONG CStreamEngine::RequestRateReapply() { return RaiseRestartFlag(kRestartReapplyRate); }

VOID CStreamEngine::ResyncAsio() { Asio.ResyncCycle(); }

// ---- Worker side ----

VOID CStreamEngine::RunCommand() {
  // The argument is a rate for EngineStart and for the four rate-select codes, and is unused
  // otherwise.
  const ULONG rate = CommandArgument;
  ULONG result = 0;
  switch (CommandCode) {
    case EngineStart:
      if (SuspendState == EngineAwake) {
        ClearWatchdog();
        RateController.SelectRate(RateSelectWaveStream, rate);
        // Called while RunMode is still 0, so the engine rate takes the new rate unless it is
        // already equal.
        SetEngineRate(rate);
        result = StartStreaming() ? 1 : 0;
        // RunMode becomes 1 only when StartStreaming succeeded.
        InterlockedExchange(&RunMode, result != 0 ? 1 : 0);
      } else if (SuspendState == EngineSuspended) {
        ClearWatchdog();
        InterlockedExchange(&RunMode, 0);
      }
      break;
    case EngineStop:
      // RunMode is cleared before the streams stop, so OnTick stops counting toward a restart and
      // RunRestart skips the streams.
      InterlockedExchange(&RunMode, 0);
      if (SuspendState == EngineAwake) {
        // A suspend has already stopped the streams, so they are stopped here only while awake.
        StopStreaming();
      }
      result = 1;
      break;
    case EngineSynchronise:
      // Does nothing; the round trip only shows the worker has finished any earlier command and
      // reached this one.
      result = 1;
      break;
    case RateSelectWaveStream:
    case RateSelectSettings:
    case RateSelectAsio:
    case RateSelectWaveReopened:
      // Rate selects run only while awake; otherwise the result is 0.
      result = SuspendState == EngineAwake ? RateController.SelectRate(CommandCode, rate) : 0;
      break;
    default:
      break;
  }
  // Stored before the event is set, so the waiter in WaitMailbox reads this value.
  CommandResult = result;
  KeSetEvent(&CommandDone, IO_NO_INCREMENT, FALSE);
}

ULONG CStreamEngine::RunPowerRequest() {
  // RunMode is read once. A suspend does not clear it, so on resume it still tells whether the
  // engine had been started.
  const BOOLEAN streaming = ReadLong(&RunMode) != 0;
  ULONG result = 1;
  switch (PowerCode) {
    case EnginePowerResume:
      SuspendState = EngineAwake;
      ClearWatchdog();
      if (streaming) {
        // A rate that was requested while suspended is applied before the streams start again.
        RateController.ApplyPendingRate();
        StartStreaming();
      }
      break;
    case EnginePowerSuspend:
      // SuspendState is set first, so any EngineStart or rate select from now on takes the
      // not-awake paths.
      SuspendState = EngineSuspended;
      if (streaming) StopStreaming();
      ClearWatchdog();
      break;
    case EnginePowerQuiesce:
      Quiesce();
      break;
    case EnginePowerFinal:
      // The final request quiesces unless a quiesce request already did, and returns 0, which ends
      // the worker through OnEvent0.
      if (SuspendState != EngineQuiesced) Quiesce();
      result = 0;
      break;
    default:
      break;
  }
  PowerResult = result;
  KeSetEvent(&PowerDone, IO_NO_INCREMENT, FALSE);
  return result;
}

VOID CStreamEngine::Quiesce() {
  // Set before stopping, so later commands see the engine as not awake until a resume.
  SuspendState = EngineQuiesced;
  // RunMode is left as it is.
  if (ReadLong(&RunMode) != 0) StopStreaming();
  ClearWatchdog();
}

ULONG CStreamEngine::RunRestart() {
  KIRQL irql;
  KeAcquireSpinLock(&RestartLock, &irql);
  // The flags are taken and cleared under the lock. A flag raised after this point comes with its
  // own signal and gets another pass.
  const ULONG flags = RestartFlags;
  RestartFlags = 0;
  KeReleaseSpinLock(&RestartLock, irql);

  ULONG result = 0;
  // Streams restart only when awake and started; otherwise the streams flag is dropped.
  if ((flags & kRestartStreams) && SuspendState == EngineAwake && ReadLong(&RunMode) != 0) {
    StopStreaming();
    ClearWatchdog();
    RateController.ApplyPendingRate();
    Mixer.ResetResamplers();
    // The mode stays 1 even when this start fails; the watchdog tries again.
    result = StartStreaming() ? 1 : 0;
    // Counted whether or not the new start succeeded.
    CountWorkerEvent(&Statistics.Restarts);
  }
  if (flags & kRestartReapplyRate) {
    // The rate reapply runs whatever the stream state is.
    RateController.ReapplyDriverRate();
    result = 1;
  }
  return result;
}

// ---- Clients ----

ULONG CStreamEngine::StateCommand(ULONG command, ULONG_PTR a, ULONG_PTR b) {
  KIRQL irql;
  // The state service runs under the configuration's DeviceLock. Callers that also hold StreamLock
  // take it first, as the header's lock order requires.
  KeAcquireSpinLock(&StreamConfig->DeviceLock, &irql);
  const ULONG result = StreamConfig->StateService(StreamConfig->StateServiceContext, command, a, b,
                                                  nullptr, nullptr);
  KeReleaseSpinLock(&StreamConfig->DeviceLock, irql);
  return result;
}

VOID CStreamEngine::LinkMap(ENGINE_CLIENT_MAP* map) {
  // Each non-null endpoint is appended and adds one to ClientCounts[0]; null slots are skipped. A
  // map with no endpoints is marked attached but leaves the count unchanged.
  for (ULONG c = 0; c < CEngineMixer::kRenderChannels; ++c) {
    if (map->Render[c] != nullptr) {
      Mixer.AppendRenderEndpoint(c, map->Render[c]);
      InterlockedIncrement(&ClientCounts[0]);
    }
  }
  for (ULONG c = 0; c < CEngineMixer::kCaptureChannels; ++c) {
    if (map->Capture[c] != nullptr) {
      Mixer.AppendCaptureEndpoint(c, map->Capture[c]);
      InterlockedIncrement(&ClientCounts[0]);
    }
  }
  map->Attached = 1;
}

VOID CStreamEngine::UnlinkMap(ENGINE_CLIENT_MAP* map) {
  // The count drops only for endpoints the mixer really removed, so an endpoint missing from its
  // lists does not lower it.
  map->Attached = 0;
  for (CChannelEndpoint* endpoint : map->Render) {
    if (endpoint != nullptr && Mixer.RemoveEndpoint(endpoint)) InterlockedDecrement(&ClientCounts[0]);
  }
  for (CChannelEndpoint* endpoint : map->Capture) {
    if (endpoint != nullptr && Mixer.RemoveEndpoint(endpoint)) InterlockedDecrement(&ClientCounts[0]);
  }
}

BOOLEAN CStreamEngine::Attach(ENGINE_CLIENT_MAP* map, ULONG clientRate) {
  // A unit that never streams (full speed) has no engine set up.
  if (StreamConfig == nullptr) {
    return FALSE;
  }
  KIRQL irql;
  KeAcquireSpinLock(&StreamLock, &irql);
  // Checked under StreamLock, so a second attach of the same map returns FALSE.
  if (map->Attached) {
    KeReleaseSpinLock(&StreamLock, irql);
    return FALSE;
  }
  // Whether this is the first client is judged from the count before linking. After a map with no
  // endpoints the count is still 0, so the next attach is also treated as first.
  const BOOLEAN first = ReadLong(&ClientCounts[0]) == 0;
  LinkMap(map);
  // Every attach records a stream start, not only the first.
  StateCommand(DsStreamStarted);
  KeReleaseSpinLock(&StreamLock, irql);
  // Later clients join the engine that is already running.
  if (!first) {
    return TRUE;
  }
  // Only the first client takes the timer resolution; the Detach that drops the count to 0
  // releases it.
  HoldTimerResolution(TimerResolutionUsers);
  // The round trip makes sure the worker is idle before the client block is cleared and the
  // resamplers are set up.
  SendCommand(EngineSynchronise);
  Mixer.ClearClientBlock();
  KeAcquireSpinLock(&StreamLock, &irql);
  // The resamplers change under StreamLock because completions use the mixer under that lock.
  Mixer.SetupResamplers(clientRate, StreamConfig->BusRate);
  KeReleaseSpinLock(&StreamLock, irql);
  // 0 means the worker is down, the engine is not awake, or the start failed; Detach then unlinks
  // the map and, as the last client, stops the engine.
  if (SendCommand(EngineStart, clientRate) == 0) {
    Detach(map);
    return FALSE;
  }
  return TRUE;
}

BOOLEAN CStreamEngine::ReattachWdmClient(ENGINE_CLIENT_MAP* map, ULONG rate) {
  KIRQL irql;
  KeAcquireSpinLock(&StreamLock, &irql);
  if (!map->Attached) {
    KeReleaseSpinLock(&StreamLock, irql);
    return FALSE;
  }
  // The map is unlinked first to learn whether other clients remain. While the count is 0 the
  // watchdog does not count.
  UnlinkMap(map);
  if (ReadLong(&ClientCounts[0]) != 0) {
    // Other clients share the engine, so the map goes back unchanged and the rate is not taken.
    LinkMap(map);
    KeReleaseSpinLock(&StreamLock, irql);
    return FALSE;
  }
  // The spin lock is dropped because SendCommand waits for the worker.
  KeReleaseSpinLock(&StreamLock, irql);
  // Kept so the engine can start again at its old rate if the new one is refused.
  const ULONG previousRate = StreamConfig->EngineRate;
  SendCommand(EngineStop);
  Mixer.ClearClientBlock();
  const BOOLEAN taken = SendCommand(RateSelectWaveStream, rate) != 0;
  KeAcquireSpinLock(&StreamLock, &irql);
  LinkMap(map);
  KeReleaseSpinLock(&StreamLock, irql);
  SendCommand(EngineSynchronise);
  Mixer.ClearClientBlock();
  // For example, with the engine at 48000 and 44100 refused, the engine restarts at 48000 and the
  // function returns FALSE.
  const ULONG startRate = taken ? rate : previousRate;
  KeAcquireSpinLock(&StreamLock, &irql);
  Mixer.SetupResamplers(startRate, StreamConfig->BusRate);
  KeReleaseSpinLock(&StreamLock, irql);
  // On failure, Detach unlinks the map and releases the timer resolution the original attach took.
  if (SendCommand(EngineStart, startRate) == 0) {
    Detach(map);
    return FALSE;
  }
  return taken;
}

VOID CStreamEngine::Detach(ENGINE_CLIENT_MAP* map) {
  KIRQL irql;
  KeAcquireSpinLock(&StreamLock, &irql);
  if (!map->Attached) {
    KeReleaseSpinLock(&StreamLock, irql);
    return;
  }
  UnlinkMap(map);
  // A count at or below 0 means this was the last client.
  const BOOLEAN last = ReadLong(&ClientCounts[0]) <= 0;
  KeReleaseSpinLock(&StreamLock, irql);
  if (last) {
    ReleaseTimerResolution(TimerResolutionUsers);
    SendCommand(EngineStop);
    Mixer.ClearClientBlock();
    // A rate that SetEngineRate recorded while streaming takes effect now. For example, 96000
    // requested while running at 48000 becomes the engine rate here, and the controller is told.
    if (StreamConfig->RequestedRate != StreamConfig->EngineRate) {
      StreamConfig->EngineRate = StreamConfig->RequestedRate;
      RateController.OnEngineRateChanged();
    }
  }
  // A stream stop is recorded for every detach.
  StateCommand(DsStreamStopped);
  CDriverState* settings = StreamConfig->Settings;
  // The MIDI setting is reapplied only when SettingsChangeFlags returns 0 for the active and
  // pending records.
  if (settings != nullptr && SettingsChangeFlags(settings->Active, settings->Pending) == 0) {
    Device->ReapplyMidiSetting();
  }
}

BOOLEAN CStreamEngine::SetEngineRate(ULONG rate) {
  // The requested rate is always recorded, even when the engine rate cannot change yet.
  StreamConfig->RequestedRate = rate;
  // Refused while RunMode is 1; RunCommand's EngineStart calls this before it sets RunMode.
  if (rate == StreamConfig->EngineRate || ReadLong(&RunMode) != 0) {
    return FALSE;
  }
  StreamConfig->EngineRate = rate;
  return TRUE;
}

VOID CStreamEngine::OnSettingsChanged() {
  CAsioGroup* group = DriverAsioGroup();
  if (!StreamConfig->HighSpeed || group == nullptr) {
    return;
  }
  KIRQL irql;
  KeAcquireSpinLock(&group->Lock, &irql);
  // The reset request goes through the ASIO group service under the group's lock.
  AsioGroupService(group, AgRequestReset, 0, 0, 0);
  KeReleaseSpinLock(&group->Lock, irql);
}

VOID CStreamEngine::ReadStatistics(ENGINE_STREAM_STATISTICS* statistics) {
  KIRQL irql;
  KeAcquireSpinLock(&StreamLock, &irql);
  *statistics = Statistics;
  KeReleaseSpinLock(&StreamLock, irql);
  // The struct's own BrokenEvents is replaced with the separate interlocked counter that
  // MarkBroken increments.
  statistics->BrokenEvents = static_cast<ULONG>(ReadLong(&BrokenEvents));
}

VOID CStreamEngine::CountWorkerEvent(ULONG* counter) {
  KIRQL irql;
  KeAcquireSpinLock(&StreamLock, &irql);
  ++*counter;
  KeReleaseSpinLock(&StreamLock, irql);
}

// ---- Watchdog ----

VOID CStreamEngine::ClearWatchdog() {
  KIRQL irql;
  KeAcquireSpinLock(&WatchdogLock, &irql);
  // Called by the worker around starts and stops and by each healthy IN completion.
  WatchdogCount = 0;
  KeReleaseSpinLock(&WatchdogLock, irql);
}

VOID CStreamEngine::OnTick(ULONG elapsed) {
  UNREFERENCED_PARAMETER(elapsed);
  // A tick counts as broken only while streaming, with clients attached and StreamBroken raised.
  const BOOLEAN broken = ReadLong(&RunMode) != 0 && ReadLong(&ClientCounts[0]) != 0 &&
                         ReadLong(&StreamBroken) != 0;
  BOOLEAN restart = FALSE;
  KIRQL irql;
  KeAcquireSpinLock(&WatchdogLock, &irql);
  // Any tick that is not broken resets the count, so only consecutive broken ticks reach the
  // limit.
  if (!broken) {
    WatchdogCount = 0;
  } else if (++WatchdogCount >= WatchdogLimit) {
    WatchdogCount = 0;
    restart = TRUE;
  }
  KeReleaseSpinLock(&WatchdogLock, irql);
  if (restart) {
    // Called after WatchdogLock is released; RequestRestart takes RestartLock, which is a leaf.
    RequestRestart();
  }
}

// ---- Streams ----

BOOLEAN CStreamEngine::StartStreaming() {
  // A failed PrepareStart has already released both pools.
  if (!PrepareStart()) {
    return FALSE;
  }
  CPipeRecord* in = InStream.Pipe;
  CPipeRecord* out = OutStream.Pipe;
  // The IN alternate setting is selected first; if that fails, both pools are released.
  if (!Device->SelectRateAlternateSetting(in)) {
    ReleaseIsoPool(&OutStream.Pool);
    ReleaseIsoPool(&InStream.Pool);
    return FALSE;
  }
  // Refreshed so MaximumPacketSize reflects the alternate setting just chosen.
  Device->RefreshPipe(in);
  // The capacity the unit announces for this rate; the table entry when
  // the pipe does not say.
  InStream.PacketCapacity = in->MaximumPacketSize;
  if (!Device->SelectRateAlternateSetting(out)) {
    // The OUT setting failed, so the IN stream is stopped and its setting undone before the pools
    // are released.
    InStream.Stop();
    Device->DeselectAlternateSetting(in);
    Device->RefreshPipe(in);
    ReleaseIsoPool(&OutStream.Pool);
    ReleaseIsoPool(&InStream.Pool);
    return FALSE;
  }
  Device->RefreshPipe(out);
  // StopStreaming undoes both streams and both pools.
  if (!SubmitInitial()) {
    StopStreaming();
    return FALSE;
  }
  CountWorkerEvent(&Statistics.Starts);
  return TRUE;
}

VOID CStreamEngine::StopStreaming() {
  // Each stream is stopped before its alternate setting is deselected and its pipe refreshed, IN
  // first.
  CIsoStream* streams[] = {&InStream, &OutStream};
  for (CIsoStream* stream : streams) {
    stream->Stop();
    Device->DeselectAlternateSetting(stream->Pipe);
    Device->RefreshPipe(stream->Pipe);
  }
  KIRQL irql;
  KeAcquireSpinLock(&StreamLock, &irql);
  // The device records are cleared and InReadyEvent set under StreamLock, the same lock the
  // completions use.
  StateCommand(DsClearDeviceRecords, ControlIndex);
  KeSetEvent(&InReadyEvent, IO_NO_INCREMENT, FALSE);
  KeReleaseSpinLock(&StreamLock, irql);
  // The pools are released only after both streams have stopped.
  ReleaseIsoPool(&OutStream.Pool);
  ReleaseIsoPool(&InStream.Pool);
  // The flags are cleared last, so the watchdog sees a stopped engine that is not broken.
  InterlockedExchange(&StreamBroken, 0);
  InterlockedExchange(&InputGapSeen, 0);
  InterlockedExchange(&ResyncNeeded, 0);
}
