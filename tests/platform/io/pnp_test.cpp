// The PnP and power manager driving the test driver's function device on a
// tiny bus: start, removal with and without refusal, surprise removal, power
// transitions, shutdown, and unload with the leak check.

#include <gtest/gtest.h>

#include "platform/sim/io_manager.h"
#include "platform/sim/pnp.h"
#include "platform/sim/registry.h"
#include "tests/platform/io/test_driver.h"

namespace {

// The bus side: a physical device object that succeeds what a PDO owns.
NTSTATUS BusDispatch(PDEVICE_OBJECT, PIRP Irp) {
  // Bottom of the stack, so it completes every request instead of forwarding it. Power requests
  // and the listed PnP minors are answered with success. Any other request keeps whatever status
  // is already in the IRP. The status is read before completion, and that value is returned.
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  if (stack->MajorFunction == IRP_MJ_POWER || stack->MinorFunction == IRP_MN_START_DEVICE ||
      stack->MinorFunction == IRP_MN_QUERY_REMOVE_DEVICE || stack->MinorFunction == IRP_MN_REMOVE_DEVICE ||
      stack->MinorFunction == IRP_MN_CANCEL_REMOVE_DEVICE || stack->MinorFunction == IRP_MN_SURPRISE_REMOVAL ||
      stack->MinorFunction == IRP_MN_QUERY_CAPABILITIES)
    Irp->IoStatus.Status = STATUS_SUCCESS;
  NTSTATUS status = Irp->IoStatus.Status;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return status;
}

// Opening the PDO's name reaches the top of its stack, the function device.
const char16_t kPdoName[] = u"\\Device\\TestPdo";

// Each test gets its own sim::Machine with a bus driver, a PDO named kPdoName and TestDrv loaded.
// TestDrv's entry resets g_testDriver, so every counter starts at zero.
class Pnp : public testing::Test {
 protected:
  void SetUp() override {
    PDRIVER_OBJECT bus = pnp().CreatePlatformDriver(u"TestBus");
    bus->MajorFunction[IRP_MJ_PNP] = BusDispatch;
    bus->MajorFunction[IRP_MJ_POWER] = BusDispatch;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, kPdoName);
    ASSERT_EQ(IoCreateDevice(bus, 0, &name, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &pdo), STATUS_SUCCESS);
    // Clearing DO_DEVICE_INITIALIZING marks the PDO's creation finished, as AddDevice does for the
    // function device.
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    ASSERT_EQ(pnp().LoadDriver(u"TestDrv", TestDriverEntry, &driver), STATUS_SUCCESS);
  }
  void TearDown() override { IoDeleteDevice(pdo); }
  sim::PnpManager& pnp() { return sim::PnpManager::Of(machine); }
  // FindNode's result is dereferenced without a check. The tests call this only after
  // DeviceArrived has given pdo a node.
  sim::PnpManager::NodeState State() { return pnp().FindNode(pdo)->state; }

  sim::Machine machine;
  PDEVICE_OBJECT pdo = nullptr;
  PDRIVER_OBJECT driver = nullptr;
};

TEST_F(Pnp, ArrivalAddsAndStartsTheDeviceAndRemovalUnloadsTheDriver) {
  EXPECT_EQ(pnp().DeviceArrived(pdo, u"TestDrv"), STATUS_SUCCESS);
  EXPECT_EQ(State(), sim::PnpManager::NodeState::Started);
  ASSERT_NE(pdo->AttachedDevice, nullptr);
  // The function device sits on the PDO, so a request sent down the stack needs one location per
  // device: two.
  EXPECT_EQ(pdo->AttachedDevice->StackSize, 2);
  EXPECT_EQ(pnp().RemoveDevice(pdo), STATUS_SUCCESS);
  EXPECT_EQ(State(), sim::PnpManager::NodeState::Removed);
  EXPECT_EQ(pdo->AttachedDevice, nullptr);
  // Removing the driver's only device unloads TestDrv, and Unload counts it.
  EXPECT_EQ(g_testDriver.unloads, 1);
  EXPECT_FALSE(pnp().IsLoaded(u"TestDrv"));
}

