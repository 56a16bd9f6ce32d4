// The driver's dispatch routines answer every request they are handed: one
// sent to a device object without the driver's extension is completed with
// a clear status, not returned with its sender left waiting.

#include "driver/core/driver_routines.h"
#include "tests/driver/device/device_fixture.h"

namespace devicetest {
namespace {

struct StrayRequest {
  const char* name;
  UCHAR major;
  PDRIVER_DISPATCH routine;
};

class StrayRequestTest : public DeviceTest, public testing::WithParamInterface<StrayRequest> {};

IO_COMPLETION_ROUTINE RecordCompletion;

NTSTATUS RecordCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  *static_cast<NTSTATUS*>(context) = irp->IoStatus.Status;
  return STATUS_MORE_PROCESSING_REQUIRED;  // the IRP is the test's to free
}

TEST_P(StrayRequestTest, IsCompletedWithInvalidParameter) {
  Attach();  // the driver unloads with its last unit
  PDRIVER_OBJECT stray = sim::PnpManager::Of(machine).CreatePlatformDriver(u"StrayOwner");
  stray->MajorFunction[GetParam().major] = GetParam().routine;
  PDEVICE_OBJECT device = nullptr;
  ASSERT_EQ(IoCreateDevice(stray, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
  ASSERT_EQ(device->DeviceExtension, nullptr);

  PIRP irp = IoAllocateIrp(1, FALSE);
  ASSERT_NE(irp, nullptr);
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  IoGetNextIrpStackLocation(irp)->MajorFunction = GetParam().major;
  NTSTATUS completed = STATUS_PENDING;
  IoSetCompletionRoutine(irp, RecordCompletion, &completed, TRUE, TRUE, TRUE);

  EXPECT_EQ(IoCallDriver(device, irp), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(completed, STATUS_INVALID_PARAMETER);
  IoFreeIrp(irp);
  IoDeleteDevice(device);
}

INSTANTIATE_TEST_SUITE_P(
    Routines, StrayRequestTest,
    testing::Values(StrayRequest{"Create", IRP_MJ_CREATE, DispatchRequest},
                    StrayRequest{"DeviceControl", IRP_MJ_DEVICE_CONTROL, DispatchRequest},
                    StrayRequest{"Power", IRP_MJ_POWER, DispatchRequest},
                    StrayRequest{"Shutdown", IRP_MJ_SHUTDOWN, DispatchShutdown}),
    [](const testing::TestParamInfo<StrayRequest>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace devicetest
