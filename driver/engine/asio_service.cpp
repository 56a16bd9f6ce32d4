/*
 * Serves one unit's ASIO client. It maps the client's shared block, lays out one ring per channel
 * endpoint, joins the engine's mixer and the shared group, and runs a per-cycle state machine that
 * keeps ring positions and slot stamps in step with the other members. RunCycle and
 * AdvancePositions come from capture endpoint 0 in the data cycle, under the group lock. A watcher
 * thread waits on the client's thread and, if that thread dies, tears down membership, buffers and
 * events. CAsioRequestHold takes RequestLock, which the watcher also waits for before it cleans
 * up.
 */
#include "driver/engine/asio_service.h"

#include "driver/engine/latency.h"
#include "driver/usb/usb_device.h"

namespace {

constexpr ULONG kMaxSampleBytes = 4;

// Holds the group lock for a scope (DISPATCH_LEVEL inside).
class CGroupLockHold {
 public:
  explicit CGroupLockHold(CAsioGroup* group) : group_(group) {
    // KeAcquireSpinLock raises to DISPATCH_LEVEL, so nothing inside a hold may wait or touch
    // pageable memory.
    KeAcquireSpinLock(&group_->Lock, &irql_);
  }
  ~CGroupLockHold() { KeReleaseSpinLock(&group_->Lock, irql_); }
  CGroupLockHold(const CGroupLockHold&) = delete;
  CGroupLockHold& operator=(const CGroupLockHold&) = delete;

 private:
  CAsioGroup* group_;
  KIRQL irql_;
};

// The third argument is always 0 here; the only command that needs it, AgSetMember, is called
// directly.
ULONG GroupCall(CAsioGroup* group, ULONG command, ULONG_PTR a = 0, ULONG_PTR b = 0) {
  return AsioGroupService(group, command, a, b, 0);
}

PKEVENT ReferenceEvent(HANDLE handle, KPROCESSOR_MODE mode) {
  if (handle == nullptr) return nullptr;
  PVOID object = nullptr;
  // With UserMode the handle must come from the caller's handle table and grant SYNCHRONIZE. A
  // returned event carries a reference that the caller must drop.
  if (!NT_SUCCESS(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *ExEventObjectType, mode, &object,
                                            nullptr))) {
    return nullptr;
  }
  return static_cast<PKEVENT>(object);
}

VOID DereferenceIfHeld(PVOID object) {
  if (object != nullptr) ObDereferenceObject(object);
}

HANDLE HandleFrom(ULONGLONG value) { return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(value)); }
ULONGLONG ObjectWord(PVOID object) { return reinterpret_cast<ULONG_PTR>(object); }

}  // namespace

CAsioRequestHold::CAsioRequestHold(CAsioService& service) : service_(service) {
  // RequestLock is a synchronization event that starts signalled, so it acts as a non-recursive
  // lock: the wait takes it and the destructor's KeSetEvent gives it back.
  KeWaitForSingleObject(&service_.RequestLock, Executive, KernelMode, FALSE, nullptr);
}

CAsioRequestHold::~CAsioRequestHold() { KeSetEvent(&service_.RequestLock, IO_NO_INCREMENT, FALSE); }

VOID CAsioService::Initialize(IAsioEngineLink* engine, CUsbDevice* streamConfig,
                              CAsioGroup* group, AsioMemberRecord* memberRecord,
                              ULONG deviceIndex, IAsioClientOwner* owner) {
  Engine = engine;
  StreamConfig = streamConfig;
  Group = group;
  MemberRecord = memberRecord;
  DeviceIndex = deviceIndex;
  Owner = owner;
  for (ULONG i = 0; i < kEndpoints; ++i) {
    // Each endpoint is reset to its defaults before it is wired to this service, so no ring or
    // pointer survives from earlier use of the object.
    CaptureEndpoints[i] = CAsioEndpoint();
    CaptureEndpoints[i].Owner = this;
    CaptureEndpoints[i].Capture = TRUE;
    RenderEndpoints[i] = CAsioEndpoint();
    RenderEndpoints[i].Owner = this;
  }
  // Only capture endpoint 0 drives RunCycle and AdvancePositions.
  CaptureEndpoints[0].FirstChannel = TRUE;
  for (ULONG c = 0; c < kCaptureChannels; ++c) ChannelMap.Capture[c] = &CaptureEndpoints[c];
  for (ULONG c = 0; c < kRenderChannels; ++c) ChannelMap.Render[c] = &RenderEndpoints[c];
  ChannelMap.Attached = 0;
  BlockMdl = nullptr;
  Block = nullptr;
  // The function is fixed; its context stays null until CreateBuffers maps a block.
  BlockService = {&SharedBlockService, nullptr};
  BufferFrames = RingFrames = BlockSampleBytes = 0;
  Position = NextBoundary = FramesToBoundary = 0;
  CaptureLead = RenderLead = 0;
  FramesPerMs = CAsioGroup::kInitialSampleRate / 1000;
  SlotStamp = {0, 0};
  KeInitializeSpinLock(&SlotStampLock);
  SetCycleState(AsioCycleIdle);
  FrameOffset = PositionSnapshot = BusTimeOffset = 0;
  SetMoving(FALSE);
  Gone = FALSE;
  DeviceGoneEvent = nullptr;
  StatusEvent = nullptr;
  // Both locks start free. WatcherStop is a notification event, so it stays signalled for every
  // wait until StartWatcher clears it.
  KeInitializeEvent(&RequestLock, SynchronizationEvent, TRUE);
  KeInitializeEvent(&WatcherLock, SynchronizationEvent, TRUE);
  KeInitializeEvent(&WatcherStop, NotificationEvent, FALSE);
  WatchedThread = nullptr;
  WatcherThread = nullptr;
}

