/*
 * Builds each wave miniport's port-class filter descriptor from one of three static shapes:
 * render, capture or duplex. A shape names the template pins, nodes and connections, and says
 * which pins get a data range or a bridge name. The build copies the pins into one pool block,
 * adds a single-rate audio range per streaming pin, names the bridge pins by ordinal, and points
 * the header at the copies and the shared nodes and connections.
 */
#include "driver/wdm/wave_filter_descriptors.h"

#include <ksmedia.h>

#include "driver/wdm/wave_subdevice_table.h"

namespace {

// Names bound to the bridge pins, by the row's ordinal within its kind.
const GUID kRenderPinNames[] = {
    {0x6D0E8B13, 0x54A9, 0x4C71, {0x9E, 0x2F, 0x0B, 0x7A, 0x3C, 0x5D, 0x8E, 0x16}},
    {0xA47C2E95, 0x0D3B, 0x4F68, {0x8B, 0x14, 0xC6, 0xE9, 0xF2, 0xA0, 0x7D, 0x35}},
};
const GUID kCapturePinNames[] = {
    {0x2C9F5A07, 0xE6B1, 0x4D83, {0xA0, 0xF4, 0x5E, 0x1D, 0x8B, 0x3C, 0x69, 0xA2}},
    {0xD1B84F36, 0x2A5C, 0x4E97, {0xB3, 0xD0, 0x8F, 0x6A, 0x1C, 0x4E, 0x2B, 0x59}},
    {0x9E3A6C12, 0xF07D, 0x4B58, {0x8C, 0x21, 0xA4, 0xD9, 0xE6, 0xF3, 0x07, 0x5B}},
    {0x4A8D1E7C, 0x63F2, 0x4C09, {0x9D, 0x5B, 0xE2, 0xC7, 0xA0, 0xB8, 0xF3, 0x14}},
    {0xC5E0B7A3, 0x1D94, 0x4F2C, {0x8A, 0x6E, 0x39, 0xB0, 0xD4, 0xF1, 0xE7, 0xC8}},
};

// The bridge pins carry analog audio with no specifier, and every bridge pin shares this one
// range.
const KSDATARANGE kBridgeRange = {{sizeof(KSDATARANGE), 0, 0, 0,
                                   STATICGUIDOF(KSDATAFORMAT_TYPE_AUDIO),
                                   STATICGUIDOF(KSDATAFORMAT_SUBTYPE_ANALOG),
                                   STATICGUIDOF(KSDATAFORMAT_SPECIFIER_NONE)}};
const PKSDATARANGE kBridgeRanges[] = {const_cast<PKSDATARANGE>(&kBridgeRange)};

// The dynamic range is filled in per block; the template leaves it out.
constexpr PCPIN_DESCRIPTOR HostPin(KSPIN_DATAFLOW flow, const GUID* name) {
  // Allows at most one instance, both globally and per filter. These are sink pins in the audio
  // category, named by `name`.
  return {1, 1, 0, nullptr,
          {0, nullptr, 0, nullptr, 0, nullptr, flow, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO,
           name, {0}}};
}

constexpr PCPIN_DESCRIPTOR BridgePin(KSPIN_DATAFLOW flow) {
  // Bridge pins allow no instances, communicate with nothing and are line connectors.
  return {0, 0, 0, nullptr,
          {0, nullptr, 0, nullptr, 1, kBridgeRanges, flow, KSPIN_COMMUNICATION_NONE,
           &KSNODETYPE_LINE_CONNECTOR, nullptr, {0}}};
}

// This pin order must match the shape's indices below and the pin constants in the header: bridge
// at 0, host at 1.
const PCPIN_DESCRIPTOR kRenderPins[] = {BridgePin(KSPIN_DATAFLOW_OUT),
                                        HostPin(KSPIN_DATAFLOW_IN, nullptr)};
// Capture reverses the order: the host pin, named with the audio category, is at 0 and the bridge
// at 1.
const PCPIN_DESCRIPTOR kCapturePins[] = {HostPin(KSPIN_DATAFLOW_OUT, &KSCATEGORY_AUDIO),
                                         BridgePin(KSPIN_DATAFLOW_IN)};
// The render pair sits at 0 and 1, then the capture host at 2 (kDuplexCaptureHostPin) and the
// capture bridge at 3.
const PCPIN_DESCRIPTOR kDuplexPins[] = {
    BridgePin(KSPIN_DATAFLOW_OUT), HostPin(KSPIN_DATAFLOW_IN, nullptr),
    HostPin(KSPIN_DATAFLOW_OUT, &KSCATEGORY_AUDIO), BridgePin(KSPIN_DATAFLOW_IN)};

const PCNODE_DESCRIPTOR kDacNode = {0, nullptr, &KSNODETYPE_DAC, nullptr};
const PCNODE_DESCRIPTOR kAdcNode = {0, nullptr, &KSNODETYPE_ADC, nullptr};
const PCNODE_DESCRIPTOR kRenderNodes[] = {kDacNode};
const PCNODE_DESCRIPTOR kCaptureNodes[] = {kAdcNode};
const PCNODE_DESCRIPTOR kDuplexNodes[] = {kDacNode, kAdcNode};

// The streaming pin feeds the converter node's input (node pin 1); its
// output (node pin 0) feeds the bridge.
const PCCONNECTION_DESCRIPTOR kRenderConnections[] = {{PCFILTER_NODE, 1, 0, 1},
                                                      {0, 0, PCFILTER_NODE, 0}};
// Capture flows the other way: bridge pin 1 feeds the ADC's input, and the ADC's output feeds host
// pin 0.
const PCCONNECTION_DESCRIPTOR kCaptureConnections[] = {{PCFILTER_NODE, 1, 0, 1},
                                                       {0, 0, PCFILTER_NODE, 0}};
// Duplex adds the capture path through node 1, the ADC, with bridge pin 3 going in and host pin 2
// coming out.
const PCCONNECTION_DESCRIPTOR kDuplexConnections[] = {{PCFILTER_NODE, 1, 0, 1},
                                                      {0, 0, PCFILTER_NODE, 0},
                                                      {PCFILTER_NODE, 3, 1, 1},
                                                      {1, 0, PCFILTER_NODE, 2}};

// Holds the constant parts of a filter kind; the indices say which copied pins the build patches.
struct FILTER_SHAPE {
  const PCPIN_DESCRIPTOR* Pins;
  ULONG PinCount;
  const PCNODE_DESCRIPTOR* Nodes;
  ULONG NodeCount;
  const PCCONNECTION_DESCRIPTOR* Connections;
  ULONG ConnectionCount;
  // Pins given a dynamic range (render channels first), or -1.
  LONG RenderHostPin;
  LONG CaptureHostPin;
  LONG RenderBridgePin;
  LONG CaptureBridgePin;
};

// Gives the array length at compile time, so each shape's counts follow its tables.
template <class T, ULONG N>
constexpr ULONG Count(const T (&)[N]) {
  return N;
}

const FILTER_SHAPE kRenderShape = {kRenderPins, Count(kRenderPins), kRenderNodes,
                                   Count(kRenderNodes), kRenderConnections,
                                   Count(kRenderConnections), 1, -1, 0, -1};
const FILTER_SHAPE kCaptureShape = {kCapturePins, Count(kCapturePins), kCaptureNodes,
                                    Count(kCaptureNodes), kCaptureConnections,
                                    Count(kCaptureConnections), -1, 0, -1, 1};
// In duplex, ranges go on host pins 1 and 2, and names on bridge pins 0 and 3.
const FILTER_SHAPE kDuplexShape = {kDuplexPins, Count(kDuplexPins), kDuplexNodes,
                                   Count(kDuplexNodes), kDuplexConnections,
                                   Count(kDuplexConnections), 1, 2, 0, 3};

// Kinds other than these three have no filter, and the build then does nothing.
const FILTER_SHAPE* ShapeOf(LONG kind) {
  switch (kind) {
    case WaveKindRender: return &kRenderShape;
    case WaveKindCapture: return &kCaptureShape;
    case WaveKindDuplex: return &kDuplexShape;
    default: return nullptr;
  }
}

// Fields left unset here, such as Flags and SampleSize, stay zero because ExAllocatePool2 returns
// zeroed memory. Minimum and maximum frequency both equal the rate, so the pin offers exactly one
// rate.
VOID FillDynamicRange(KSDATARANGE_AUDIO* range, ULONG channels, ULONG rate) {
  range->DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
  range->DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  range->DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  range->DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  range->MaximumChannels = channels;
  range->MinimumBitsPerSample = 16;
  range->MaximumBitsPerSample = 32;
  range->MinimumSampleFrequency = rate;
  range->MaximumSampleFrequency = rate;
}

// An ordinal past the table leaves the bridge pin unnamed: render has names for ordinals 0 and 1,
// capture for 0 to 4.
const GUID* PinName(const GUID* names, ULONG count, ULONG ordinal) {
  return ordinal < count ? &names[ordinal] : nullptr;
}

}  // namespace

