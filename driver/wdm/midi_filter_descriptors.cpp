/*
 * Defines the static PortCls filter descriptors for the MIDI miniport: an output path, an input
 * path, or both. Each path is a host-facing streaming pin connected to a bridge pin.
 * MidiFilterDescriptor picks one by which sides the unit has. The tables have static storage, so
 * the returned pointer stays valid as long as the driver is loaded.
 */
#include "driver/wdm/midi_filter_descriptors.h"

#include <ksmedia.h>

namespace {

// Host pins allow any number of instances; bridge pins use 0 because they only describe a
// connection and are never instantiated.
constexpr ULONG kUnlimitedInstances = 0xFFFFFFFF;

// A MIDI port range with no channel or note counts and a channel mask of 0xFFFF, all sixteen
// channels.
const KSDATARANGE_MUSIC kHostRange = {
    {{sizeof(KSDATARANGE_MUSIC), 0, 0, 0, STATICGUIDOF(KSDATAFORMAT_TYPE_MUSIC),
      STATICGUIDOF(KSDATAFORMAT_SUBTYPE_MIDI), STATICGUIDOF(KSDATAFORMAT_SPECIFIER_NONE)}},
    STATICGUIDOF(KSMUSIC_TECHNOLOGY_PORT),
    0,
    0,
    0xFFFF};

const KSDATARANGE kBridgeRange = {{sizeof(KSDATARANGE), 0, 0, 0,
                                   STATICGUIDOF(KSDATAFORMAT_TYPE_MUSIC),
                                   STATICGUIDOF(KSDATAFORMAT_SUBTYPE_MIDI_BUS),
                                   STATICGUIDOF(KSDATAFORMAT_SPECIFIER_NONE)}};

// PortCls takes arrays of non-const range pointers; the casts only fit that type, and the ranges
// are never written.
const PKSDATARANGE kHostRanges[] = {
    const_cast<PKSDATARANGE>(reinterpret_cast<const KSDATARANGE*>(&kHostRange))};
const PKSDATARANGE kBridgeRanges[] = {const_cast<PKSDATARANGE>(&kBridgeRange)};

// A sink pin, the side a client connects to and streams through.
constexpr PCPIN_DESCRIPTOR HostPin(KSPIN_DATAFLOW flow) {
  return {kUnlimitedInstances,
          kUnlimitedInstances,
          0,
          nullptr,
          {0, nullptr, 0, nullptr, 1, kHostRanges, flow, KSPIN_COMMUNICATION_SINK,
           &KSCATEGORY_AUDIO, nullptr, {0}}};
}

constexpr PCPIN_DESCRIPTOR BridgePin(KSPIN_DATAFLOW flow) {
  return {0,
          0,
          0,
          nullptr,
          {0, nullptr, 0, nullptr, 1, kBridgeRanges, flow, KSPIN_COMMUNICATION_NONE,
           &KSCATEGORY_AUDIO, nullptr, {0}}};
}

// Render flows into the filter from the host; capture flows out to it.
const PCPIN_DESCRIPTOR kBothPins[] = {HostPin(KSPIN_DATAFLOW_IN), BridgePin(KSPIN_DATAFLOW_OUT),
                                      HostPin(KSPIN_DATAFLOW_OUT), BridgePin(KSPIN_DATAFLOW_IN)};
const PCPIN_DESCRIPTOR kOutputPins[] = {HostPin(KSPIN_DATAFLOW_IN),
                                        BridgePin(KSPIN_DATAFLOW_OUT)};
const PCPIN_DESCRIPTOR kInputPins[] = {HostPin(KSPIN_DATAFLOW_OUT),
                                       BridgePin(KSPIN_DATAFLOW_IN)};

// Indices are pin positions in the matching pin table. In kBothPins, render pin 0 feeds bridge pin
// 1, and bridge pin 3 feeds capture pin 2. In kInputPins, bridge pin 1 feeds host pin 0.
const PCCONNECTION_DESCRIPTOR kBothConnections[] = {{PCFILTER_NODE, 0, PCFILTER_NODE, 1},
                                                    {PCFILTER_NODE, 3, PCFILTER_NODE, 2}};
const PCCONNECTION_DESCRIPTOR kOutputConnections[] = {{PCFILTER_NODE, 0, PCFILTER_NODE, 1}};
const PCCONNECTION_DESCRIPTOR kInputConnections[] = {{PCFILTER_NODE, 1, PCFILTER_NODE, 0}};

template <ULONG Pins, ULONG Connections>
constexpr PCFILTER_DESCRIPTOR Filter(const PCPIN_DESCRIPTOR (&pins)[Pins],
                                     const PCCONNECTION_DESCRIPTOR (&connections)[Connections]) {
  // Version 0, no automation table, no nodes and no categories; only the pins and connections
  // vary.
  return {0,       nullptr, sizeof(PCPIN_DESCRIPTOR), Pins, pins, 0, 0, nullptr, Connections,
          connections, 0, nullptr};
}

const PCFILTER_DESCRIPTOR kBothFilter = Filter(kBothPins, kBothConnections);
const PCFILTER_DESCRIPTOR kOutputFilter = Filter(kOutputPins, kOutputConnections);
const PCFILTER_DESCRIPTOR kInputFilter = Filter(kInputPins, kInputConnections);

}  // namespace

const PCFILTER_DESCRIPTOR* MidiFilterDescriptor(BOOLEAN hasOutput, BOOLEAN hasInput) {
  if (hasOutput && hasInput) {
    return &kBothFilter;
  }
  if (hasOutput) {
    return &kOutputFilter;
  }
  if (hasInput) {
    return &kInputFilter;
  }
  // With neither side there is no filter; GetDescription turns this into STATUS_INVALID_PARAMETER.
  return nullptr;
}
