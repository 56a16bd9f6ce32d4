// The I/O manager seen from user mode: opening a control device through its
// link, control requests with both methods, pending completion, cancellation,
// name collisions, and reference counting of a deleted device.

#include <gtest/gtest.h>

#include <cstring>

#include "platform/sim/dispatcher.h"
#include "platform/sim/io_manager.h"
#include "platform/sim/pnp.h"
#include "platform/sim/pool.h"
#include "tests/platform/io/test_driver.h"

namespace {

// Each test loads TestDrv and creates control device 1 on a fresh simulated machine. Tests that
// delete the device themselves set device to nullptr, so TearDown does not delete it a second
// time.
class ControlDevice : public testing::Test {
 protected:
  void SetUp() override {
    // If this assertion stops setup, device is still nullptr, so TearDown skips the delete.
    ASSERT_EQ(sim::PnpManager::Of(machine).LoadDriver(u"TestDrv", TestDriverEntry, &driver), STATUS_SUCCESS);
    ASSERT_EQ(TestCreateControlDevice(driver, 1, &device), STATUS_SUCCESS);
  }
  void TearDown() override {
    if (device) TestDeleteControlDevice(device, 1);
  }
  NTSTATUS Open(const char16_t* path, HANDLE* handle) {
    // The third argument names the owning process; only the 32-bit test passes one.
    return io().OpenFile(path, GENERIC_READ | GENERIC_WRITE, nullptr, handle);
  }
  // Closes as user mode, the mode the handle was opened from.
  NTSTATUS Close(HANDLE handle) { return machine.objects().Close(handle, UserMode); }
  sim::IoManager& io() { return sim::IoManager::Of(machine); }