// ---- Shared block and layout ----

ULONG CAsioService::ShareBlock(ULONG command, ULONG a) {
  // With no block mapped, every shared-block command answers 0 and does nothing, so cycle code may
  // still run between DisposeBuffers and the next CreateBuffers.
  return Block != nullptr ? BlockService.Function(Block, command, a) : 0;
}

ULONG CAsioService::NowMs() const { return static_cast<ULONG>(KeQueryInterruptTime() / 10000); }

ULONG CAsioService::SampleBytes() const {
  const CDriverState* settings = StreamConfig != nullptr ? StreamConfig->Settings : nullptr;
  // A nonzero AsioSampleContainer selects 4-byte samples; otherwise, and without settings, samples
  // are 2 bytes.
  return settings != nullptr && settings->Active.AsioSampleContainer != 0 ? 4 : 2;
}

ULONG CAsioService::GroupRate() {
  CGroupLockHold hold(Group);
  return GroupCall(Group, AgGetSampleRate);
}

ULONG CAsioService::BufferSizeFrames() {
  const CDriverState* settings = StreamConfig->Settings;
  // When there are no settings, the buffer level 5 is used here and in ComputeLeads and Latencies.
  return AsioBufferFrames(GroupRate(), settings != nullptr ? settings->Active.BufSize2 : 5);
}

VOID CAsioService::ComputeLeads() {
  const ULONG level = StreamConfig->Settings != nullptr ? StreamConfig->Settings->Active.BufSize2 : 5;
  ULONG lead = 0;
  ULONG offset = 0;
  // If AsioRingOffsets fails, the earlier leads stay, and the capture endpoints still receive
  // whatever CaptureLead holds.
  if (AsioRingOffsets(BufferFrames, FramesPerMs * 1000, level, &lead, &offset)) {
    CaptureLead = lead;
    RenderLead = offset;
  }
  for (ULONG c = 0; c < kCaptureChannels; ++c) CaptureEndpoints[c].PositionOffset = CaptureLead;
}

VOID CAsioService::LayOutRings(ULONG sampleBytes) {
  // Example: 512 frames of 4 bytes give 2048-byte rings. All capture rings come first, then all
  // render rings, packed behind the client's header. CreateBuffers checks that they fit in the
  // mapped length.
  const ULONG ringBytes = RingFrames * sampleBytes;
  PUCHAR ring = reinterpret_cast<PUCHAR>(Block) + ShareBlock(SbGetHeaderSize);
  for (ULONG c = 0; c < kCaptureChannels; ++c, ring += ringBytes) {
    CaptureEndpoints[c].SetRing(ring, ringBytes, sampleBytes, CaptureLead);
  }
  for (ULONG c = 0; c < kRenderChannels; ++c, ring += ringBytes) {
    RenderEndpoints[c].SetRing(ring, ringBytes, sampleBytes, 0);
  }
}

VOID CAsioService::ZeroRings() {
  for (ULONG c = 0; c < kCaptureChannels; ++c) {
    CAsioEndpoint& e = CaptureEndpoints[c];
    if (e.Begin != nullptr) RtlZeroMemory(e.Begin, static_cast<SIZE_T>(e.End - e.Begin));
  }
  for (ULONG c = 0; c < kRenderChannels; ++c) {
    CAsioEndpoint& e = RenderEndpoints[c];
    if (e.Begin != nullptr) RtlZeroMemory(e.Begin, static_cast<SIZE_T>(e.End - e.Begin));
  }
}

VOID CAsioService::ClearCurrentPointers() {
  for (CAsioEndpoint& e : CaptureEndpoints) e.ForgetCurrent();
  for (CAsioEndpoint& e : RenderEndpoints) e.ForgetCurrent();
}

VOID CAsioService::ReleaseBlock() {
  if (BlockMdl == nullptr) return;
  // Unlocking drops the system mapping with the pages.
  MmUnlockPages(BlockMdl);
  IoFreeMdl(BlockMdl);
  BlockMdl = nullptr;
}

