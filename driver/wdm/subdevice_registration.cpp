#include "driver/wdm/subdevice_registration.h"

#include "driver/core/device_context.h"

NTSTATUS RegisterMidiSubdevice(CDeviceContext* context, PDEVICE_OBJECT deviceObject, PIRP startIrp,
                               PUNKNOWN adapter) {
  CUsbDevice& usb = context->UsbDevice;
  return context->MidiSubdevice.Register(&usb.MidiOut, &usb.MidiIn, deviceObject, startIrp, adapter)
             ? STATUS_SUCCESS
             : STATUS_UNSUCCESSFUL;
}

// The seven wave subdevices at `rate`, named after the rate so a rate
// change registers them anew.
NTSTATUS RegisterWaveSubdevices(CDeviceContext* context, ULONG rate, PDEVICE_OBJECT deviceObject,
                                PIRP startIrp, PUNKNOWN adapter) {
  CWaveSubdeviceSet& set = context->WaveSubdevices;
  set.Setup(&context->Engine, &context->UsbDevice);
  // Kept for re-registration, and so that removal finds the slots a failed
  // pass registered; the framework holds the adapter until removal.
  set.DeviceObject = deviceObject;
  set.Adapter = adapter;
  if (!set.Register(deviceObject, startIrp, adapter, rate)) {
    return STATUS_UNSUCCESSFUL;
  }
  context->Engine.RateController.AttachWaveSet(&set);
  return STATUS_SUCCESS;
}

VOID UnregisterWaveSubdevices(CDeviceContext* context) {
  context->Engine.RateController.AttachWaveSet(nullptr);
  context->WaveSubdevices.UnregisterAll();
}