  sim::Machine machine;
  PDRIVER_OBJECT driver = nullptr;
  PDEVICE_OBJECT device = nullptr;
};

TEST_F(ControlDevice, OpenThroughTheLinkAndCloseSendCreateCleanupClose) {
  HANDLE handle;
  // The path is \\.\TestCtl1 once the escapes are read, so the lookup goes through the DosDevices
  // link.
  ASSERT_EQ(Open(u"\\\\.\\TestCtl1", &handle), STATUS_SUCCESS);
  EXPECT_EQ(g_testDriver.creates, 1);
  // The open handle holds the device's only reference; closing drops it back to 0.
  EXPECT_EQ(device->ReferenceCount, 1);
  EXPECT_EQ(Close(handle), STATUS_SUCCESS);
  EXPECT_EQ(g_testDriver.cleanups, 1);
  EXPECT_EQ(g_testDriver.closes, 1);
  EXPECT_EQ(device->ReferenceCount, 0);
  // A handle that is already closed is rejected rather than closed twice.
  EXPECT_EQ(Close(handle), STATUS_INVALID_HANDLE);
}

// The cleanup and close requests are set aside when the file is opened, so
// pool running dry at close time loses neither; an open that cannot set
// them aside fails before the driver sees it.
TEST_F(ControlDevice, ClosesAreDeliveredWhenPoolRunsDry) {
  struct Case {
    const char* what;
    void (*failPool)(sim::Pool&);
  } cases[] = {
      {"the next allocation fails", [](sim::Pool& pool) { pool.FailNthAllocation(1); }},
      {"every allocation fails", [](sim::Pool& pool) { pool.FailWithProbability(1.0, 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The driver's counters are global, so each case starts from zero.
    g_testDriver = {};
    HANDLE handle;
    ASSERT_EQ(Open(u"\\\\.\\TestCtl1", &handle), STATUS_SUCCESS);
    // The pool fails only after the open has succeeded, so any allocation at close time fails.
    c.failPool(machine.pool());
    EXPECT_EQ(Close(handle), STATUS_SUCCESS);
    // Failing stops before the checks, so later cases and TearDown allocate normally.
    machine.pool().StopFailing();
    EXPECT_EQ(g_testDriver.cleanups, 1);
    EXPECT_EQ(g_testDriver.closes, 1);
    EXPECT_EQ(device->ReferenceCount, 0);
  }
}

TEST_F(ControlDevice, AnOpenThatCannotSetItsCloseAsideFailsBeforeTheDriverSeesIt) {
  // Failing the first or the second allocation of the open both end in insufficient resources,
  // with no create sent and no reference left.
  for (uint64_t n : {1, 2}) {
    SCOPED_TRACE(n);
    g_testDriver = {};
    machine.pool().FailNthAllocation(n);
    HANDLE handle = nullptr;
    EXPECT_EQ(Open(u"\\\\.\\TestCtl1", &handle), STATUS_INSUFFICIENT_RESOURCES);
    machine.pool().StopFailing();
    EXPECT_EQ(g_testDriver.creates, 0);
    EXPECT_EQ(g_testDriver.closes, 0);
    EXPECT_EQ(device->ReferenceCount, 0);
  }
}

TEST_F(ControlDevice, NamesAreCaseInsensitiveAndListed) {
  HANDLE handle;
  // The NT-style path in lowercase finds the link created in mixed case.
  ASSERT_EQ(Open(u"\\??\\testctl1", &handle), STATUS_SUCCESS);
  Close(handle);
  auto names = io().ListNamespace();
  EXPECT_NE(std::find(names.begin(), names.end(), u"\\Device\\TestCtl1"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), u"\\DosDevices\\TESTCTL1"), names.end());
  // Only device 1 exists, so a path to TestCtl2 resolves to nothing.
  EXPECT_EQ(Open(u"\\\\.\\TestCtl2", &handle), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(ControlDevice, BufferedRequestCopiesInputInAndInformationBytesOut) {
  HANDLE handle;
  ASSERT_EQ(Open(u"\\\\.\\TestCtl1", &handle), STATUS_SUCCESS);
  // "abcdefg" plus its terminator fills all 8 input bytes, so the copied terminator lets STREQ
  // work. The '#' fill shows that output bytes 8 to 15 stay untouched.
  char input[8] = "abcdefg";
  char output[16];
  std::memset(output, '#', sizeof output);
  ULONG_PTR returned = 0;
  // Echo reports min(in, out): 8 bytes come back, the rest is untouched.
  EXPECT_EQ(io().DeviceControl(handle, IOCTL_TEST_ECHO, input, sizeof input, output, sizeof output, &returned),
            STATUS_SUCCESS);
  EXPECT_EQ(returned, 8u);
  EXPECT_STREQ(output, "abcdefg");
  EXPECT_EQ(output[8], '#');
  // A warning status still returns the data; an error returns nothing.
  EXPECT_EQ(io().DeviceControl(handle, IOCTL_TEST_OVERFLOW, nullptr, 0, output, 4, &returned), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(returned, 4u);
  // For an error status, returned is reset to 0 rather than left at the earlier 4.
  EXPECT_EQ(io().DeviceControl(handle, 0x222FFC, nullptr, 0, output, 4, &returned), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(returned, 0u);
  Close(handle);
}

TEST_F(ControlDevice, ARequestAnsweredWithoutCompletionIsCaught) {
  // The threadsafe style runs the dying call in a freshly started child process, which suits a
  // machine that runs its own threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  HANDLE handle;
  ASSERT_EQ(Open(u"\\\\.\\TestCtl1", &handle), STATUS_SUCCESS);
  ULONG_PTR returned = 0;
  // The dispatch returns without completing the request, and the simulator aborts with this
  // message. 0x0E is the device-control major function, and the status it returned was 0.
  EXPECT_DEATH(io().DeviceControl(handle, IOCTL_TEST_FORGET, nullptr, 0, nullptr, 0, &returned),
               "IRP_RETURNED_WITHOUT_COMPLETION: dispatch of major function 0x0E returned 0x00000000");
  Close(handle);
}

// An owner that sends its IRP again as soon as it completes (from another
// processor, or as here from the answering driver itself) starts a new
// request: that the IRP is pending below again when the first dispatch
// returns is no fault of that dispatch.
struct Resender {
  PDEVICE_OBJECT parkingDevice = nullptr;
  int completions = 0;
};
Resender g_resender;

NTSTATUS CountCompletion(PDEVICE_OBJECT, PIRP, PVOID) {
  ++g_resender.completions;
  // This status stops completion going further up, so the I/O manager does not free this allocated
  // IRP; the test frees it itself.
  return STATUS_MORE_PROCESSING_REQUIRED;  // the IRP is its owner's again
}

// Fills the next stack location, the one the called device will see. The completion routine is set
// for success, error and cancel.
VOID SendDeviceControl(PDEVICE_OBJECT device, PIRP irp, ULONG code) {
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = code;
  IoSetCompletionRoutine(irp, CountCompletion, nullptr, TRUE, TRUE, TRUE);
  IoCallDriver(device, irp);
}

// Completes the request, resets the same IRP and sends it to the control device, where the test
// driver parks it as cancelable. It then returns success while the IRP is pending below, which
// must not count as a fault.
NTSTATUS AnswerThenResend(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
  SendDeviceControl(g_resender.parkingDevice, irp, IOCTL_TEST_PEND_CANCELABLE);
  return STATUS_SUCCESS;
}

TEST_F(ControlDevice, AnIrpSentAgainOnceCompletedIsANewRequest) {
  g_resender = {device, 0};
  PDRIVER_OBJECT answering = sim::PnpManager::Of(machine).CreatePlatformDriver(u"Answering");
  answering->MajorFunction[IRP_MJ_DEVICE_CONTROL] = AnswerThenResend;
  PDEVICE_OBJECT answeringDevice = nullptr;
  ASSERT_EQ(IoCreateDevice(answering, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &answeringDevice), STATUS_SUCCESS);

  // One stack location is enough, since each send goes straight to a single device.
  PIRP irp = IoAllocateIrp(1, FALSE);
  ASSERT_NE(irp, nullptr);
  SendDeviceControl(answeringDevice, irp, IOCTL_TEST_ECHO);
  EXPECT_EQ(g_resender.completions, 1);
  // After the first send the completion has run once, and the IRP sits in the test driver as a new
  // request.
  ASSERT_EQ(g_testDriver.cancelableIrp, irp) << "parked as the second request";
  IoCancelIrp(irp);
  EXPECT_EQ(g_resender.completions, 2);
  EXPECT_EQ(irp->IoStatus.Status, STATUS_CANCELLED);
  // Freed here because CountCompletion kept it from the I/O manager.
  IoFreeIrp(irp);
  IoDeleteDevice(answeringDevice);
}

TEST_F(ControlDevice, NeitherMethodPassesTheCallersPointers) {
  HANDLE handle;
  ASSERT_EQ(Open(u"\\\\.\\TestCtl1", &handle), STATUS_SUCCESS);
  unsigned char input[3] = {1, 2, 3};
  unsigned char output[3] = {};
  ULONG_PTR returned = 0;
  EXPECT_EQ(io().DeviceControl(handle, IOCTL_TEST_NEITHER, input, 3, output, 3, &returned), STATUS_SUCCESS);
  EXPECT_EQ(returned, 3u);
  // Inputs 1 and 3 come back as 2 and 4: each byte is returned one higher, and all 3 bytes are
  // reported.
  EXPECT_EQ(output[0], 2);
  EXPECT_EQ(output[2], 4);
  Close(handle);
}

TEST_F(ControlDevice, PendingRequestCompletedFromADpcIsWaitedFor) {
  HANDLE handle;
  ASSERT_EQ(Open(u"\\\\.\\TestCtl1", &handle), STATUS_SUCCESS);
  char output[32] = {};
  ULONG_PTR returned = 0;
  ULONGLONG start = KeQueryInterruptTime();
  EXPECT_EQ(io().DeviceControl(handle, IOCTL_TEST_PEND_DPC, nullptr, 0, output, sizeof output, &returned),
            STATUS_SUCCESS);
  // The simulated clock moves exactly one millisecond while the caller waits for the DPC to
  // complete the request.
  EXPECT_EQ(KeQueryInterruptTime() - start, sim::kMillisecond);
  // 13 is the 12 characters of "from the DPC" plus the terminator.
  EXPECT_EQ(returned, 13u);
  EXPECT_STREQ(output, "from the DPC");
  Close(handle);
}

TEST_F(ControlDevice, CancellingAParkedRequestCompletesItWithCancelled) {
  HANDLE handle;
  ASSERT_EQ(Open(u"\\\\.\\TestCtl1", &handle), STATUS_SUCCESS);
  NTSTATUS status = STATUS_PENDING;
  // The request pends until cancelled, so it is sent from a simulated thread while this thread
  // waits for it.
  sim::SimulatedThread client(machine, [&] {
    char output[4];
    ULONG_PTR returned;
    status = io().DeviceControl(handle, IOCTL_TEST_PEND_CANCELABLE, nullptr, 0, output, sizeof output, &returned);
  });
  ASSERT_TRUE(machine.RunUntil(
      [] { return __atomic_load_n(&g_testDriver.cancelableIrp, __ATOMIC_SEQ_CST) != nullptr; }, sim::kSecond));
  // The parked IRP has a cancel routine set, so the cancel reaches it.
  EXPECT_TRUE(IoCancelIrp(g_testDriver.cancelableIrp));
  client.Join();
  EXPECT_EQ(status, STATUS_CANCELLED);
  Close(handle);
  // No IRP is left behind after the cancel and the close.
  EXPECT_EQ(io().liveIrps(), 0u);
}

TEST_F(ControlDevice, ASecondDeviceWithTheSameNameCollides) {
  PDEVICE_OBJECT second = nullptr;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, TEXT("\\Device\\TestCtl1"));
  EXPECT_EQ(IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &second), STATUS_OBJECT_NAME_COLLISION);
  // On a name collision, no device is returned.
  EXPECT_EQ(second, nullptr);
  UNICODE_STRING link;
  RtlInitUnicodeString(&link, TEXT("\\DosDevices\\TestCtl1"));
  EXPECT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_OBJECT_NAME_COLLISION);
}

TEST_F(ControlDevice, OpenFailsOnceTheLinkIsDeleted) {
  UNICODE_STRING link;
  RtlInitUnicodeString(&link, TEXT("\\DosDevices\\TestCtl1"));
  EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);
  // The first delete removes the link, and a second delete finds nothing.
  EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_OBJECT_NAME_NOT_FOUND);
  HANDLE handle;
  EXPECT_EQ(Open(u"\\\\.\\TestCtl1", &handle), STATUS_OBJECT_NAME_NOT_FOUND);
  // The device itself is still reachable by its own name.
  ASSERT_EQ(Open(u"\\Device\\TestCtl1", &handle), STATUS_SUCCESS);
  Close(handle);
  // Deleted here directly, with its link already gone, and cleared so TearDown skips it.
  IoDeleteDevice(device);
  device = nullptr;
}

TEST_F(ControlDevice, AnOpenHandleKeepsADeletedDeviceAndItsNameAlive) {
  HANDLE handle;
  ASSERT_EQ(Open(u"\\\\.\\TestCtl1", &handle), STATUS_SUCCESS);
  // Kept to read its reference count after the fixture's pointer is cleared.
  PDEVICE_OBJECT deleted = device;
  TestDeleteControlDevice(device, 1);
  device = nullptr;

  // No new opens, and the name stays taken while the object lives.
  HANDLE again;
  // Once deleted, the device refuses new opens even by its own name.
  EXPECT_EQ(Open(u"\\Device\\TestCtl1", &again), STATUS_NO_SUCH_DEVICE);
  PDEVICE_OBJECT other = nullptr;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, TEXT("\\Device\\TestCtl1"));
  EXPECT_EQ(IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &other), STATUS_OBJECT_NAME_COLLISION);