NTSTATUS CAsioService::CreateBuffers(ULONG bufferFrames, ULONG ringFrames, PVOID userAddress,
                                     ULONG length) {
  // A removed unit maps nothing; OnEngineTeardown sets Gone.
  if (Gone) return STATUS_DEVICE_REMOVED;
  // New rings replace the old ones; no cycle may still use those.
  DisposeBuffers();
  const ULONG sampleBytes = SampleBytes();
  // The rings must lie inside the range the client handed over: the kernel
  // writes every byte of them.
  const ULONGLONG ringBytes = ULONGLONG{ringFrames} * sampleBytes;
  // The sizes are computed in 64 bits, so a huge ringFrames cannot wrap the check. For example,
  // 0x40000000 frames of 4 bytes would overflow a ULONG.
  if (bufferFrames == 0 || ringFrames < bufferFrames || userAddress == nullptr ||
      length < sizeof(AsioSharedBlock) ||
      sizeof(AsioSharedBlock) + ringBytes * kRingCount > length) {
    return STATUS_INVALID_PARAMETER;
  }

  // The whole client range, header and rings, is described and locked, so the pages stay resident
  // while the cycle writes them at DISPATCH_LEVEL.
  PMDL mdl = IoAllocateMdl(userAddress, length, FALSE, FALSE, nullptr);
  if (mdl == nullptr) return STATUS_INVALID_PARAMETER;
  BOOLEAN locked = FALSE;
  __try {
    // Probing raises an exception for an invalid or read-only user range; it is caught and
    // reported as STATUS_INVALID_PARAMETER.
    MmProbeAndLockPages(mdl, UserMode, IoWriteAccess);
    locked = TRUE;
  } __except (EXCEPTION_EXECUTE_HANDLER) {
    locked = FALSE;
  }
  if (!locked) {
    IoFreeMdl(mdl);
    return STATUS_INVALID_PARAMETER;
  }
  auto* block = static_cast<AsioSharedBlock*>(
      MmGetSystemAddressForMdlSafe(mdl, HighPagePriority | MdlMappingNoExecute));
  if (block == nullptr) {
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    return STATUS_INVALID_PARAMETER;
  }
  // The header size is the client's word, read once: the rings must still
  // fit behind it.
  const ULONG headerSize = SharedBlockService(block, SbGetHeaderSize, 0);
  if (headerSize < sizeof(AsioSharedBlock) || headerSize + ringBytes * kRingCount > length) {
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    return STATUS_INVALID_PARAMETER;
  }

  // Only now are the fields the cycle reads filled in. Any earlier failure leaves the service
  // without buffers, because DisposeBuffers has already run.
  BlockMdl = mdl;
  Block = block;
  BlockService.Context = block;
  BufferFrames = bufferFrames;
  RingFrames = ringFrames;
  BlockSampleBytes = sampleBytes;
  // For example, 48000 Hz gives 48 frames per millisecond.
  FramesPerMs = GroupRate() / 1000;
  ComputeLeads();
  LayOutRings(sampleBytes);

  const ULONG size = BufferSizeFrames();
  // The minimum, maximum and preferred sizes are all the single buffer size the settings allow,
  // with granularity 0.
  const ASIO_SIZE_REPORT report = {size, size, size, 0};
  {
    CGroupLockHold hold(Group);
    AsioGroupService(Group, AgSetSizeReport, bufferFrames, reinterpret_cast<ULONG_PTR>(&report), 0);
  }
  // The rings start as silence whatever the client's memory held.
  ZeroRings();
  return STATUS_SUCCESS;
}

VOID CAsioService::DisposeBuffers() {
  {
    CGroupLockHold hold(Group);
    GroupCall(Group, AgClearSizeReport);
  }
  // Out of the group and the mixer first: once both let go, nothing reads
  // the block and it can be unmapped.
  UnregisterMember();
  DetachEndpoints();
  BufferFrames = RingFrames = 0;
  for (CAsioEndpoint& e : CaptureEndpoints) e.ClearRing();
  for (CAsioEndpoint& e : RenderEndpoints) e.ClearRing();
  Block = nullptr;
  BlockService.Context = nullptr;
  // Block and its context are cleared before the pages are unlocked, so ShareBlock has stopped
  // touching the mapping by then.
  ReleaseBlock();
}

VOID CAsioService::DetachEndpoints() {
  if (Engine == nullptr) return;
  Engine->AcquireAttachLock();
  Engine->DetachClient(&ChannelMap);
  Engine->ReleaseAttachLock();
}

// ---- Member and group ----

VOID CAsioService::RegisterMember() {
  CGroupLockHold hold(Group);
  *MemberRecord = {&BlockService, &SlotStamp, &PositionSnapshot, &FrameOffset, &CycleState};
  // AgSetMember refuses a DeviceIndex outside the table, and the unit then stays out of the group.
  AsioGroupService(Group, AgSetMember, DeviceIndex, reinterpret_cast<ULONG_PTR>(&AsioMemberQuery),
                   reinterpret_cast<ULONG_PTR>(MemberRecord));
}

VOID CAsioService::UnregisterMember() {
  CGroupLockHold hold(Group);
  SetCycleState(AsioCycleIdle);
  SetMoving(FALSE);
  // Only this unit's own entry: the slot may be another unit's if the
  // device index was reused.
  if (DeviceIndex < kAsioGroupMembers && Group->Members[DeviceIndex].Record == MemberRecord) {
    AsioGroupService(Group, AgSetMember, DeviceIndex, 0, 0);
  }
  RtlZeroMemory(MemberRecord, sizeof(*MemberRecord));
}

