// The PnP and power manager (see platform/sim/pnp.h).

#include "platform/sim/pnp.h"

#include <algorithm>
#include <new>

#include "platform/kernel/irp_context.h"
#include "platform/sim/dispatcher.h"
#include "platform/sim/io_manager.h"
#include "platform/sim/verifier.h"

namespace sim {

namespace {

// Prefix of each driver's service key. For service "foo", registryPath becomes this prefix
// followed by "foo".
constexpr const char16_t* kServicesKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";

// The DRIVER_OBJECT is the first member, so RecordOf can cast the object's address back to its
// record. ServiceKeyName and DriverName point into the strings held here.
struct DriverRecord {
  DRIVER_OBJECT object;
  DRIVER_EXTENSION extension;
  std::u16string serviceName;
  std::u16string driverName;    // \Driver\NAME
  std::u16string registryPath;  // the service key
  int liveDevices = 0;
  bool unloaded = false;
};

// DRIVER_OBJECT.DriverSection points here for driver objects made by us.
char driverRecordMark;

// Returns null for null pointers and for driver objects this file did not create, which are told
// apart by the DriverSection mark.
DriverRecord* RecordOf(PDRIVER_OBJECT driver) {
  if (driver == nullptr || driver->DriverSection != &driverRecordMark) return nullptr;
  return reinterpret_cast<DriverRecord*>(driver);
}

// Runs when the last reference is dropped. It destroys the whole record, including the strings the
// UNICODE_STRINGs point into.
void DeleteDriverRecord(PVOID body) { ObjectManager::DestroyBody<DriverRecord>(body); }

_OBJECT_TYPE driverType = {"Driver", DeleteDriverRecord, nullptr, STANDARD_RIGHTS_ALL | 0x1FF};
_OBJECT_TYPE* driverTypePointer = &driverType;

// Default for every major function. It completes with whatever status the IRP already holds, so a
// PnP IRP the driver leaves unhandled ends with STATUS_NOT_SUPPORTED.
NTSTATUS CompleteWithCurrentStatus(PDEVICE_OBJECT, PIRP irp) {
  NTSTATUS status = irp->IoStatus.Status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Points the UNICODE_STRING at the text without copying, so the text must outlive it. Lengths are
// in bytes: 5 characters give 10.
void SetUnicode(UNICODE_STRING* target, std::u16string& text) {
  target->Buffer = text.data();
  target->Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
  target->MaximumLength = target->Length;
}

// Follows AttachedDevice to the highest device attached over this one.
PDEVICE_OBJECT TopOf(PDEVICE_OBJECT device) {
  while (device->AttachedDevice != nullptr) device = device->AttachedDevice;
  return device;
}

void CheckPassive(const char* what) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) VerifierFail(rule::kPassiveOnly, std::string(what) + " above PASSIVE_LEVEL");
}

// The reference that New returns belongs to the caller. Every dispatch slot is filled, so any
// major function completes instead of calling through a null pointer.
PDRIVER_OBJECT NewDriverObject(Machine& machine, const std::u16string& serviceName) {
  auto* record = machine.objects().New<DriverRecord>(*IoDriverObjectType);
  record->serviceName = serviceName;
  record->driverName = u"\\Driver\\" + serviceName;
  record->registryPath = kServicesKey + serviceName;
  record->object.Type = 4;
  record->object.Size = sizeof(DRIVER_OBJECT);
  record->object.DriverSection = &driverRecordMark;
  record->object.DriverExtension = &record->extension;
  record->extension.DriverObject = &record->object;
  SetUnicode(&record->extension.ServiceKeyName, record->serviceName);
  SetUnicode(&record->object.DriverName, record->driverName);
  for (auto& dispatch : record->object.MajorFunction) dispatch = CompleteWithCurrentStatus;
  return &record->object;
}

}  // namespace