  // The handle still works and its close reaches the driver.
  char buffer[4] = "hi!";
  ULONG_PTR returned;
  EXPECT_EQ(io().DeviceControl(handle, IOCTL_TEST_ECHO, buffer, 4, buffer, 4, &returned), STATUS_SUCCESS);
  // The one reference left is the handle's.
  EXPECT_EQ(deleted->ReferenceCount, 1);
  Close(handle);
  EXPECT_EQ(g_testDriver.closes, 1);

  // Freed now: the name is free again.
  ASSERT_EQ(IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &other), STATUS_SUCCESS);
  IoDeleteDevice(other);
}

TEST_F(ControlDevice, RequestsFromA32BitProcessSaySo) {
  // The handle is opened in this process's table. The thread's process is swapped so the lookup
  // for the request and the close both use that table, then put back afterwards.
  sim::Process* process32 = machine.objects().CreateProcess(true);
  HANDLE handle;
  ASSERT_EQ(io().OpenFile(u"\\\\.\\TestCtl1", GENERIC_READ, process32, &handle), STATUS_SUCCESS);
  // The handle lives in that process; act as one of its threads.
  PKTHREAD self = sim::CurrentThreadState().thread;
  sim::Process* previous = self->process;
  self->process = process32;
  char buffer[4] = {};
  ULONG_PTR returned;
  EXPECT_EQ(io().DeviceControl(handle, IOCTL_TEST_ECHO, buffer, 4, buffer, 4, &returned), STATUS_SUCCESS);
  EXPECT_TRUE(g_testDriver.is32BitCaller);
  Close(handle);
  self->process = previous;
}

}  // namespace