BOOLEAN CAsioService::OpenMember() {
  // Opening needs a mapped block and an idle member; a member already joined or running is
  // refused.
  if (Gone || !HasBuffers() || CurrentCycleState() != AsioCycleIdle) return FALSE;
  const ULONG rate = GroupRate();
  // Positions first: once attached, the data cycle reads them.
  FramesPerMs = rate / 1000;
  ComputeLeads();
  Position = 0;
  ClearCurrentPointers();
  // Example: with CaptureLead 96 and BufferFrames 256, FramesToBoundary starts at 96 against a
  // boundary of 256, so the first slot ends after 160 frames.
  FramesToBoundary = CaptureLead;
  NextBoundary = BufferFrames;
  ShareBlock(SbClearKernelSlot);
  StampSlot(0, NowMs());
  ShareBlock(SbClearClientSlot);
  ShareBlock(SbSetKernelPosition, 0);
  // The input write offset starts CaptureLead frames in, the same lead the capture endpoints are
  // placed with.
  ShareBlock(SbAdvanceInputWrite, CaptureLead * BlockSampleBytes);
  {
    CGroupLockHold hold(Group);
    // The state changes under the group lock, so a cycle sees Joined only together with the
    // positions set above.
    SetCycleState(AsioCycleJoined);
  }
  BOOLEAN attached = TRUE;
  if (Engine != nullptr) {
    Engine->AcquireAttachLock();
    attached = Engine->AttachClient(&ChannelMap, rate);
    Engine->ReleaseAttachLock();
  }
  if (!attached) {
    CGroupLockHold hold(Group);
    // When the attach fails, the member returns to idle and was never registered, so a later
    // OpenMember can try again.
    SetCycleState(AsioCycleIdle);
    return FALSE;
  }
  // Registration comes last, so other members see this one only once it is in the mixer.
  RegisterMember();
  return TRUE;
}

VOID CAsioService::CloseMember() {
  UnregisterMember();
  DetachEndpoints();
}

BOOLEAN CAsioService::OpenGroup(HANDLE switchEvent, KPROCESSOR_MODE mode) {
  PKEVENT event = ReferenceEvent(switchEvent, mode);
  if (event == nullptr) return FALSE;
  PKEVENT previous;
  {
    CGroupLockHold hold(Group);
    // Clearing Started makes every member wait at its next cycle and start together. The published
    // pair restarts at slot 0 at the current time.
    GroupCall(Group, AgSetStarted, 0);
    previous = Group->SwitchEvent;
    GroupCall(Group, AgSetSwitchEvent, reinterpret_cast<ULONG_PTR>(event));
    GroupCall(Group, AgSetPublishedPair, 0, NowMs());
    GroupCall(Group, AgSetRunning, 1);
  }
  // The reference to the replaced switch event is dropped after the spin lock is released.
  DereferenceIfHeld(previous);
  return TRUE;
}

VOID CAsioService::CloseGroup() {
  PKEVENT previous;
  {
    CGroupLockHold hold(Group);
    GroupCall(Group, AgSetRunning, 0);
    GroupCall(Group, AgSetStarted, 0);
    previous = Group->SwitchEvent;
    GroupCall(Group, AgSetSwitchEvent, 0);
  }
  DereferenceIfHeld(previous);
}

// ---- Events and the client watcher ----

NTSTATUS CAsioService::RegisterEvents(ASIO_EVENT_RECORD* record, KPROCESSOR_MODE mode) {
  if (Gone) return STATUS_DEVICE_REMOVED;
  // All or nothing: a failed request returns no record, so the client could
  // never unregister what a partial one kept.
  PKEVENT status = nullptr;
  if (record->StatusFlag != 0) {
    status = ReferenceEvent(HandleFrom(record->StatusEvent), mode);
    if (status == nullptr) return STATUS_INVALID_PARAMETER;
    BOOLEAN taken = FALSE;
    {
      CGroupLockHold hold(Group);
      // A group holds one status event: a request with the status flag fails while another one is
      // held.
      if (GroupCall(Group, AgHasStatusEvent) == 0) {
        GroupCall(Group, AgSetStatusEvent, reinterpret_cast<ULONG_PTR>(status));
        taken = TRUE;
      }
    }
    if (!taken) {
      ObDereferenceObject(status);
      return STATUS_INVALID_PARAMETER;
    }
  }
  auto undoStatus = [&] {
    if (status != nullptr) DropStatusEvent(status);
  };
  PKEVENT deviceGone =
      DeviceGoneEvent == nullptr ? ReferenceEvent(HandleFrom(record->DeviceGoneEvent), mode) : nullptr;
  if (deviceGone == nullptr) {
    undoStatus();
    return STATUS_INVALID_PARAMETER;
  }
  // A ClientThread of zero registers no watcher.
  if (record->ClientThread != 0 && !StartWatcher(HandleFrom(record->ClientThread), mode)) {
    ObDereferenceObject(deviceGone);
    undoStatus();
    return STATUS_INVALID_PARAMETER;
  }
  if (status != nullptr) {
    StatusEvent = status;
    // The object addresses go back to the client as tokens; UnregisterEvents acts only on tokens
    // that match what this unit holds.
    record->StatusEventObject = ObjectWord(status);
  }
  DeviceGoneEvent = deviceGone;
  record->DeviceGoneObject = ObjectWord(deviceGone);
  return STATUS_SUCCESS;
}

// The group lets go of the status event if it is this one; so does the
// reference this unit took.
VOID CAsioService::DropStatusEvent(PKEVENT event) {
  {
    CGroupLockHold hold(Group);
    if (Group->StatusEvent == event) GroupCall(Group, AgSetStatusEvent, 0);
  }
  ObDereferenceObject(event);
}

VOID CAsioService::ClearGroupClient() {
  CGroupLockHold hold(Group);
  GroupCall(Group, AgClearClient);
}