// Opens or creates each key along the path in turn. For "\Registry\Machine\System\X" it opens
// "\Registry\Machine", then "System" relative to it, then "X". Intermediate keys are opened with
// KEY_ALL_ACCESS, and only the last uses the requested access. A path that is just the root is
// rejected.
NTSTATUS CreateRegistryKeyPath(const std::u16string& path, ACCESS_MASK access, HANDLE* key) {
  static const std::u16string kRoot = u"\\Registry\\Machine";
  if (path.size() <= kRoot.size() || path.compare(0, kRoot.size(), kRoot) != 0) return STATUS_OBJECT_PATH_SYNTAX_BAD;
  HANDLE parent = nullptr;
  size_t start = 0;
  size_t end = kRoot.size();
  NTSTATUS status = STATUS_SUCCESS;
  for (;;) {
    std::u16string component = path.substr(start, end - start);
    UNICODE_STRING name;
    SetUnicode(&name, component);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, parent, nullptr);
    HANDLE child;
    ULONG disposition;
    bool last = end == path.size();
    status = ZwCreateKey(&child, last ? access : KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE,
                         &disposition);
    // The parent is closed only after the child has been opened relative to it. Each handle is
    // closed on failure too.
    if (parent) ZwClose(parent);
    if (!NT_SUCCESS(status)) return status;
    if (last) {
      *key = child;
      return STATUS_SUCCESS;
    }
    parent = child;
    start = end + 1;
    end = path.find(u'\\', start);
    if (end == std::u16string::npos) end = path.size();
  }
}

// The event starts signaled, so the first Enter passes without waiting.
PnpManager::OperationGate::OperationGate() { KeInitializeEvent(&free_, SynchronizationEvent, TRUE); }

// Reentrant: the owning thread only bumps depth_. A nested call such as SetSystemPower to
// SetDevicePower reaches depth 2, and other threads wait on the event.
void PnpManager::OperationGate::Enter() {
  PKTHREAD self = KeGetCurrentThread();
  if (owner_.load() != self) {
    KeWaitForSingleObject(&free_, Executive, KernelMode, FALSE, nullptr);
    owner_.store(self);
  }
  ++depth_;
}

// The gate opens only when the outermost Leave brings depth_ to 0.
void PnpManager::OperationGate::Leave() {
  if (--depth_ > 0) return;
  owner_.store(nullptr);
  KeSetEvent(&free_, IO_NO_INCREMENT, FALSE);
}

class PnpManager::OperationHold {
 public:
  // Holds the gate for the holder's lifetime, so each early return releases it.
  explicit OperationHold(PnpManager& manager) : gate_(manager.operations_) { gate_.Enter(); }
  ~OperationHold() { gate_.Leave(); }

 private:
  OperationGate& gate_;
};

PnpManager::PnpManager(Machine& machine) : machine_(machine) {}

PnpManager::~PnpManager() {
  for (PDRIVER_OBJECT driver : drivers_) machine_.objects().Dereference(driver);
}

// Driver objects not made here are ignored.
void PnpManager::CountDeviceObject(PDRIVER_OBJECT driver) {
  if (DriverRecord* record = RecordOf(driver)) ++record->liveDevices;
}

// A service already loaded returns its existing object, and its entry is not run again.
NTSTATUS PnpManager::LoadDriver(const std::u16string& serviceName, DriverEntryRoutine entry, PDRIVER_OBJECT* result) {
  CheckPassive("LoadDriver");
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (PDRIVER_OBJECT driver : drivers_) {
      DriverRecord* record = RecordOf(driver);
      if (!record->unloaded && record->serviceName == serviceName) {
        if (result) *result = driver;
        return STATUS_SUCCESS;
      }
    }
  }
  PDRIVER_OBJECT driver = NewDriverObject(machine_, serviceName);
  DriverRecord* record = RecordOf(driver);
  HANDLE key;
  // Failing to create the service key does not stop the load.
  if (NT_SUCCESS(CreateRegistryKeyPath(record->registryPath, KEY_ALL_ACCESS, &key))) ZwClose(key);
  UNICODE_STRING registryPath;
  SetUnicode(&registryPath, record->registryPath);
  driver->DriverInit = entry;
  // lock_ is not held here, because the entry routine may call back into the manager and
  // std::mutex is not reentrant. On failure, the Dereference destroys the record and the driver is
  // never listed.
  NTSTATUS status = entry(driver, &registryPath);
  if (!NT_SUCCESS(status)) {
    machine_.objects().Dereference(driver);
    return status;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    drivers_.push_back(driver);
  }
  if (result) *result = driver;
  return STATUS_SUCCESS;
}

