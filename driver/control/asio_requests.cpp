// The ASIO group: the unit's ASIO service and the driver-wide ASIO group,
// reached through the stream engine. The router sends these only for a unit
// at high speed, with a record that covers the code's layout or none at
// all; a code that reads its record fails without one.

#include "common/asio_records.h"
#include "common/control_codes.h"
#include "driver/control/control_groups.h"
#include "driver/engine/stream_engine.h"
#include "driver/usb/usb_device.h"

namespace {

template <typename Record>
Record* RecordOf(const CONTROL_REQUEST& request) {
  return reinterpret_cast<Record*>(request.Buffer);
}

// Both layouts of the create-buffers record, as the caller's process sent it.
NTSTATUS CreateBuffers(CAsioService& asio, const CONTROL_REQUEST& request) {
  if (request.Buffer == nullptr) return STATUS_INVALID_PARAMETER;
  ASIO_CREATE_BUFFERS_RECORD wide;
  if (IoIs32bitProcess(request.Irp)) {
    const auto* narrow = RecordOf<ASIO_CREATE_BUFFERS_RECORD32>(request);
    wide = {0, narrow->BufferFrames, narrow->RingFrames, 0, narrow->Address, narrow->Length, 0};
  } else {
    wide = *RecordOf<ASIO_CREATE_BUFFERS_RECORD>(request);
  }
  return asio.CreateBuffers(wide.BufferFrames, wide.RingFrames,
                            reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(wide.Address)),
                            wide.Length);
}