VOID CAsioService::UnregisterEvents(ASIO_EVENT_RECORD* record, KPROCESSOR_MODE mode) {
  if (record->StatusFlag != 0) {
    // A record whose token does not match leaves the held status event in place.
    if (StatusEvent != nullptr && record->StatusEventObject == ObjectWord(StatusEvent)) {
      DropStatusEvent(StatusEvent);
      StatusEvent = nullptr;
    }
    // The group's client values and size report are cleared whether or not the token matched.
    ClearGroupClient();
    record->StatusEventObject = 0;
  }
  if (record->ClientThread != 0) StopWatcher(HandleFrom(record->ClientThread), mode);
  if (DeviceGoneEvent != nullptr && record->DeviceGoneObject == ObjectWord(DeviceGoneEvent)) {
    ObDereferenceObject(DeviceGoneEvent);
    DeviceGoneEvent = nullptr;
  }
  record->DeviceGoneObject = 0;
}

BOOLEAN CAsioService::StartWatcher(HANDLE clientThread, KPROCESSOR_MODE mode) {
  // WatcherLock guards WatchedThread and WatcherThread between StartWatcher, StopWatching and the
  // watcher's own exit.
  KeWaitForSingleObject(&WatcherLock, Executive, KernelMode, FALSE, nullptr);
  BOOLEAN started = TRUE;
  // One watcher per service: while a thread is watched, a further request reports success without
  // starting another watcher.
  if (WatchedThread == nullptr) {
    PVOID thread = nullptr;
    started = NT_SUCCESS(ObReferenceObjectByHandle(clientThread, THREAD_ALL_ACCESS, *PsThreadType,
                                                   mode, &thread, nullptr));
    if (started) {
      KeClearEvent(&WatcherStop);
      WatchedThread = static_cast<PETHREAD>(thread);
      // The owner reference is taken before the thread exists; Watch releases it as its last step,
      // so the service outlives the watcher.
      Owner->ReferenceOwner();
      HANDLE handle = nullptr;
      started = NT_SUCCESS(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr,
                                                nullptr, &CAsioService::WatcherRoutine, this));
      if (started) {
        PVOID watcher = nullptr;
        if (NT_SUCCESS(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType,
                                                 KernelMode, &watcher, nullptr))) {
          WatcherThread = static_cast<PETHREAD>(watcher);
        }
        ZwClose(handle);
      } else {
        ObDereferenceObject(WatchedThread);
        WatchedThread = nullptr;
        Owner->ReleaseOwner();
      }
    }
  }
  KeSetEvent(&WatcherLock, IO_NO_INCREMENT, FALSE);
  return started;
}

VOID CAsioService::StopWatcher(HANDLE clientThread, KPROCESSOR_MODE mode) {
  PVOID thread = nullptr;
  if (!NT_SUCCESS(ObReferenceObjectByHandle(clientThread, SYNCHRONIZE, *PsThreadType, mode, &thread,
                                            nullptr))) {
    return;
  }
  StopWatching(static_cast<PETHREAD>(thread));
  ObDereferenceObject(thread);
}