TEST_F(Pnp, LoadingADriverCreatesItsServiceKeyOnAFreshMachine) {
  EXPECT_TRUE(machine.service<sim::Registry>().KeyExists(
      "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TestDrv"));
}

TEST_F(Pnp, ARefusedQueryRemoveKeepsTheDevice) {
  ASSERT_EQ(pnp().DeviceArrived(pdo, u"TestDrv"), STATUS_SUCCESS);
  // With the flag set, DispatchPnp completes the query-remove with STATUS_DEVICE_BUSY without
  // passing it down. RemoveDevice returns that status and the node stays Started.
  g_testDriver.refuseQueryRemove = TRUE;
  EXPECT_EQ(pnp().RemoveDevice(pdo), STATUS_DEVICE_BUSY);
  EXPECT_EQ(State(), sim::PnpManager::NodeState::Started);
  EXPECT_EQ(g_testDriver.unloads, 0);
  g_testDriver.refuseQueryRemove = FALSE;
  // The second attempt shows that a refusal does not block a later removal.
  EXPECT_EQ(pnp().RemoveDevice(pdo), STATUS_SUCCESS);
}

TEST_F(Pnp, SurpriseRemovalIsFollowedByRemove) {
  ASSERT_EQ(pnp().DeviceArrived(pdo, u"TestDrv"), STATUS_SUCCESS);
  // With no file open on the stack, surprise removal goes straight on to removal: one
  // surprise-removal IRP, then Removed and an unload.
  pnp().SurpriseRemoveDevice(pdo);
  EXPECT_EQ(g_testDriver.surpriseRemovals, 1);
  EXPECT_EQ(State(), sim::PnpManager::NodeState::Removed);
  EXPECT_EQ(g_testDriver.unloads, 1);
}

// Windows sends the remove request only once the last handle to the stack
// is closed; the close that ends it sends it.
TEST_F(Pnp, SurpriseRemovalWaitsForTheLastFileOnTheStackBeforeRemove) {
  ASSERT_EQ(pnp().DeviceArrived(pdo, u"TestDrv"), STATUS_SUCCESS);
  sim::IoManager& io = sim::IoManager::Of(machine);
  HANDLE first = nullptr;
  HANDLE second = nullptr;
  ASSERT_EQ(io.OpenFile(kPdoName, GENERIC_READ, nullptr, &first), STATUS_SUCCESS);
  ASSERT_EQ(io.OpenFile(kPdoName, GENERIC_READ, nullptr, &second), STATUS_SUCCESS);

  // Two handles are open here, so the node stops at SurpriseRemoved. Closing the first leaves one
  // open and changes nothing; closing the second triggers the remove.
  pnp().SurpriseRemoveDevice(pdo);
  EXPECT_EQ(g_testDriver.surpriseRemovals, 1);
  EXPECT_EQ(State(), sim::PnpManager::NodeState::SurpriseRemoved);
  EXPECT_NE(pdo->AttachedDevice, nullptr) << "the function device stays until the remove request";

  EXPECT_EQ(machine.objects().Close(first, UserMode), STATUS_SUCCESS);
  EXPECT_EQ(State(), sim::PnpManager::NodeState::SurpriseRemoved);
  EXPECT_EQ(g_testDriver.unloads, 0);

  EXPECT_EQ(machine.objects().Close(second, UserMode), STATUS_SUCCESS);
  EXPECT_EQ(State(), sim::PnpManager::NodeState::Removed);
  EXPECT_EQ(pdo->AttachedDevice, nullptr);
  EXPECT_EQ(g_testDriver.unloads, 1);
}

