// BM_InCompletion: one whole IN completion of a streaming engine at 44.1 kHz
// clients: the gap scan, the capture cycle into ten capture endpoints, the
// render cycle from four render endpoints, both resamplers, the OUT
// request's packet split and submission, and the next IN request. Reported
// per completion and as a fraction of the request's period (T1 ms).
//
// The lower device completes every request at once; both streams are
// marked stopping, so those completions only give the slot back, and the
// benchmark runs the IN completion itself (without the IN stream's lock,
// which the request completing inside it takes).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include <usbdlib.h>

#include "driver/engine/driver_state_service.h"
#include "driver/engine/latency.h"
#include "driver/engine/stream_engine.h"
#include "platform/sim/machine.h"
#include "platform/sim/pnp.h"

namespace {

constexpr ULONG kInPacketCapacity = 7 * CEngineMixer::kCaptureFrameBytes;
constexpr ULONG kIsoBufferBytes = 81920;
constexpr ULONG kClientRate = 44100;

NTSTATUS CompleteAtOnce(PDEVICE_OBJECT, PIRP irp) {
  auto* urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
  urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

// A client channel that keeps its samples in a small float ring.
class RingEndpoint final : public CChannelEndpoint {
 public:
  VOID CaptureWrite(const FLOAT* source, ULONG frames, ULONG stride) override {
    for (ULONG i = 0; i < frames; ++i) ring_[(position_ + i) % kFrames] = source[i * stride / sizeof(FLOAT)];
  }
  ULONG RenderRead(FLOAT* destination, ULONG frames) override {
    for (ULONG i = 0; i < frames; ++i) destination[i] = ring_[(position_ + i) % kFrames];
    return 1;
  }
  VOID RenderMix(FLOAT* destination, ULONG frames) override {
    for (ULONG i = 0; i < frames; ++i) destination[i] += ring_[(position_ + i) % kFrames];
  }
  VOID BeginCycle() override {}
  VOID Advance(ULONG frames) override { position_ = (position_ + frames) % kFrames; }

 private:
  static constexpr ULONG kFrames = 4410;
  FLOAT ring_[kFrames] = {};
  ULONG position_ = 0;
};

void InCompletion(benchmark::State& state) {
  const ULONG level = static_cast<ULONG>(state.range(0));
  sim::Machine machine;
  auto settings = std::make_unique<CDriverState>();
  settings->Initialize();
  settings->Active.BufSize2 = level;

  PDRIVER_OBJECT driver = sim::PnpManager::Of(machine).CreatePlatformDriver(u"\\Driver\\BenchUsb");
  driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = CompleteAtOnce;
  PDEVICE_OBJECT lower = nullptr;
  IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &lower);

  auto usb = std::make_unique<CUsbDevice>();
  usb->Prepare(settings.get(), DriverStateService, lower);
  usb->HighSpeed = 1;
  usb->BusRate = 48000;
  usb->EngineRate = kClientRate;
  usb->AudioOutPipe.Owner = usb.get();
  usb->AudioInPipe.Owner = usb.get();

  auto engine = std::make_unique<CStreamEngine>();
  engine->StreamConfig = usb.get();
  engine->Device = usb.get();
  engine->OutStream.Initialize(engine.get(), &usb->AudioOutPipe);
  engine->InStream.Initialize(engine.get(), &usb->AudioInPipe);
  engine->Mixer.Initialize();
  engine->Mixer.SetupResamplers(kClientRate, 48000);
  auto endpoints = std::make_unique<RingEndpoint[]>(CEngineMixer::kRenderChannels + CEngineMixer::kCaptureChannels);
  for (ULONG c = 0; c < CEngineMixer::kRenderChannels; ++c) engine->Mixer.AppendRenderEndpoint(c, &endpoints[c]);
  for (ULONG c = 0; c < CEngineMixer::kCaptureChannels; ++c)
    engine->Mixer.AppendCaptureEndpoint(c, &endpoints[CEngineMixer::kRenderChannels + c]);
  AllocateIsoBuffers(&engine->OutStream.Pool, kIsoBufferBytes);
  AllocateIsoBuffers(&engine->InStream.Pool, kIsoBufferBytes);
  if (!engine->PrepareStart()) {
    state.SkipWithError("the pools could not be prepared");
    return;
  }
  engine->InStream.PacketCapacity = kInPacketCapacity;
  DriverStateService(settings.get(), DsSetStartState, 0, 6, nullptr, nullptr);
  engine->OutStream.Stopping = 1;
  engine->InStream.Stopping = 1;

  // One completed IN request: 8 x T1 packets of 6 frames of a sine.
  auto* slot = static_cast<CIsoSlot*>(AcquireSlot(&engine->InStream.Pool));
  _URB_ISOCH_TRANSFER& transfer = slot->UrbAddress()->UrbIsochronousTransfer;
  transfer.NumberOfPackets = slot->PacketCount;
  auto* samples = static_cast<FLOAT*>(slot->Buffer());
  for (ULONG k = 0; k < slot->PacketCount; ++k) {
    transfer.IsoPacket[k].Offset = k * kInPacketCapacity;
    transfer.IsoPacket[k].Length = 6 * CEngineMixer::kCaptureFrameBytes;
    FLOAT* packet = samples + k * kInPacketCapacity / sizeof(FLOAT);
    for (ULONG i = 0; i < 6 * CEngineMixer::kCaptureChannels; ++i) packet[i] = 0.5f * std::sin(0.01f * float(k * 60 + i));
  }

  ULONG frame = 0;
  for (auto _ : state) {
    transfer.StartFrame = frame;
    frame += RequestMilliseconds(level);
    engine->InCompletion(slot, FALSE);
  }
  ENGINE_STREAM_STATISTICS statistics;
  engine->ReadStatistics(&statistics);
  if (statistics.InRequests != static_cast<ULONGLONG>(state.iterations()) || statistics.MismatchedRequests != 0) {
    state.SkipWithError("a completion did not run its data cycle");
  }
  state.counters["period_us"] = RequestMilliseconds(level) * 1000.0;
  // CPU seconds per completion over the period in seconds.
  state.counters["fraction_of_period"] =
      benchmark::Counter(1e-3 * RequestMilliseconds(level),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);

  ReleaseSlot(&engine->InStream.Pool, slot);
  ReleaseIsoPool(&engine->OutStream.Pool);
  ReleaseIsoPool(&engine->InStream.Pool);
  FreeIsoBuffers(&engine->OutStream.Pool);
  FreeIsoBuffers(&engine->InStream.Pool);
  IoDeleteDevice(lower);
}

BENCHMARK(InCompletion)->Name("BM_InCompletion/44100/level")->Arg(0)->Arg(5)->Unit(benchmark::kMicrosecond);

}  // namespace