VOID CAsioService::StopWatching(PETHREAD clientThread) {
  KeWaitForSingleObject(&WatcherLock, Executive, KernelMode, FALSE, nullptr);
  PETHREAD watcher = nullptr;
  // A null clientThread stops whatever thread is watched; otherwise only a matching thread is
  // stopped.
  if (WatchedThread != nullptr && (clientThread == nullptr || WatchedThread == clientThread)) {
    // The waiter takes the watcher's reference; the watcher leaves it.
    watcher = WatcherThread;
    WatcherThread = nullptr;
    // WatcherStop ends either of Watch's waits.
    KeSetEvent(&WatcherStop, IO_NO_INCREMENT, FALSE);
  }
  KeSetEvent(&WatcherLock, IO_NO_INCREMENT, FALSE);
  if (watcher != nullptr) {
    // The wait happens outside WatcherLock because the watcher takes that lock on its way out.
    KeWaitForSingleObject(watcher, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(watcher);
  }
}

_Use_decl_annotations_
VOID CAsioService::WatcherRoutine(PVOID context) {
  PAGED_CODE();
  static_cast<CAsioService*>(context)->Watch();
  PsTerminateSystemThread(STATUS_SUCCESS);
}

VOID CAsioService::Watch() {
  PVOID objects[2] = {WatchedThread, &WatcherStop};
  const NTSTATUS status =
      KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
  if (status == STATUS_WAIT_0) {
    // The client died. Its cleanup waits its turn behind any request, but
    // an unregister that holds the request lock stops this watcher first.
    PVOID turn[2] = {&RequestLock, &WatcherStop};
    if (KeWaitForMultipleObjects(2, turn, WaitAny, Executive, KernelMode, FALSE, nullptr,
                                 nullptr) == STATUS_WAIT_0) {
      // CleanUpDeadClient runs holding RequestLock, like any request, and gives it back after.
      CleanUpDeadClient();
      KeSetEvent(&RequestLock, IO_NO_INCREMENT, FALSE);
    }
  }
  KeWaitForSingleObject(&WatcherLock, Executive, KernelMode, FALSE, nullptr);
  PETHREAD client = WatchedThread;
  WatchedThread = nullptr;
  PETHREAD self = WatcherThread;
  WatcherThread = nullptr;
  KeSetEvent(&WatcherLock, IO_NO_INCREMENT, FALSE);
  // The references are dropped after WatcherLock is released. self is null when StopWatching
  // already took the reference over.
  ObDereferenceObject(client);
  DereferenceIfHeld(self);
  // The last reference may free this service.
  Owner->ReleaseOwner();
}

VOID CAsioService::CleanUpDeadClient() {
  // The member leaves the mixer and the group first, then the group closes, the block is unmapped
  // and the events go back.
  CloseMember();
  CloseGroup();
  DisposeBuffers();
  if (StatusEvent != nullptr) {
    DropStatusEvent(StatusEvent);
    StatusEvent = nullptr;
  }
  ClearGroupClient();
  DereferenceIfHeld(DeviceGoneEvent);
  DeviceGoneEvent = nullptr;
}

VOID CAsioService::OnEngineTeardown() {
  CAsioRequestHold request(*this);
  // Gone is set first, so from here CreateBuffers and RegisterEvents return STATUS_DEVICE_REMOVED
  // and OpenMember fails.
  Gone = TRUE;
  CloseMember();
  DisposeBuffers();
  PKEVENT switchEvent = nullptr;
  {
    CGroupLockHold hold(Group);
    BOOLEAN anyMember = FALSE;
    // The switch event belongs to the group; it is released only when no unit still has a member
    // entry.
    for (const ASIO_MEMBER_ENTRY& entry : Group->Members) anyMember |= entry.Record != nullptr;
    if (!anyMember) {
      switchEvent = Group->SwitchEvent;
      GroupCall(Group, AgSetSwitchEvent, 0);
    }
  }
  DereferenceIfHeld(switchEvent);
  // Once told, the client needs nothing more of this unit: its events go
  // back and the watcher ends, so no thread or reference of the driver
  // outlives the unit but the client's own handles.
  if (DeviceGoneEvent != nullptr) {
    // The client is told before the reference is dropped, so the event object is still held when
    // it is set.
    KeSetEvent(DeviceGoneEvent, IO_NO_INCREMENT, FALSE);
    ObDereferenceObject(DeviceGoneEvent);
    DeviceGoneEvent = nullptr;
  }
  if (StatusEvent != nullptr) {
    DropStatusEvent(StatusEvent);
    StatusEvent = nullptr;
  }
  // A null thread stops the watcher whichever client thread it watches.
  StopWatching(nullptr);
}

// ---- Small requests ----

VOID CAsioService::SyncBusTime(ULONG flag) {
  BusTimeOffset = 0;
  // Any flag other than 1 leaves the offset at 0, so FrameOffset is then the raw cycle start
  // frame.
  if (flag != 1) return;
  ULONG frame = 0;
  const USB_BUS_INTERFACE_USBDI_V1& bus = StreamConfig->BusInterface;
  if (bus.QueryBusTime != nullptr) bus.QueryBusTime(bus.BusContext, &frame);
  // Example: bus frame 5000 read while NowMs is 3000 gives an offset of 2000, which RunCycle
  // subtracts from each cycle start frame.
  BusTimeOffset = static_cast<LONG>(frame - NowMs());
}

VOID CAsioService::GetSamplePosition(ULONG callerTimeMs, ULONG* slotIndex, ULONG* slotTimeMs) {
  ASIO_SLOT_STAMP published;
  {
    CGroupLockHold hold(Group);
    // The group lock is taken before PairLock, in the same order as in AdvancePositions. PairLock
    // uses the AtDpcLevel calls because the hold already raised the IRQL.
    KeAcquireSpinLockAtDpcLevel(&Group->PairLock);
    published = Group->Published;
    KeReleaseSpinLockFromDpcLevel(&Group->PairLock);
  }
  *slotIndex = published.SlotIndex;
  *slotTimeMs = published.TimeMs + callerTimeMs - NowMs();
}

VOID CAsioService::SetGroupRate(ULONG rate) {
  CGroupLockHold hold(Group);
  // A rate-changed event is raised only when the stored rate really changed.
  if (GroupCall(Group, AgSetSampleRate, rate) != 0) GroupCall(Group, AgRateChanged);
}

ULONG CAsioService::FetchEventFlags() {
  CGroupLockHold hold(Group);
  return GroupCall(Group, AgFetchEventFlags);
}

VOID CAsioService::SetClientInfo(const ASIO_CLIENT_INFO_RECORD* record) {
  CGroupLockHold hold(Group);
  GroupCall(Group, AgSetClientValues, reinterpret_cast<ULONG_PTR>(record));
}

VOID CAsioService::GetClientInfo(ASIO_CLIENT_INFO_RECORD* record) {
  CGroupLockHold hold(Group);
  GroupCall(Group, AgWriteClientRecord, reinterpret_cast<ULONG_PTR>(record));
}

VOID CAsioService::Latencies(ULONG* input, ULONG* output) {
  const CDriverState* settings = StreamConfig->Settings;
  AsioLatencies(settings != nullptr ? settings->LatencyTable : g_DefaultLatencyTable, GroupRate(),
                StreamConfig->BusRate, StreamConfig->EngineRate,
                settings != nullptr ? settings->Active.BufSize2 : 5, input, output);
}

// ---- The data cycle ----

VOID CAsioService::StampSlot(ULONG slot, ULONG timeMs) {
  KIRQL irql;
  // SlotStampLock keeps the slot and its time together for readers in AdvancePositions and for the
  // group's AsioQuerySlotIndex.
  KeAcquireSpinLock(&SlotStampLock, &irql);
  SlotStamp = {slot, timeMs};
  KeReleaseSpinLock(&SlotStampLock, irql);
}

VOID CAsioService::ResyncCycle() {
  CGroupLockHold hold(Group);
  // A member further along than AsioCycleJoiningRunning is set back to it, so its next cycle runs
  // JoinRunningMember.
  if (CycleState > AsioCycleJoiningRunning) SetCycleState(AsioCycleJoiningRunning);
}

VOID CAsioService::RestartPositions(ULONG position) {
  ZeroRings();
  ComputeLeads();
  ShareBlock(SbClearInputPositions);
  ShareBlock(SbClearOutputPositions);
  ShareBlock(SbClearKernelSlot);
  ShareBlock(SbClearClientSlot);
  ClearCurrentPointers();
  Position = position;
  // Every whole buffer already passed since slot 0 advances both slots. Example: BufferFrames 256,
  // CaptureLead 96 and position 300 give 396; s = 256 advances once, s = 512 stops, and
  // NextBoundary becomes 512.
  FramesToBoundary = CaptureLead + position;
  ULONG s = BufferFrames;
  while (s <= RingFrames && FramesToBoundary >= s) {
    ShareBlock(SbAdvanceKernelSlot);
    ShareBlock(SbAdvanceClientSlot);
    s += BufferFrames;
  }
  StampSlot(ShareBlock(SbGetKernelSlot), NowMs());
  const ULONG bytes = BlockSampleBytes;
  ShareBlock(SbSetKernelPosition, position);
  // Output is read at the position and written RenderLead frames past the next boundary. Input is
  // read from the start of the current buffer and written CaptureLead frames ahead.
  ShareBlock(SbSetOutputReadOffset, position * bytes);
  ShareBlock(SbSetOutputWriteOffset, (RenderLead + s) * bytes);
  ShareBlock(SbSetInputReadOffset, (s - BufferFrames) * bytes);
  ShareBlock(SbSetInputWriteOffset, (CaptureLead + position) * bytes);
  NextBoundary = s;
  // Clearing the flags ends a realignment that Realign started.
  ShareBlock(SbClearFlags);
}

VOID CAsioService::CatchUp(ULONG frames) {
  if (frames == 0 || RingFrames == 0) return;
  // Whole rings change nothing but would run the slot count off its
  // 64-slot range; only the remainder moves.
  frames %= RingFrames;
  ShareBlock(SbClearKernelSlot);
  ShareBlock(SbClearClientSlot);
  ClearCurrentPointers();
  Position = (Position + frames) % RingFrames;
  FramesToBoundary = CaptureLead + Position;
  ULONG s = BufferFrames;
  // Unlike RestartPositions, only the kernel slot advances here.
  while (s <= RingFrames && FramesToBoundary >= s) {
    ShareBlock(SbAdvanceKernelSlot);
    s += BufferFrames;
  }
  StampSlot(ShareBlock(SbGetKernelSlot), NowMs());
  if (FramesToBoundary > RingFrames) FramesToBoundary -= RingFrames;
  ShareBlock(SbSetKernelPosition, Position);
  ShareBlock(SbAdvanceOutputRead, frames * BlockSampleBytes);
  ShareBlock(SbAdvanceInputWrite, frames * BlockSampleBytes);
  NextBoundary = s;
}

VOID CAsioService::JoinRunningMember() {
  ASIO_MEMBER_ENTRY* running = nullptr;
  GroupCall(Group, AgGetRunningMember, reinterpret_cast<ULONG_PTR>(&running));
  if (running != nullptr && running->Record != MemberRecord && RingFrames != 0) {
    const LONG theirOffset = static_cast<LONG>(running->Query(running->Record, AsioQueryFrameOffset));
    const LONG theirPosition =
        static_cast<LONG>(running->Query(running->Record, AsioQueryPositionSnapshot));
    const ULONG theirSlot = running->Query(running->Record, AsioQuerySlotIndex);
    // Their snapshot is carried forward by the milliseconds between the two cycle offsets.
    // Example: their position 100, 48 frames per ms and this cycle 3 ms later give 244.
    LONGLONG p = LONGLONG{theirPosition} + LONGLONG{FramesPerMs} * (FrameOffset - theirOffset);
    p %= RingFrames;
    // C++ % keeps the sign of a negative value, so a negative result is moved into the ring's
    // range.
    if (p < 0) p += RingFrames;
    RestartPositions(static_cast<ULONG>(p));
    StampSlot(theirSlot, NowMs());
  }
  SetCycleState(AsioCycleRunning);
}

// Realignment the two flags of the block govern: the client's acknowledge
// raises the kernel's stopFlag; with both up the member restarts its rings
// at the running member's place (or at 0, to catch up with the group), and
// RestartPositions lowers both flags again.
VOID CAsioService::Realign() {
  if (ShareBlock(SbAcknowledged) == 0) return;
  if (ShareBlock(SbStopped) == 0) {
    ShareBlock(SbSetStopFlag);
    return;
  }
  SetCycleState(AsioCycleJoined);
  ASIO_MEMBER_ENTRY* running = nullptr;
  GroupCall(Group, AgGetRunningMember, reinterpret_cast<ULONG_PTR>(&running));
  // With no running member, or one that is realigning itself, the member restarts at position 0
  // and slot 0.
  if (running == nullptr || running->Query(running->Record, AsioQueryRealigning) != 0) {
    RestartPositions(0);
    StampSlot(0, NowMs());
    return;
  }
  LONGLONG p = static_cast<LONG>(running->Query(running->Record, AsioQueryPositionSnapshot));
  const LONG n = FrameOffset - static_cast<LONG>(running->Query(running->Record, AsioQueryFrameOffset));
  if (n >= 0) {
    // Frames of n milliseconds at the engine rate, the carry included.
    p = static_cast<ULONG>(p + LONGLONG{n} * StreamConfig->EngineRate / 1000) % RingFrames;
  } else {
    while (p < 0) p += RingFrames;
  }
  RestartPositions(static_cast<ULONG>(p));
  StampSlot(running->Query(running->Record, AsioQuerySlotIndex), NowMs());
  // Already at the running member's place: catching up with the group
  // again from here would count the time twice.
  SetCycleState(AsioCycleRunning);
}

VOID CAsioService::WaitForGroup() {
  if (GroupCall(Group, AgGetStarted) == 0) {
    // This member counts as ready when the group asks.
    SetCycleState(AsioCycleWaitingForGroup);
    // This member's state is already waiting, so it counts itself. The member that completes the
    // set records the base offset and starts at slot 0.
    if (GroupCall(Group, AgStartIfAllReady) != 0) {
      GroupCall(Group, AgSetBaseOffset, static_cast<ULONG>(FrameOffset));
      StampSlot(0, NowMs());
      SetCycleState(AsioCycleRunning);
    }
    return;
  }
  const LONG d = FrameOffset - static_cast<LONG>(GroupCall(Group, AgGetBaseOffset));
  // A cycle earlier than the group's base keeps waiting.
  if (d < 0) {
    SetCycleState(AsioCycleWaitingForGroup);
    return;
  }
  // A late member skips the frames of the milliseconds since the base. For example, 10 ms at 48
  // frames per ms is 480 frames, modulo the ring.
  CatchUp(static_cast<ULONG>(LONGLONG{FramesPerMs} * d % (RingFrames != 0 ? RingFrames : 1)));
  SetCycleState(AsioCycleRunning);
}

VOID CAsioService::RunCycle() {
  const ULONG frame = Engine != nullptr ? Engine->CycleStartFrame() : 0;
  CGroupLockHold hold(Group);
  // FrameOffset is the cycle start frame minus the SyncBusTime offset; members compare these
  // values against each other in milliseconds.
  FrameOffset = static_cast<LONG>(frame - static_cast<ULONG>(BusTimeOffset));
  switch (CurrentCycleState()) {
    case AsioCycleRunning:
      Realign();
      break;
    case AsioCycleJoiningRunning:
      JoinRunningMember();
      break;
    case AsioCycleJoined:
      // While the group is not running, a joined member moves no data and takes no snapshot.
      if (GroupCall(Group, AgGetRunning) == 0) {
        SetMoving(FALSE);
        return;
      }
      WaitForGroup();
      break;
    case AsioCycleWaitingForGroup:
      WaitForGroup();
      break;
    default:
      SetMoving(FALSE);
      return;
  }
  // The snapshot is what other members read through AsioQueryPositionSnapshot when they join or
  // realign.
  PositionSnapshot = static_cast<LONG>(Position);
  // Data moves only while running and while neither block flag is up, that is, not during a
  // realignment.
  SetMoving(CurrentCycleState() == AsioCycleRunning && ShareBlock(SbEitherFlag) == 0);
}

VOID CAsioService::AdvancePositions(ULONG frames) {
  if (CurrentCycleState() != AsioCycleRunning || RingFrames == 0) return;
  // While a flag is up the positions freeze, but the current pair is still offered to the group.
  if (ShareBlock(SbEitherFlag) == 0) {
    Position += frames;
    if (Position >= RingFrames) Position -= RingFrames;
    FramesToBoundary += frames;
    ShareBlock(SbSetKernelPosition, Position);
    ShareBlock(SbAdvanceOutputRead, frames * BlockSampleBytes);
    ShareBlock(SbAdvanceInputWrite, frames * BlockSampleBytes);
    if (FramesToBoundary < NextBoundary) return;
    // x counts the frames past the boundary, and each slot crossed is stamped x/perMs ms back.
    // Example: NextBoundary 256, BufferFrames 256, ring 1024, FramesToBoundary 200 plus 600 = 800
    // gives x = 544. The loop then stamps three slots at now-11, now-6 and now, leaving
    // NextBoundary 1024.
    ULONG x = FramesToBoundary - NextBoundary;
    // At exactly a ring the count starts over too; left at the ring size it
    // would count a whole ring of slots at the next boundary.
    if (FramesToBoundary >= RingFrames) FramesToBoundary -= RingFrames;
    const ULONG perMs = FramesPerMs != 0 ? FramesPerMs : 1;
    for (;;) {
      NextBoundary += BufferFrames;
      // Only a boundary beyond the ring wraps; one equal to RingFrames stays as it is.
      if (NextBoundary > RingFrames) NextBoundary -= RingFrames;
      const ULONG slot = ShareBlock(SbAdvanceKernelSlot);
      StampSlot(slot, NowMs() - x / perMs);
      if (x <= BufferFrames) break;
      x -= BufferFrames;
    }
  }
  ASIO_SLOT_STAMP offered;
  CGroupLockHold hold(Group);
  KeAcquireSpinLockAtDpcLevel(&SlotStampLock);
  offered = SlotStamp;
  KeReleaseSpinLockFromDpcLevel(&SlotStampLock);
  // The offer is made under the group lock; OfferPair reads the slots of the other running members
  // before it publishes.
  GroupCall(Group, AgOfferPair, reinterpret_cast<ULONG_PTR>(&offered));
}