// Lists a driver object without running any entry routine or setting DriverInit.
PDRIVER_OBJECT PnpManager::CreatePlatformDriver(const std::u16string& name) {
  PDRIVER_OBJECT driver = NewDriverObject(machine_, name);
  std::lock_guard<std::mutex> guard(lock_);
  drivers_.push_back(driver);
  return driver;
}

bool PnpManager::IsLoaded(const std::u16string& serviceName) const {
  std::lock_guard<std::mutex> guard(lock_);
  for (PDRIVER_OBJECT driver : drivers_) {
    DriverRecord* record = RecordOf(driver);
    if (!record->unloaded && record->serviceName == serviceName) return true;
  }
  return false;
}

namespace {

// A request the manager sends and waits for; IoStatus starts as
// STATUS_NOT_SUPPORTED, as Windows sends PnP and power requests.
struct SyncRequest {
  KEVENT event;
  IO_STATUS_BLOCK iosb{};
  PIRP irp = nullptr;

  // BuiltRequest IRPs are freed when they complete. The event and iosb in the context let
  // completion wake Send. On allocation failure irp stays null, and callers must check it.
  SyncRequest(Machine& machine, PDEVICE_OBJECT target, UCHAR major, UCHAR minor) {
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    irp = AllocateIrp(machine, target->StackSize, IrpOrigin::BuiltRequest, std::source_location::current());
    if (irp == nullptr) return;
    auto* context = static_cast<IrpContext*>(irp->PlatformContext);
    context->event = &event;
    context->iosb = &iosb;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    next()->MajorFunction = major;
    next()->MinorFunction = minor;
  }
  // The stack location the target device will see once the IRP is sent to it.
  PIO_STACK_LOCATION next() { return IoGetNextIrpStackLocation(irp); }
  NTSTATUS Send(PDEVICE_OBJECT target) {
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    return SendAndWait(target, irp, &event, &iosb);
  }
};

}  // namespace

