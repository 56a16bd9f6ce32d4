// The driver object hosts create through the class factory and drive
// through IASIO: channels, buffer sizes, latencies, rates and the clock
// source; the shared buffers; start and stop; and the reset protocol that
// asks the host to recreate the driver when the unit's configuration
// changed under it. The device traffic is the device set's
// (device_set.h); the real-time work is the worker thread's
// (asio_thread.h, buffer_switch.cpp).
//
// Host calls may come from any host thread while the worker runs. Locks,
// all recursive, in this order: apiLock (whole of start, createBuffers,
// disposeBuffers, setSampleRate, reset delivery and the dispose step of
// destruction), then callbackLock (callbacks, running and the device
// buffers; held for a whole buffer switch including the host's
// bufferSwitch), then positionLock (samplePosition, timeStamp). resetLock
// guards the four reset flags and is never held while another is taken.
#pragma once

#include <windows.h>

#include "asio/asio_thread.h"
#include "asio/com_server.h"
#include "asio/device_set.h"
#include "asio/recursive_lock.h"
#include "platform/asio/asio_interface.h"

class AsioOursBase : public IASIO, public CUnknown {
 public:
  explicit AsioOursBase(IUnknown* outer) : CUnknown(outer) {}

  // IUnknown slots forward to the owner.
  STDMETHOD(QueryInterface)(REFIID id, void** out) override { return owner()->QueryInterface(id, out); }
  STDMETHOD_(ULONG, AddRef)() override { return owner()->AddRef(); }
  STDMETHOD_(ULONG, Release)() override { return owner()->Release(); }

  void getDriverName(char* name) override;
  LONG getDriverVersion() override { return 1; }
  void getErrorMessage(char* text) override;
  ASIOError future(LONG selector, void* opt) override;
  ASIOError outputReady() override { return ASE_OK; }

 protected:
  char errorText_[124] = {};
};

class AsioOurs : public AsioOursBase {
 public:
  explicit AsioOurs(IUnknown* outer);
  ~AsioOurs() override;

  STDMETHOD(InnerQueryInterface)(REFIID id, void** out) override;

  ASIOBool init(void* sysHandle) override;
  ASIOError start() override;
  ASIOError stop() override;
  ASIOError getChannels(LONG* numInputChannels, LONG* numOutputChannels) override;
  ASIOError getLatencies(LONG* inputLatency, LONG* outputLatency) override;
  ASIOError getBufferSize(LONG* minSize, LONG* maxSize, LONG* preferredSize, LONG* granularity) override;
  ASIOError canSampleRate(ASIOSampleRate sampleRate) override;
  ASIOError getSampleRate(ASIOSampleRate* sampleRate) override;
  ASIOError setSampleRate(ASIOSampleRate sampleRate) override;
  ASIOError getClockSources(ASIOClockSource* clocks, LONG* numSources) override;
  ASIOError setClockSource(LONG reference) override;
  ASIOError getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) override;
  ASIOError getChannelInfo(ASIOChannelInfo* info) override;
  ASIOError createBuffers(ASIOBufferInfo* bufferInfos, LONG numChannels, LONG bufferSize,
                          ASIOCallbacks* callbacks) override;
  ASIOError disposeBuffers() override;
  ASIOError controlPanel() override;

  // Worker thread handlers (buffer_switch.cpp).
  void OnSwitchEvent();
  void OnStatusEvent();
  void OnDeviceGone(ULONG record);

 private:
  bool HasDevice() const { return thread_.devices.HasDevice(); }
  CAsioDeviceSet& devices() { return thread_.devices; }
  ASIOError Finish(ASIOError result) { return lastResult_ = result; }
  // Open, as construction does: events, worker thread, master device.
  bool OpenDevices();
  void CloseDevices();
  void StopProcedure();
  void DisposeProcedure();
  // Delivers kAsioResetRequest when the host supports it; true if it did.
  bool DeliverResetRequest();
  bool ResetPending();
  void ClearPrepared();
  ULONG BufferLevel() const { return settings_.record.BufSize2; }

  // One buffer switch, with or without the host's bufferSwitch.
  void BufferSwitch(bool withCallback);
  // Moves clientSlot of every open, active record on by one; whether any moved.
  bool AdvanceClientSlots();
  ULONG MasterClientSlot() const;
  void CopyInputs(CDevOne& record);
  void CopyOutputs(CDevOne& record);

  CAsioTh thread_;
  CRecursiveLock positionLock_;
  CRecursiveLock callbackLock_;
  CRecursiveLock apiLock_;
  LONG running_ = 0;
  ASIOCallbacks* callbacks_ = nullptr;
  LONG bufferSize_ = 0;
  ULONGLONG sampleCounter_ = 0;
  ULONGLONG samplePosition_ = 0;
  ULONG publishedTimeMs_ = 0;
  ULONGLONG timeStamp_ = 0;
  ULONG publishedSlot_ = 0;
  LONG bufferIndex_ = 0;
  AsioSettingsReply settings_;
  ASIOError lastResult_ = ASE_OK;
  CRecursiveLock resetLock_;
  LONG prepared_ = 0;
  LONG sizeUnsupported_ = 0;
  LONG rateChangedWhilePrepared_ = 0;
  LONG resetRequested_ = 0;
};