BOOLEAN BuildWaveFilterDescriptor(WAVE_FILTER_BLOCK* block, ULONG rate,
                                  const PCAUTOMATION_TABLE* automation) {
  const FILTER_SHAPE* shape = ShapeOf(block->Kind);
  if (shape == nullptr) return TRUE;
  // One range per streaming pin: 2 for duplex, 1 otherwise.
  const ULONG ranges = (shape->RenderHostPin >= 0 ? 1 : 0) + (shape->CaptureHostPin >= 0 ? 1 : 0);
  // Filter, pins, ranges, then the pointers to the ranges.
  const ULONG size = sizeof(PCFILTER_DESCRIPTOR) + sizeof(PCPIN_DESCRIPTOR) * shape->PinCount +
                     (sizeof(KSDATARANGE_AUDIO) + sizeof(PKSDATARANGE)) * ranges;
  // A rebuild, for example at a new rate, first drops the previous block, so a failed allocation
  // leaves the block empty rather than stale.
  FreeWaveFilterDescriptor(block);
  auto* memory = static_cast<PUCHAR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, size, kWaveFilterPoolTag));
  if (memory == nullptr) return FALSE;
  block->Block = memory;
  block->Size = size;
  block->PinCount = shape->PinCount;
  block->RangeCount = ranges;

  auto* filter = reinterpret_cast<PCFILTER_DESCRIPTOR*>(memory);
  auto* pins = reinterpret_cast<PCPIN_DESCRIPTOR*>(memory + sizeof(PCFILTER_DESCRIPTOR));
  auto* rangeArray = reinterpret_cast<KSDATARANGE_AUDIO*>(pins + shape->PinCount);
  auto* pointers = reinterpret_cast<PKSDATARANGE*>(rangeArray + ranges);
  // The pins are copied so that the per-block ranges and names leave the shared const templates
  // untouched.
  for (ULONG i = 0; i < shape->PinCount; ++i) pins[i] = shape->Pins[i];

  // Render's range is taken first, then capture's; in duplex the render host pin gets entry 0 and
  // the capture host pin entry 1.
  ULONG next = 0;
  const LONG hostPins[2] = {shape->RenderHostPin, shape->CaptureHostPin};
  const ULONG channels[2] = {block->RenderChannels, block->CaptureChannels};
  for (ULONG d = 0; d < 2; ++d) {
    if (hostPins[d] < 0) continue;
    FillDynamicRange(&rangeArray[next], channels[d], rate);
    pointers[next] = &rangeArray[next].DataRange;
    KSPIN_DESCRIPTOR& pin = pins[hostPins[d]].KsPinDescriptor;
    pin.DataRangesCount = 1;
    // Each host pin points at its own one-entry slice of the pointer array.
    pin.DataRanges = &pointers[next];
    ++next;
  }
  // Bridge names depend on the ordinal, the row's place within its kind; the subdevice index plays
  // no part.
  if (shape->RenderBridgePin >= 0) {
    pins[shape->RenderBridgePin].KsPinDescriptor.Name =
        PinName(kRenderPinNames, Count(kRenderPinNames), block->Ordinal);
  }
  if (shape->CaptureBridgePin >= 0) {
    pins[shape->CaptureBridgePin].KsPinDescriptor.Name =
        PinName(kCapturePinNames, Count(kCapturePinNames), block->Ordinal);
  }

  filter->Version = 0;
  filter->AutomationTable = automation;
  filter->PinSize = sizeof(PCPIN_DESCRIPTOR);
  filter->PinCount = shape->PinCount;
  filter->Pins = pins;
  filter->NodeSize = sizeof(PCNODE_DESCRIPTOR);
  filter->NodeCount = shape->NodeCount;
  // Nodes and connections are not copied; the header points at the static tables.
  filter->Nodes = shape->Nodes;
  filter->ConnectionCount = shape->ConnectionCount;
  filter->Connections = shape->Connections;
  filter->CategoryCount = 0;
  filter->Categories = nullptr;
  return TRUE;
}

// Leaves the block empty. Calling it again only zeros the counts.
VOID FreeWaveFilterDescriptor(WAVE_FILTER_BLOCK* block) {
  if (block->Block != nullptr) {
    ExFreePoolWithTag(block->Block, kWaveFilterPoolTag);
    block->Block = nullptr;
  }
  block->Size = 0;
  block->PinCount = 0;
  block->RangeCount = 0;
}

// Null until a build succeeds, and again after a free.
PPCFILTER_DESCRIPTOR WaveFilterDescriptor(const WAVE_FILTER_BLOCK* block) {
  return reinterpret_cast<PPCFILTER_DESCRIPTOR>(block->Block);
}