// PnP IRPs go to the top of the stack. A start request carries an empty, zeroed resource list in
// both its raw and translated parameters.
NTSTATUS PnpManager::SendPnp(PDEVICE_OBJECT pdo, UCHAR minor, PDEVICE_CAPABILITIES capabilities) {
  static CM_RESOURCE_LIST noResources = {0};
  PDEVICE_OBJECT top = TopOf(pdo);
  SyncRequest request(machine_, top, IRP_MJ_PNP, minor);
  if (request.irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  if (minor == IRP_MN_START_DEVICE) {
    request.next()->Parameters.StartDevice.AllocatedResources = &noResources;
    request.next()->Parameters.StartDevice.AllocatedResourcesTranslated = &noResources;
  } else if (minor == IRP_MN_QUERY_CAPABILITIES) {
    request.next()->Parameters.DeviceCapabilities.Capabilities = capabilities;
  }
  return request.Send(top);
}

// ShutdownType is PowerActionShutdown only for a system request to PowerSystemShutdown.
NTSTATUS PnpManager::SendPower(PDEVICE_OBJECT pdo, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state) {
  PDEVICE_OBJECT top = TopOf(pdo);
  SyncRequest request(machine_, top, IRP_MJ_POWER, minor);
  if (request.irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  request.next()->Parameters.Power.Type = type;
  request.next()->Parameters.Power.State = state;
  request.next()->Parameters.Power.ShutdownType =
      type == SystemPowerState && state.SystemState == PowerSystemShutdown ? PowerActionShutdown : PowerActionNone;
  return request.Send(top);
}

// Serialized with the other PnP operations by the gate. The flow is AddDevice, then start, then a
// capabilities query, then the node's state is recorded.
NTSTATUS PnpManager::DeviceArrived(PDEVICE_OBJECT pdo, const std::u16string& serviceName) {
  CheckPassive("DeviceArrived");
  OperationHold hold(*this);
  PDRIVER_OBJECT driver = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (PDRIVER_OBJECT candidate : drivers_) {
      DriverRecord* record = RecordOf(candidate);
      // If several live records match, the last in the list is used.
      if (!record->unloaded && record->serviceName == serviceName) driver = candidate;
    }
  }
  if (driver == nullptr) return STATUS_NO_SUCH_DEVICE;
  PDRIVER_ADD_DEVICE addDevice = driver->DriverExtension->AddDevice;
  if (addDevice == nullptr) return STATUS_NOT_SUPPORTED;
  DeviceNode node;
  node.pdo = pdo;
  node.driver = driver;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The node is recorded in its initial state before AddDevice runs.
    nodes_.push_back(node);
  }
  NTSTATUS status = addDevice(driver, pdo);
  if (NT_SUCCESS(status) && (TopOf(pdo)->Flags & DO_DEVICE_INITIALIZING))
    VerifierFail("DEVICE_LEFT_INITIALIZING", "AddDevice returned without clearing DO_DEVICE_INITIALIZING");
  if (NT_SUCCESS(status)) status = SendPnp(pdo, IRP_MN_START_DEVICE);
  DEVICE_CAPABILITIES capabilities{};
  if (NT_SUCCESS(status)) {
    capabilities.Size = sizeof(capabilities);
    capabilities.Version = 1;
    // Preset before the driver sees them. Sleeping states and higher default to D3.
    capabilities.Address = ~0u;
    capabilities.UINumber = ~0u;
    capabilities.DeviceState[PowerSystemWorking] = PowerDeviceD0;
    for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s) capabilities.DeviceState[s] = PowerDeviceD3;
    // The query's status is ignored, and whatever the capabilities hold afterwards is stored.
    SendPnp(pdo, IRP_MN_QUERY_CAPABILITIES, &capabilities);
  }
  std::lock_guard<std::mutex> guard(lock_);
  // Only nodes still in Added change. A node that moved on during the start keeps its state.
  for (auto& n : nodes_) {
    if (n.pdo != pdo || n.state != NodeState::Added) continue;
    n.state = NT_SUCCESS(status) ? NodeState::Started : NodeState::StartFailed;
    n.capabilities = capabilities;
  }
  return status;
}

// Only a started node is asked first. A refused query is cancelled and its status returned, while
// an unstarted node goes straight to removal.
NTSTATUS PnpManager::RemoveDevice(PDEVICE_OBJECT pdo) {
  CheckPassive("RemoveDevice");
  OperationHold hold(*this);
  const DeviceNode* node = FindNode(pdo);
  if (node == nullptr) return STATUS_NO_SUCH_DEVICE;
  if (node->state == NodeState::Started) {
    NTSTATUS status = SendPnp(pdo, IRP_MN_QUERY_REMOVE_DEVICE);
    if (!NT_SUCCESS(status)) {
      SendPnp(pdo, IRP_MN_CANCEL_REMOVE_DEVICE);
      return status;
    }
  }
  FinishRemoval(pdo);
  return STATUS_SUCCESS;
}

void PnpManager::SurpriseRemoveDevice(PDEVICE_OBJECT pdo) {
  CheckPassive("SurpriseRemoveDevice");
  OperationHold hold(*this);
  const DeviceNode* node = FindNode(pdo);
  if (node == nullptr) return;
  // A started node is marked SurpriseRemoved. Its remove request is sent now only if no files are
  // open on its stack.
  if (node->state == NodeState::Started) {
    SendPnp(pdo, IRP_MN_SURPRISE_REMOVAL);
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& n : nodes_)
      if (n.pdo == pdo && n.state == NodeState::Started) n.state = NodeState::SurpriseRemoved;
    if (!TakeDeferredRemoveLocked(pdo)) return;  // the last close sends it
  }
  FinishRemoval(pdo);
}

namespace {
// Files opened on any device of the stack above and including `pdo`.
LONG OpenFilesOnStack(PDEVICE_OBJECT pdo) {
  LONG files = 0;
  for (PDEVICE_OBJECT device = pdo; device != nullptr; device = device->AttachedDevice)
    files += InterlockedCompareExchange(&device->ReferenceCount, 0, 0);
  return files;
}
}  // namespace

