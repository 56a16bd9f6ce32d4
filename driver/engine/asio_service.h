// The unit's ASIO kernel service: it locks and maps the shared block the
// ASIO client allocates (header plus 64-buffer rings), attaches 10 capture
// and 4 render endpoints to the engine's mixer, moves ring positions and
// the slot index every engine cycle, and joins the driver-wide CAsioGroup
// that publishes the slot index once every member unit reached it.
//
// IRQL and locks:
//  - Requests (CreateBuffers ... GetSamplePosition), the client watcher's
//    cleanup and the removal steps run at PASSIVE_LEVEL holding RequestLock
//    (an event used as a mutex; CAsioRequestHold), so they never overlap.
//    Attach and detach happen inside it under the engine's attach lock.
//  - RunCycle and AdvancePositions run in the data cycle at DISPATCH_LEVEL
//    under the engine's stream lock.
//  - Group state changes under the group lock (CAsioGroup::Lock, shared by
//    all units); SlotStampLock is taken inside it. Cycle fields (CycleState,
//    positions) are written only under the group lock or while detached.
//  - WatcherLock (an event used as a mutex, PASSIVE_LEVEL) guards the
//    watcher's thread fields.
#pragma once

#include <wdm.h>

#include "common/asio_records.h"
#include "driver/engine/asio_endpoint.h"
#include "driver/engine/asio_group.h"
#include "driver/engine/client_map.h"

class CUsbDevice;

// The client's endpoints per unit channel, as the engine links them.
typedef ENGINE_CLIENT_MAP ASIO_CHANNEL_MAP;

// What the service needs of its unit's engine.
class IAsioEngineLink {
 public:
  virtual VOID AcquireAttachLock() = 0;
  virtual VOID ReleaseAttachLock() = 0;
  // Attach lock held. Links the map's endpoints into the mixer, starting the
  // engine at `rate` when they are its first clients; FALSE (nothing
  // linked) when refused or the start failed.
  virtual BOOLEAN AttachClient(ASIO_CHANNEL_MAP* map, ULONG rate) = 0;
  // Attach lock held. When it returns no cycle touches the endpoints.
  virtual VOID DetachClient(ASIO_CHANNEL_MAP* map) = 0;
  // The bus frame the current data cycle started at (data cycle only).
  virtual ULONG CycleStartFrame() = 0;

 protected:
  ~IAsioEngineLink() = default;
};

// The device context as the client watcher sees it: the watcher keeps it
// alive while it runs.
class IAsioClientOwner {
 public:
  virtual VOID ReferenceOwner() = 0;
  // May free the owner, the service with it.
  virtual VOID ReleaseOwner() = 0;

 protected:
  ~IAsioClientOwner() = default;
};

class CAsioService {
 public:
  static constexpr ULONG kEndpoints = 32;  // per direction; 10 and 4 used
  static constexpr ULONG kCaptureChannels = 10;
  static constexpr ULONG kRenderChannels = 4;
  static constexpr ULONG kRingCount = kCaptureChannels + kRenderChannels;

  // Device start, PASSIVE_LEVEL. `memberRecord` is this unit's entry of the
  // driver's static table; `deviceIndex` its member slot.
  VOID Initialize(IAsioEngineLink* engine, CUsbDevice* streamConfig, CAsioGroup* group,
                  AsioMemberRecord* memberRecord, ULONG deviceIndex, IAsioClientOwner* owner);

  // ---- Requests (PASSIVE_LEVEL, RequestLock held) ----
  // Locks and maps the client's block and lays the rings out. A range that
  // is not the caller's, or a layout that does not fit it, fails with
  // STATUS_INVALID_PARAMETER and leaves no descriptor behind.
  NTSTATUS CreateBuffers(ULONG bufferFrames, ULONG ringFrames, PVOID userAddress, ULONG length);
  VOID DisposeBuffers();
  BOOLEAN OpenMember();
  BOOLEAN OpenGroup(HANDLE switchEvent, KPROCESSOR_MODE mode);
  VOID CloseMember();
  VOID CloseGroup();
  // Handles are looked up in `mode` (the requestor's).
  NTSTATUS RegisterEvents(ASIO_EVENT_RECORD* record, KPROCESSOR_MODE mode);
  VOID UnregisterEvents(ASIO_EVENT_RECORD* record, KPROCESSOR_MODE mode);
  VOID SyncBusTime(ULONG flag);
  // The published (slot, time), the time moved onto the caller's clock.
  VOID GetSamplePosition(ULONG callerTimeMs, ULONG* slotIndex, ULONG* slotTimeMs);
  // Group command 4; on a change the rate-changed flag and status event.
  VOID SetGroupRate(ULONG rate);
  ULONG GroupRate();
  // Reads and clears the group's event flags.
  ULONG FetchEventFlags();
  VOID SetClientInfo(const ASIO_CLIENT_INFO_RECORD* record);
  VOID GetClientInfo(ASIO_CLIENT_INFO_RECORD* record);
  // 4 with 32-bit samples in the active settings, else 2.
  ULONG SampleBytes() const;
  ULONG BufferSizeFrames();
  VOID Latencies(ULONG* input, ULONG* output);
  // The client's thread ended without closing: member and group close,
  // buffers, status event, client values and device-gone event go.
  VOID CleanUpDeadClient();
  // Device removal, after the engine worker ended; takes RequestLock. The
  // unit leaves the group, the client is disposed and told the device is
  // gone, and the client's events and watcher are let go. Later requests
  // that need the unit fail.
  VOID OnEngineTeardown();
  BOOLEAN IsGone() const { return Gone; }
  // An ASIO client streams through the unit. Any thread, no lock.
  BOOLEAN IsActive() const {
    return InterlockedCompareExchange(const_cast<LONG*>(&CycleState), 0, 0) != AsioCycleIdle;
  }