TEST_F(Pnp, SystemSleepAndWakeSendSystemThenDevicePower) {
  ASSERT_EQ(pnp().DeviceArrived(pdo, u"TestDrv"), STATUS_SUCCESS);
  // Going to sleep sends a query, a system set to S3 and a device set to D3: three power IRPs
  // counted by DispatchPower.
  EXPECT_EQ(pnp().SetSystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
  EXPECT_EQ(g_testDriver.lastSystemPower, PowerSystemSleeping3);
  EXPECT_EQ(g_testDriver.lastDevicePower, PowerDeviceD3);
  EXPECT_EQ(pnp().FindNode(pdo)->devicePower, PowerDeviceD3);
  // The count is saved so the wake can be checked as a difference, for example 3 before the wake
  // and 5 after it.
  LONG irps = g_testDriver.powerIrps;
  EXPECT_EQ(irps, 3);  // query, set system, set device
  EXPECT_EQ(pnp().SetSystemPower(PowerSystemWorking), STATUS_SUCCESS);
  EXPECT_EQ(g_testDriver.lastSystemPower, PowerSystemWorking);
  EXPECT_EQ(g_testDriver.lastDevicePower, PowerDeviceD0);
  EXPECT_EQ(g_testDriver.powerIrps, irps + 2);  // no query on the way up
  // Tearing the stack down leaves the PDO with nothing attached before TearDown deletes it.
  pnp().RemoveDevice(pdo);
}

TEST_F(Pnp, ShutdownReachesRegisteredDevices) {
  PDEVICE_OBJECT control;
  // n = 3 names the device \Device\TestCtl3. The matching delete below must pass the same n to
  // find its link.
  ASSERT_EQ(TestCreateControlDevice(driver, 3, &control), STATUS_SUCCESS);
  IoRegisterShutdownNotification(control);
  // Registration routes IRP_MJ_SHUTDOWN to DispatchShutdown. After unregistering, the second
  // shutdown leaves the count at 1.
  pnp().SendShutdown();
  EXPECT_EQ(g_testDriver.shutdowns, 1);
  IoUnregisterShutdownNotification(control);
  pnp().SendShutdown();
  EXPECT_EQ(g_testDriver.shutdowns, 1);
  TestDeleteControlDevice(control, 3);
}

// The driver has two device objects. The function device goes with RemoveDevice. The control
// device is deleted, but the open handle still references it, so there is no unload yet. The close
// IRP that ends the handle frees it, and only then does Unload run.
TEST_F(Pnp, TheDriverStaysUntilItsLastDeviceObjectIsFreed) {
  ASSERT_EQ(pnp().DeviceArrived(pdo, u"TestDrv"), STATUS_SUCCESS);
  PDEVICE_OBJECT control;
  ASSERT_EQ(TestCreateControlDevice(driver, 2, &control), STATUS_SUCCESS);
  HANDLE handle;
  ASSERT_EQ(sim::IoManager::Of(machine).OpenFile(u"\\\\.\\TestCtl2", GENERIC_READ, nullptr, &handle), STATUS_SUCCESS);
  EXPECT_EQ(pnp().RemoveDevice(pdo), STATUS_SUCCESS);
  TestDeleteControlDevice(control, 2);
  EXPECT_EQ(g_testDriver.unloads, 0);  // the open handle holds the control device
  machine.objects().Close(handle, UserMode);
  EXPECT_EQ(g_testDriver.closes, 1);
  EXPECT_EQ(g_testDriver.unloads, 1);
}

// Builds everything on its own machine because it runs in the death test's child. Unload then sets
// g_leftTimer, and the verifier must report it.
void UnloadLeavingATimer() {
  sim::Machine machine;
  PDRIVER_OBJECT bus = sim::PnpManager::Of(machine).CreatePlatformDriver(u"TestBus");
  bus->MajorFunction[IRP_MJ_PNP] = BusDispatch;
  PDEVICE_OBJECT pdo;
  IoCreateDevice(bus, 0, nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &pdo);
  pdo->Flags &= ~DO_DEVICE_INITIALIZING;
  PDRIVER_OBJECT driver;
  sim::PnpManager::Of(machine).LoadDriver(u"TestDrv", TestDriverEntry, &driver);
  sim::PnpManager::Of(machine).DeviceArrived(pdo, u"TestDrv");
  g_testDriver.leaveTimerAtUnload = TRUE;
  sim::PnpManager::Of(machine).RemoveDevice(pdo);
}

TEST(PnpVerifier, UnloadWithATimerStillSetIsCaught) {
  // The threadsafe style re-runs the test binary for the child instead of forking a process that
  // may hold other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(UnloadLeavingATimer(), "TIMER_LEFT_SET.*after the driver unloaded");
}

}  // namespace
