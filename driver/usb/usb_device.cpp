/*
 * Builds the unit's USB object, stores the driver settings and service pair, and starts, stops and
 * restarts the MIDI pipes. ReapplyMidiSetting and RequestMidiRestart take PipeEvent themselves.
 * ReapplyMidiSetting then calls StopPipes and StartPipes, and RequestMidiRestart calls the output
 * pipe, each with the event held. The pipe worker's events 1 and 2 call Recover on the output and
 * input pipe.
 */
#include "driver/usb/usb_device.h"


CUsbDevice::CUsbDevice()
    : SettingsChangeListener(nullptr),
      Settings(nullptr),
      StateService(nullptr),
      StateServiceContext(nullptr),
      HighSpeed(0),
      BusRate(kInitialStreamRate),
      EngineRate(kInitialStreamRate),
      RequestedRate(kInitialStreamRate),
      StreamLayout(),
      ParsedAltSettings(),
      InterfaceTable(),
      DeviceDescriptor(nullptr),
      DeviceDescriptorLength(0),
      ConfigurationDescriptor(nullptr),
      ConfigurationDescriptorLength(0),
      ConfigurationRequestedLength(0),
      SelectedConfiguration(nullptr),
      SelectedConfigurationLength(0),
      LowerDeviceObject(nullptr),
      ConfigurationHandle(nullptr),
      BusInterface(),
      SlotNumber(0),
      MidiAltSetting(0),
      Context(nullptr) {
  KeInitializeSpinLock(&DeviceLock);
  // A synchronization event that starts signalled: the first wait passes and resets it, and
  // KeSetEvent releases it, so it works as a mutex.
  KeInitializeEvent(&PipeEvent, SynchronizationEvent, TRUE);
  InitializeTimerResolutionUsers(&TimerResolutionUsers);
  PipeWorker.Initialize(this);
  MidiOut.Setup(this, &MidiOutPipe, nullptr);
  MidiIn.Setup(this, &MidiInPipe, nullptr);
}

VOID CUsbDevice::Initialize(CDeviceContext* context) { Context = context; }

VOID CUsbDevice::Prepare(CDriverState* settings, DRIVER_STATE_SERVICE service,
                         PDEVICE_OBJECT lowerDeviceObject) {
  Settings = settings;
  KIRQL irql;
  // The service pair is written under DeviceLock so a reader holding the lock sees both fields
  // from the same call.
  KeAcquireSpinLock(&DeviceLock, &irql);
  StateService = service;
  StateServiceContext = settings;
  KeReleaseSpinLock(&DeviceLock, irql);
  // HighSpeed is reset here, so QueryBusInterface must run again before it can be 1.
  HighSpeed = 0;
  BusRate = kInitialStreamRate;
  EngineRate = kInitialStreamRate;
  RequestedRate = kInitialStreamRate;
  LowerDeviceObject = lowerDeviceObject;
}

ULONG CUsbDevice::RequestedMidiAltSetting() const {
  if (Settings == nullptr) {
    return 0;
  }
  const SETTINGS_RECORD& active = Settings->Active;
  const ULONG value = active.MidiInOverride.Enable ? active.MidiInOverride.Value : active.MidiInLite;
  // Any non-zero value becomes 1, for example 5 gives 1 and 0 gives 0; with no settings the answer
  // is 0.
  return value != 0 ? 1 : 0;
}

VOID CUsbDevice::RequestAsioReset() {
  if (SettingsChangeListener != nullptr) {
    SettingsChangeListener->OnSettingsChanged();
  }
}

BOOLEAN CUsbDevice::ReapplyMidiSetting() {
  // A full-speed unit has no MIDI pipes to restart.
  if (!HighSpeed) {
    return TRUE;
  }
  KeWaitForSingleObject(&PipeEvent, Executive, KernelMode, FALSE, nullptr);
  BOOLEAN result = TRUE;
  if (RequestedMidiAltSetting() != MidiAltSetting) {
    // The pipes are stopped before StartPipes reselects interface 3.
    StopPipes(this);
    result = StartPipes(this);
  }
  KeSetEvent(&PipeEvent, IO_NO_INCREMENT, FALSE);
  return result;
}

VOID CUsbDevice::RequestMidiRestart() {
  KeWaitForSingleObject(&PipeEvent, Executive, KernelMode, FALSE, nullptr);
  MidiOut.RequestRestart();
  KeSetEvent(&PipeEvent, IO_NO_INCREMENT, FALSE);
}

BOOLEAN CUsbPipeWorker::OnEvent0() { return FALSE; }

VOID CUsbPipeWorker::OnEvent1() { static_cast<CUsbDevice*>(Owner())->MidiOut.Recover(); }

VOID CUsbPipeWorker::OnEvent2() { static_cast<CUsbDevice*>(Owner())->MidiIn.Recover(); }

BOOLEAN StartPipes(CUsbDevice* device) {
  const ULONG alternate = device->RequestedMidiAltSetting();
  // Records are refreshed only after a successful reselect; if the select fails they keep their
  // old values and the pipes start anyway, and StartPipes returns TRUE regardless.
  if (alternate != device->MidiAltSetting && device->SetMidiAlternateSetting(alternate)) {
    device->RefreshPipe(&device->MidiOutPipe);
    device->RefreshPipe(&device->MidiInPipe);
  }

  CMidiOutPipe& out = device->MidiOut;
  out.LockPipe();
  // The state is set under the pipe lock before pumping, so a packet queued while stopped is sent
  // now when none is in flight.
  out.PipeState = MidiPipeRunning;
  if (!out.QueueEmpty() && !out.InFlight()) {
    out.Pump();
  }
  out.UnlockPipe();

  device->MidiIn.StartPipe();
  device->PipeWorker.Start();
  return TRUE;
}

VOID StopPipes(CUsbDevice* device) {
  // The worker stops first, so its recover events no longer act on pipes that are being reset.
  device->PipeWorker.Stop();
  CMidiOutPipe& out = device->MidiOut;
  out.LockPipe();
  out.PipeState = MidiPipeStopped;
  out.UnlockPipe();
  out.StopAndResetPipe();
  device->MidiIn.StopAndResetPipe();
}