  // ---- Engine side (DISPATCH_LEVEL, data cycle) ----
  // A bus request failed: realign to the group at the next cycle.
  VOID ResyncCycle();
  // Capture endpoint 0's BeginCycle: the cycle-state machine.
  VOID RunCycle();
  // Capture endpoint 0's Advance: positions, slot index, publication.
  VOID AdvancePositions(ULONG frames);
  // Endpoints move data only while this holds (set in RunCycle).
  BOOLEAN DataMoves() const { return InterlockedCompareExchange(const_cast<LONG*>(&Moving), 0, 0) != 0; }
  // The cycle state as another thread sees it (written interlocked).
  LONG CurrentCycleState() const { return InterlockedCompareExchange(const_cast<LONG*>(&CycleState), 0, 0); }
  ULONG RingPosition() const { return Position; }

  // ---- State (see the lock notes above) ----
  CAsioEndpoint CaptureEndpoints[kEndpoints];
  CAsioEndpoint RenderEndpoints[kEndpoints];
  ASIO_CHANNEL_MAP ChannelMap;
  IAsioEngineLink* Engine;
  CUsbDevice* StreamConfig;
  CAsioGroup* Group;
  AsioMemberRecord* MemberRecord;
  ULONG DeviceIndex;
  IAsioClientOwner* Owner;

  PMDL BlockMdl;
  AsioSharedBlock* Block;  // system address of the client's block
  SHARED_BLOCK_SERVICE_PAIR BlockService;
  ULONG BufferFrames;
  ULONG RingFrames;
  ULONG BlockSampleBytes;  // fixed when the rings are laid out
  ULONG Position;          // ring position in frames
  ULONG NextBoundary;      // frames
  ULONG FramesToBoundary;  // frames
  ULONG CaptureLead;
  ULONG RenderLead;
  ULONG FramesPerMs;
  ASIO_SLOT_STAMP SlotStamp;
  KSPIN_LOCK SlotStampLock;
  // Written under the group lock, always through SetCycleState, so
  // IsActive may read it without the lock.
  LONG CycleState;
  LONG FrameOffset;
  LONG PositionSnapshot;
  LONG BusTimeOffset;
  // Written by the data cycle and by member close (under the group lock),
  // read by the endpoints without it: always interlocked.
  LONG Moving;
  BOOLEAN Gone;

  PKEVENT DeviceGoneEvent;
  PKEVENT StatusEvent;  // the group's, when this unit registered it

  KEVENT RequestLock;

  // The client watcher.
  KEVENT WatcherLock;
  KEVENT WatcherStop;
  PETHREAD WatchedThread;  // the client's thread, referenced
  PETHREAD WatcherThread;  // the watcher, referenced while someone may wait

 private:
  BOOLEAN HasBuffers() const { return Block != nullptr; }
  ULONG ShareBlock(ULONG command, ULONG a = 0);
  VOID ReleaseBlock();
  VOID LayOutRings(ULONG sampleBytes);
  VOID ZeroRings();
  VOID ComputeLeads();
  VOID ClearCurrentPointers();
  VOID StampSlot(ULONG slot, ULONG timeMs);
  VOID SetCycleState(LONG state) { InterlockedExchange(&CycleState, state); }
  VOID SetMoving(BOOLEAN moving) { InterlockedExchange(&Moving, moving ? 1 : 0); }
  ULONG NowMs() const;
  VOID RestartPositions(ULONG position);
  VOID CatchUp(ULONG frames);
  VOID JoinRunningMember();
  VOID Realign();
  VOID WaitForGroup();
  VOID RegisterMember();
  VOID UnregisterMember();
  VOID DetachEndpoints();
  VOID DropStatusEvent(PKEVENT event);
  VOID ClearGroupClient();
  BOOLEAN StartWatcher(HANDLE clientThread, KPROCESSOR_MODE mode);
  VOID StopWatcher(HANDLE clientThread, KPROCESSOR_MODE mode);
  // Ends the watcher that follows `clientThread` (any, when null) and waits
  // for it.
  VOID StopWatching(PETHREAD clientThread);
  static KSTART_ROUTINE WatcherRoutine;
  VOID Watch();
};

// Holds a service's RequestLock for a scope.
class CAsioRequestHold {
 public:
  explicit CAsioRequestHold(CAsioService& service);
  ~CAsioRequestHold();
  CAsioRequestHold(const CAsioRequestHold&) = delete;
  CAsioRequestHold& operator=(const CAsioRequestHold&) = delete;

 private:
  CAsioService& service_;
};