// The ASIO client's own rate for the engine (command 7 on the worker,
// under the attach lock like every other rate request).
NTSTATUS SelectAsioRate(CStreamEngine* engine, ULONG rate) {
  if (!engine->RateController.CanAsioUseRate(rate)) return STATUS_INVALID_PARAMETER;
  engine->AcquireAttachLock();
  const ULONG selected = engine->SendCommand(RateSelectAsio, rate);
  engine->ReleaseAttachLock();
  return selected != 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// Codes that still mean something once the unit is gone: the client's way
// of letting go of what it holds.
bool ReleasesClient(ULONG code) {
  return code == IOCTL_ASIO_DISPOSE_BUFFERS || code == IOCTL_ASIO_CLOSE ||
         code == IOCTL_ASIO_UNREGISTER_EVENTS || code == IOCTL_ASIO_NOP;
}

NTSTATUS Answer(CStreamEngine* engine, const CONTROL_REQUEST& request) {
  CAsioService& asio = engine->Asio;
  const KPROCESSOR_MODE mode = request.Irp->RequestorMode;
  const bool hasRecord = request.Buffer != nullptr;
  if (asio.IsGone() && !ReleasesClient(request.Code)) return STATUS_DEVICE_REMOVED;

  switch (request.Code) {
    case IOCTL_ASIO_NOP:
      return STATUS_SUCCESS;
    case IOCTL_ASIO_OPEN: {
      if (!hasRecord) return STATUS_INVALID_PARAMETER;
      const auto* record = RecordOf<ASIO_OPEN_RECORD>(request);
      const BOOLEAN opened =
          record->Kind == 0
              ? asio.OpenMember()
              : asio.OpenGroup(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(record->SwitchEvent)),
                               mode);
      return opened ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
    case IOCTL_ASIO_CLOSE:
      if (!hasRecord) return STATUS_INVALID_PARAMETER;
      if (RecordOf<ASIO_CLOSE_RECORD>(request)->Kind == 0) {
        asio.CloseMember();
      } else {
        asio.CloseGroup();
      }
      return STATUS_SUCCESS;
    case IOCTL_ASIO_DISPOSE_BUFFERS:
      asio.DisposeBuffers();
      return STATUS_SUCCESS;
    case IOCTL_ASIO_CREATE_BUFFERS:
      return CreateBuffers(asio, request);
    case IOCTL_ASIO_REGISTER_EVENTS:
      if (!hasRecord) return STATUS_INVALID_PARAMETER;
      return asio.RegisterEvents(RecordOf<ASIO_EVENT_RECORD>(request), mode);
    case IOCTL_ASIO_UNREGISTER_EVENTS:
      if (!hasRecord) return STATUS_INVALID_PARAMETER;
      asio.UnregisterEvents(RecordOf<ASIO_EVENT_RECORD>(request), mode);
      return STATUS_SUCCESS;
    case IOCTL_ASIO_SEND_VENDOR_VALUE:
      if (!hasRecord) return STATUS_INVALID_PARAMETER;
      // A request that could not be built or was refused says so.
      return asio.StreamConfig->SendVendorValue(RecordOf<ASIO_VENDOR_VALUE_RECORD>(request)->Value);
    case IOCTL_ASIO_SET_CLIENT_INFO:
      if (!hasRecord) return STATUS_INVALID_PARAMETER;
      asio.SetClientInfo(RecordOf<ASIO_CLIENT_INFO_RECORD>(request));
      return STATUS_SUCCESS;
    case IOCTL_ASIO_SET_SAMPLE_RATE: {
      if (!hasRecord) return STATUS_INVALID_PARAMETER;
      const auto* record = RecordOf<ASIO_RATE_RECORD>(request);
      if (record->Apply != 0) {
        asio.SetGroupRate(record->Rate);
        return STATUS_SUCCESS;
      }
      return SelectAsioRate(engine, record->Rate);
    }
    case IOCTL_ASIO_CAN_SAMPLE_RATE: {
      if (!hasRecord) return STATUS_INVALID_PARAMETER;
      auto* record = RecordOf<ASIO_RATE_RECORD>(request);
      if (engine->RateController.CanAsioUseRate(record->Rate)) return STATUS_SUCCESS;
      // Status 1, a success value: the caller sees the refusal in the rate.
      record->Rate = engine->RateController.EngineRate();
      return static_cast<NTSTATUS>(1);
    }
    case IOCTL_ASIO_GET_CLOCK_FLAG:
      // Status 1, a success value, with the flag; 0 without a record.
      if (!hasRecord) return STATUS_SUCCESS;
      *RecordOf<ULONG>(request) = 0;
      return static_cast<NTSTATUS>(1);
    default:
      break;
  }

  // The rest only answer into their record.
  if (!hasRecord) return STATUS_INVALID_PARAMETER;
  switch (request.Code) {
    case IOCTL_ASIO_SYNC_BUS_TIME:
      asio.SyncBusTime(RecordOf<ASIO_VALUE_RECORD>(request)->Value);
      return STATUS_SUCCESS;
    case IOCTL_ASIO_GET_LATENCIES: {
      auto* record = RecordOf<ASIO_LATENCY_RECORD>(request);
      asio.Latencies(&record->InputLatency, &record->OutputLatency);
      return STATUS_SUCCESS;
    }
    case IOCTL_ASIO_GET_BUFFER_SIZE: {
      const ULONG frames = asio.BufferSizeFrames();
      *RecordOf<ASIO_BUFFER_SIZE_RECORD>(request) = {frames, frames, frames, 0};
      return STATUS_SUCCESS;
    }
    case IOCTL_ASIO_GET_SAMPLE_SIZE:
      RecordOf<ASIO_VALUE_RECORD>(request)->Value = asio.SampleBytes();
      return STATUS_SUCCESS;
    case IOCTL_ASIO_GET_SAMPLE_POSITION: {
      auto* record = RecordOf<ASIO_SAMPLE_POSITION_RECORD>(request);
      asio.GetSamplePosition(record->CallerTimeMs, &record->SlotIndex, &record->SlotTimeMs);
      return STATUS_SUCCESS;
    }
    case IOCTL_ASIO_GET_CLIENT_INFO:
      asio.GetClientInfo(RecordOf<ASIO_CLIENT_INFO_RECORD>(request));
      return STATUS_SUCCESS;
    case IOCTL_ASIO_FETCH_EVENT_FLAGS:
      RecordOf<ASIO_VALUE_RECORD>(request)->Value = asio.FetchEventFlags();
      return STATUS_SUCCESS;
    case IOCTL_ASIO_GET_SAMPLE_RATE:
      RecordOf<ASIO_VALUE_RECORD>(request)->Value = asio.GroupRate();
      return STATUS_SUCCESS;
    default:
      // The two reserved codes, routed here and answered by nobody.
      return STATUS_INVALID_PARAMETER;
  }
}

}  // namespace

NTSTATUS HandleAsioRequest(CStreamEngine* engine, const CONTROL_REQUEST& request,
                           BOOLEAN* keepPending) {
  UNREFERENCED_PARAMETER(keepPending);
  CAsioRequestHold hold(engine->Asio);
  return Answer(engine, request);
}