// The caller holds lock_. Returns true once per surprise-removed node, the first time its stack
// has no open files. removeSent keeps a later close from sending a second remove.
bool PnpManager::TakeDeferredRemoveLocked(PDEVICE_OBJECT pdo) {
  for (auto& n : nodes_) {
    if (n.pdo != pdo || n.state != NodeState::SurpriseRemoved || n.removeSent) continue;
    if (OpenFilesOnStack(pdo) != 0) return false;
    n.removeSent = true;
    return true;
  }
  return false;
}

// Walks from the closed device down to the PDO at the bottom of its stack.
void PnpManager::FileClosed(PDEVICE_OBJECT device) {
  PDEVICE_OBJECT pdo = device;
  while (InfoOf(pdo).attachedTo != nullptr) pdo = InfoOf(pdo).attachedTo;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!TakeDeferredRemoveLocked(pdo)) return;
  }
  // The gate is taken after lock_ is released, so no thread waits on the gate while holding the
  // mutex.
  OperationHold hold(*this);
  FinishRemoval(pdo);
}

// Does nothing if every node for this PDO is already Removed, so repeated calls are harmless.
// Nodes are marked Removed before MaybeUnload so the driver can qualify.
void PnpManager::FinishRemoval(PDEVICE_OBJECT pdo) {
  PDRIVER_OBJECT driver = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& n : nodes_)
      if (n.pdo == pdo && n.state != NodeState::Removed) driver = n.driver;
  }
  if (driver == nullptr) return;
  // The function driver detaches and deletes its device here; once this
  // returns, no request reaches the stack again.
  SendPnp(pdo, IRP_MN_REMOVE_DEVICE);
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& n : nodes_)
      if (n.pdo == pdo) n.state = NodeState::Removed;
  }
  MaybeUnload(driver);
}

// The node's recorded device power changes only if the request succeeds.
NTSTATUS PnpManager::SetDevicePower(PDEVICE_OBJECT pdo, DEVICE_POWER_STATE state) {
  CheckPassive("SetDevicePower");
  OperationHold hold(*this);
  POWER_STATE power;
  power.DeviceState = state;
  NTSTATUS status = SendPower(pdo, IRP_MN_SET_POWER, DevicePowerState, power);
  std::lock_guard<std::mutex> guard(lock_);
  for (auto& n : nodes_)
    if (n.pdo == pdo && NT_SUCCESS(status)) n.devicePower = state;
  return status;
}

// For any state other than Working, each started node is queried first. A refusal aborts the
// change unless the target is shutdown.
NTSTATUS PnpManager::SetSystemPower(SYSTEM_POWER_STATE state) {
  CheckPassive("SetSystemPower");
  OperationHold hold(*this);
  std::vector<DeviceNode> started;
  // Works on a copy, so requests are sent without holding lock_.
  for (const auto& n : nodes())
    if (n.state == NodeState::Started) started.push_back(n);
  POWER_STATE power;
  power.SystemState = state;
  if (state != PowerSystemWorking) {
    for (const auto& n : started) {
      NTSTATUS status = SendPower(n.pdo, IRP_MN_QUERY_POWER, SystemPowerState, power);
      if (!NT_SUCCESS(status) && state != PowerSystemShutdown) return status;
    }
  }
  for (const auto& n : started) {
    SendPower(n.pdo, IRP_MN_SET_POWER, SystemPowerState, power);
    // Uses the state the capabilities map for this system state, or D0/D3 if it is unspecified.
    // For a sleep state, DeviceArrived preset D3. SetDevicePower is only called when the state
    // differs.
    DEVICE_POWER_STATE device = n.capabilities.DeviceState[state];
    if (device == PowerDeviceUnspecified) device = state == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
    if (device != n.devicePower) SetDevicePower(n.pdo, device);
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& m : nodes_)
      if (m.pdo == n.pdo) m.systemPower = state;
  }
  return STATUS_SUCCESS;
}

