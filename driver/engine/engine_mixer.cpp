/*
 * Keeps, for each of the 4 render and 10 capture channels, a singly linked list of client
 * endpoints and runs the data cycle through them. Render mixes every channel's endpoints into an
 * interleaved staging buffer at the engine rate, then resamplerA_ converts it to the bus rate.
 * Capture goes the other way: resamplerB_ converts bus frames into interleaved staging, and every
 * endpoint on a channel reads its column. BeginCycle and Advance visit capture lists before render
 * lists. SetupResamplers must run before the first cycle; Initialize does so at the fallback rate.
 */
#include "driver/engine/engine_mixer.h"

#include "driver/engine/filter_bank.h"

namespace {

constexpr ULONG kFallbackRate = 44100;

// Clearing Next first keeps an endpoint that was on another list from dragging its old tail along.
VOID Append(CChannelEndpoint** head, CChannelEndpoint* endpoint) {
  endpoint->Next = nullptr;
  while (*head != nullptr) head = &(*head)->Next;
  *head = endpoint;
}

// Walks link slots rather than nodes, so removing the head needs no special case; FALSE when the
// endpoint is on no list.
BOOLEAN Unlink(CChannelEndpoint** head, CChannelEndpoint* endpoint) {
  for (; *head != nullptr; head = &(*head)->Next) {
    if (*head == endpoint) {
      *head = endpoint->Next;
      endpoint->Next = nullptr;
      return TRUE;
    }
  }
  return FALSE;
}

}  // namespace

VOID CEngineMixer::Initialize() {
  for (auto& list : renderLists_) list = nullptr;
  for (auto& list : captureLists_) list = nullptr;
  RtlZeroMemory(mixBuffer_, sizeof(mixBuffer_));
  RtlZeroMemory(silence_, sizeof(silence_));
  RtlZeroMemory(clientBlock_, sizeof(clientBlock_));
  cycleStartFrame_ = 0;
  OutFrameBytes = kRenderFrameBytes;
  InFrameBytes = kCaptureFrameBytes;
  SetupResamplers(kFallbackRate, kFallbackRate);
}

VOID CEngineMixer::AppendRenderEndpoint(ULONG channel, CChannelEndpoint* endpoint) {
  // An out-of-range channel or a null endpoint is ignored silently.
  if (channel < kRenderChannels && endpoint != nullptr) Append(&renderLists_[channel], endpoint);
}

VOID CEngineMixer::AppendCaptureEndpoint(ULONG channel, CChannelEndpoint* endpoint) {
  if (channel < kCaptureChannels && endpoint != nullptr) Append(&captureLists_[channel], endpoint);
}

// Stops at the first list that held the endpoint, so an endpoint linked twice loses only one link.
BOOLEAN CEngineMixer::RemoveEndpoint(CChannelEndpoint* endpoint) {
  for (auto& list : renderLists_) {
    if (Unlink(&list, endpoint)) return TRUE;
  }
  for (auto& list : captureLists_) {
    if (Unlink(&list, endpoint)) return TRUE;
  }
  return FALSE;
}

VOID CEngineMixer::SetupResamplers(ULONG engineRate, ULONG busRate) {
  // A zero on either side sets both rates to 44100, so the resamplers never get a zero rate.
  if (engineRate == 0 || busRate == 0) engineRate = busRate = kFallbackRate;
  resamplerA_.Setup(engineRate, busRate, SelectKernel(engineRate, busRate), kRenderChannels);
  // Capture converts in the opposite direction, from the bus rate to the engine rate, over 10
  // channels.
  resamplerB_.Setup(busRate, engineRate, SelectKernel(busRate, engineRate), kCaptureChannels);
  RtlZeroMemory(renderStaging_, sizeof(renderStaging_));
  RtlZeroMemory(captureStaging_, sizeof(captureStaging_));
}

VOID CEngineMixer::ResetResamplers() {
  resamplerA_.Reset();
  resamplerB_.Reset();
  RtlZeroMemory(renderStaging_, sizeof(renderStaging_));
  RtlZeroMemory(captureStaging_, sizeof(captureStaging_));
}

VOID CEngineMixer::ForceBaselineLoops(bool baseline) {
  resamplerA_.ForceBaseline(baseline);
  resamplerB_.ForceBaseline(baseline);
}

