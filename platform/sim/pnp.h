// The PnP and power manager: loads drivers by service name, gives each
// device a bus reports to its driver (AddDevice, then start), and on request
// removes devices (query-remove, remove, surprise removal: the remove
// request waits for the last file open on the device stack), changes system
// and device power, sends shutdown, and unloads a driver once its last
// device is gone — with the verifier's leak check.
//
// Every request is sent from the calling thread at PASSIVE_LEVEL and waited
// for; `lock_` guards the node and driver tables only and is never held
// while a driver runs. Arrival, removal and power changes run one at a
// time, as Windows serialises a device's PnP and power work (a unit
// unplugged during its start is surprise-removed once the start is done);
// the thread running one may start another.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <wdm.h>

#include "platform/sim/machine.h"

namespace sim {

// Opens a key by its full path (\Registry\Machine\...) as a kernel handle,
// creating it and any missing parents one level at a time, as ZwCreateKey
// creates only the last. PASSIVE_LEVEL.
NTSTATUS CreateRegistryKeyPath(const std::u16string& path, ACCESS_MASK access, HANDLE* key);

using DriverEntryRoutine = NTSTATUS (*)(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

class PnpManager : public Service {
 public:
  enum class NodeState { Added, Started, StartFailed, SurpriseRemoved, Removed };
  struct DeviceNode {
    PDEVICE_OBJECT pdo = nullptr;
    PDRIVER_OBJECT driver = nullptr;
    NodeState state = NodeState::Added;
    SYSTEM_POWER_STATE systemPower = PowerSystemWorking;
    DEVICE_POWER_STATE devicePower = PowerDeviceD0;
    DEVICE_CAPABILITIES capabilities{};
    bool removeSent = false;  // IRP_MN_REMOVE_DEVICE is on its way or done
  };

  explicit PnpManager(Machine& machine);
  ~PnpManager() override;
  static PnpManager& Of(Machine& machine) { return machine.service<PnpManager>(); }

  // Creates the driver object and its service key
  // (\Registry\Machine\System\CurrentControlSet\Services\NAME) and calls
  // DriverEntry once. Loading a loaded driver returns the same object.
  NTSTATUS LoadDriver(const std::u16string& serviceName, DriverEntryRoutine entry, PDRIVER_OBJECT* driver);
  // A driver object for platform code (a bus) that has no DriverEntry.
  PDRIVER_OBJECT CreatePlatformDriver(const std::u16string& name);
  bool IsLoaded(const std::u16string& serviceName) const;

  // A bus reports a new physical device object for a loaded driver:
  // AddDevice, start, capabilities. Returns the start status.
  NTSTATUS DeviceArrived(PDEVICE_OBJECT pdo, const std::u16string& serviceName);
  // Query-remove, then remove; a refused query is cancelled and returned.
  NTSTATUS RemoveDevice(PDEVICE_OBJECT pdo);
  // The device disappeared: surprise removal, then remove once no file is
  // open on the device stack (the last close sends it, from the closing
  // thread). Devices outside the stack, such as a driver's own control
  // device, do not hold the remove back.
  void SurpriseRemoveDevice(PDEVICE_OBJECT pdo);
  // The I/O manager: a file object on `device` went away.
  void FileClosed(PDEVICE_OBJECT device);
  // System power: query (refusal aborts a sleep), set, then the device
  // power state the capabilities map the system state to.
  NTSTATUS SetSystemPower(SYSTEM_POWER_STATE state);
  NTSTATUS SetDevicePower(PDEVICE_OBJECT pdo, DEVICE_POWER_STATE state);
  // IRP_MJ_SHUTDOWN to every device registered for it.
  void SendShutdown();

  std::vector<DeviceNode> nodes() const;
  const DeviceNode* FindNode(PDEVICE_OBJECT pdo) const;

  // Called when a device object of `driver` is freed; unloads the driver
  // when nothing of it is left.
  void DeviceObjectFreed(PDRIVER_OBJECT driver);
  static void CountDeviceObject(PDRIVER_OBJECT driver);

  void Shutdown() override;

 private:
  NTSTATUS SendPnp(PDEVICE_OBJECT pdo, UCHAR minor, PDEVICE_CAPABILITIES capabilities = nullptr);
  NTSTATUS SendPower(PDEVICE_OBJECT pdo, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state);
  void FinishRemoval(PDEVICE_OBJECT pdo);
  // With lock_ held: marks the node's remove as sent and returns TRUE when
  // it is surprise-removed, not yet sent and no file is open on its stack.
  bool TakeDeferredRemoveLocked(PDEVICE_OBJECT pdo);
  void MaybeUnload(PDRIVER_OBJECT driver);

  // One PnP or power operation at a time; a platform wait, so virtual time
  // runs on while a second one waits. Reentrant for its owner.
  class OperationGate {
   public:
    OperationGate();
    void Enter();
    void Leave();

   private:
    KEVENT free_;
    std::atomic<PKTHREAD> owner_{nullptr};
    int depth_ = 0;  // written by the owner only
  };
  class OperationHold;

  Machine& machine_;
  OperationGate operations_;
  mutable std::mutex lock_;
  std::vector<DeviceNode> nodes_;
  std::vector<PDRIVER_OBJECT> drivers_;
};

}  // namespace sim