// Each registered device gets its own IRP, sized for that device's stack. The statuses are
// ignored.
void PnpManager::SendShutdown() {
  for (PDEVICE_OBJECT device : IoManager::Of(machine_).shutdownDevices()) {
    SyncRequest request(machine_, device, IRP_MJ_SHUTDOWN, 0);
    request.Send(device);
  }
}

// Returns a copy taken under the lock.
std::vector<PnpManager::DeviceNode> PnpManager::nodes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return nodes_;
}

// Returns the first node for the PDO.
const PnpManager::DeviceNode* PnpManager::FindNode(PDEVICE_OBJECT pdo) const {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& n : nodes_)
    if (n.pdo == pdo) return &n;
  return nullptr;
}

void PnpManager::DeviceObjectFreed(PDRIVER_OBJECT driver) {
  DriverRecord* record = RecordOf(driver);
  if (record == nullptr) return;
  --record->liveDevices;
  MaybeUnload(driver);
}

// Unloads only a driver with DriverInit set, no live device objects, and at least one node, all of
// them Removed. A driver that never got a device stays loaded.
void PnpManager::MaybeUnload(PDRIVER_OBJECT driver) {
  DriverRecord* record = RecordOf(driver);
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (record == nullptr || record->unloaded || driver->DriverInit == nullptr) return;
    if (record->liveDevices > 0) return;
    for (const auto& n : nodes_)
      if (n.driver == driver && n.state != NodeState::Removed) return;
    bool hadDevices = false;
    for (const auto& n : nodes_) hadDevices |= n.driver == driver;
    if (!hadDevices) return;  // loaded, never given a device
    // unloaded is set under the lock before DriverUnload runs, so a second caller returns early.
    record->unloaded = true;
  }
  if (driver->DriverUnload) driver->DriverUnload(driver);
  if (machine_.options().leakCheck) {
    if (driver->DeviceObject != nullptr)
      VerifierFail(rule::kDeviceLeak, "driver unloaded with device objects left");
    IoManager::Of(machine_).CheckNoIrps("after the driver unloaded");
    auto timers = machine_.dispatcher().ActiveTimers();
    if (!timers.empty()) VerifierFail(rule::kTimerLeak, "after the driver unloaded: " + timers.front());
    machine_.dispatcher().ReapThreads(false);
    // The thread whose request unloaded the driver (the last close of a
    // removed unit's handle, say) is the caller's, not one the driver left;
    // nor are the threads of user-mode programs still running.
    auto threads = machine_.dispatcher().RunningThreads(KeGetCurrentThread(), /*systemOnly=*/true);
    if (!threads.empty()) VerifierFail(rule::kThreadLeak, "after the driver unloaded: " + threads.front());
  }
}

// Removes each PDO not yet Removed, using a snapshot of the nodes.
void PnpManager::Shutdown() {
  std::vector<PDEVICE_OBJECT> live;
  for (const auto& n : nodes())
    if (n.state != NodeState::Removed) live.push_back(n.pdo);
  for (PDEVICE_OBJECT pdo : live) FinishRemoval(pdo);
}

}  // namespace sim

POBJECT_TYPE* IoDriverObjectType = &sim::driverTypePointer;

// Does nothing, and PoSetPowerState below returns the state it is given.
VOID PoStartNextPowerIrp(PIRP) {}

NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) { return IoCallDriver(DeviceObject, Irp); }

POWER_STATE PoSetPowerState(PDEVICE_OBJECT, POWER_STATE_TYPE, POWER_STATE State) { return State; }

// The output handle is nulled first, so every failure leaves it null. Only the driver key is
// supported, opened or created at the device's driverKeyPath.
NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                 PHANDLE DeviceRegKey) {
  *DeviceRegKey = nullptr;
  if (DevInstKeyType != PLUGPLAY_REGKEY_DRIVER) return STATUS_INVALID_PARAMETER;
  const std::u16string& path = sim::InfoOf(DeviceObject).driverKeyPath;
  if (path.empty()) return STATUS_INVALID_DEVICE_REQUEST;
  return sim::CreateRegistryKeyPath(path, DesiredAccess, DeviceRegKey);
}