// The first endpoint that writes overwrites the mix buffer, every later one
// adds to it; a channel nobody wrote is silence.
VOID CEngineMixer::MixRenderChannel(ULONG channel, ULONG frames) {
  CChannelEndpoint* endpoint = renderLists_[channel];
  // Skips endpoints that report writing nothing, until one overwrites mixBuffer_.
  while (endpoint != nullptr && endpoint->RenderRead(mixBuffer_, frames) == 0) {
    endpoint = endpoint->Next;
  }
  if (endpoint == nullptr) {
    RtlZeroMemory(mixBuffer_, frames * sizeof(FLOAT));
  } else {
    for (endpoint = endpoint->Next; endpoint != nullptr; endpoint = endpoint->Next) {
      endpoint->RenderMix(mixBuffer_, frames);
    }
  }
  FLOAT* slot = renderStaging_ + channel;
  // The staging buffer is interleaved, so column `channel` sits every kRenderChannels floats.
  for (ULONG i = 0; i < frames; ++i) slot[i * kRenderChannels] = mixBuffer_[i];
}

ULONG CEngineMixer::RenderBusFrameLimit() const {
  const ULONGLONG l = resamplerA_.PhaseCount();
  // The highest phase position that still stays inside the mix buffer. For example, with a phase
  // count of 4, accumulator 0, MaxStep 8 and 1024 mix frames: (1025*4-1)/8 = 512 bus frames.
  const ULONGLONG reach = (kMixBufferFrames + 1) * l - 1 - resamplerA_.Accumulator();
  const ULONGLONG limit = reach / resamplerA_.MaxStep();
  return limit > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(limit);
}

ULONG CEngineMixer::RenderCycle(ULONG busFrames, FLOAT* destination) {
  // A request longer than the mix buffer allows gets silence for the rest
  // rather than a buffer overrun; real requests are far shorter.
  ULONG frames = busFrames;
  const ULONG limit = RenderBusFrameLimit();
  if (frames > limit) frames = limit;

  // The number of engine frames the resampler needs for `frames` bus frames. It is returned so the
  // caller can advance render endpoints by it.
  const ULONG engineFrames = resamplerA_.TakeInputFrames(frames);
  for (ULONG channel = 0; channel < kRenderChannels; ++channel) {
    MixRenderChannel(channel, engineFrames);
  }
  resamplerA_.RenderFrames(renderStaging_, frames, destination);
  if (frames < busFrames) {
    // Clears only the clamped tail; the offset counts floats and the length counts bytes.
    RtlZeroMemory(destination + frames * kRenderChannels,
                  (busFrames - frames) * kRenderFrameBytes);
  }
  return engineFrames;
}

ULONG CEngineMixer::CaptureCycle(const FLOAT* source, ULONG busFrames) {
  const ULONG engineFrames =
      resamplerB_.CaptureFrames(source, busFrames, captureStaging_, kCaptureStagingFrames);
  for (ULONG channel = 0; channel < kCaptureChannels; ++channel) {
    for (CChannelEndpoint* e = captureLists_[channel]; e != nullptr; e = e->Next) {
      // The stride is in bytes, so each endpoint steps across the interleaved capture frames.
      e->CaptureWrite(captureStaging_ + channel, engineFrames, kCaptureFrameBytes);
    }
  }
  return engineFrames;
}

VOID CEngineMixer::BeginCycle(ULONG startFrame) {
  cycleStartFrame_ = startFrame;
  // Capture lists go first, so the ASIO service's capture endpoint 0 runs the cycle-state machine
  // before any render endpoint's BeginCycle.
  for (CChannelEndpoint* list : captureLists_) {
    for (CChannelEndpoint* e = list; e != nullptr; e = e->Next) e->BeginCycle();
  }
  for (CChannelEndpoint* list : renderLists_) {
    for (CChannelEndpoint* e = list; e != nullptr; e = e->Next) e->BeginCycle();
  }
}

VOID CEngineMixer::Advance(ULONG renderFrames, ULONG captureFrames) {
  // Capture endpoints advance by engine capture frames, render endpoints by the count RenderCycle
  // returned.
  for (CChannelEndpoint* list : captureLists_) {
    for (CChannelEndpoint* e = list; e != nullptr; e = e->Next) e->Advance(captureFrames);
  }
  for (CChannelEndpoint* list : renderLists_) {
    for (CChannelEndpoint* e = list; e != nullptr; e = e->Next) e->Advance(renderFrames);
  }
}
