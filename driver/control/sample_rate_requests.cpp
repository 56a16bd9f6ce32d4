// The sample-rate group: the driver rate and the state of the unit's rate
// controller, read and chosen through the stream engine. Reads answer from
// the controller directly; a new rate is chosen on the engine worker
// (command 6) under the engine's attach lock, so it is serialised with
// attach, detach and the other rate requests.

#include "common/control_codes.h"
#include "driver/control/control_groups.h"
#include "driver/engine/stream_engine.h"

namespace {

// Status record: +4 driver rate, +8 engine rate, +12 ExternalClock byte,
// +13 Locked byte, +16 in use. Bytes 14 and 15 are not written.
VOID PutStatus(CRateController& rates, const CONTROL_REQUEST& request) {
  request.PutUlong(4, rates.GetDriverRate());
  request.PutUlong(8, rates.EngineRate());
  request.Buffer[12] = rates.ExternalClock;
  request.Buffer[13] = rates.Locked;
  request.PutUlong(16, rates.IsRateInUse());
}

NTSTATUS SetDriverRate(CStreamEngine* engine, ULONG rate) {
  engine->AcquireAttachLock();
  const ULONG selected = engine->SendCommand(RateSelectSettings, rate);
  engine->ReleaseAttachLock();
  return selected != 0 ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

}  // namespace

NTSTATUS HandleSampleRateRequest(CStreamEngine* engine, const CONTROL_REQUEST& request) {
  CRateController& rates = engine->RateController;
  switch (request.Code) {
    case IOCTL_CLK_GET_DRIVER_RATE:
    case IOCTL_CLK_GET_DRIVER_RATE_COMPAT:
      request.PutUlong(4, rates.GetDriverRate());
      return STATUS_SUCCESS;
    case IOCTL_CLK_GET_ACTIVE_RATE:
      request.PutUlong(4, rates.EngineRate());
      return STATUS_SUCCESS;
    case IOCTL_CLK_SET_DRIVER_RATE:
      return SetDriverRate(engine, request.UlongAt(4));
    case IOCTL_CLK_IS_RATE_SELECTABLE:
      request.PutUlong(8, rates.IsRateSelectable(request.UlongAt(4)));
      return STATUS_SUCCESS;
    case IOCTL_CLK_GET_STATUS:
      PutStatus(rates, request);
      return STATUS_SUCCESS;
    case IOCTL_CLK_GET_ASIO_ACTIVE:
      request.PutUlong(0, rates.IsAsioActive());
      return STATUS_SUCCESS;
    case IOCTL_CLK_GET_WDM_ACTIVE:
      request.PutUlong(0, rates.IsWdmActive());
      return STATUS_SUCCESS;
    default:
      return STATUS_INVALID_PARAMETER;
  }
}
