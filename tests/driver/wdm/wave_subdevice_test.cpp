// The seven wave subdevices as Windows sees them on a rig with one
// high-speed unit: their names at the registered rate, re-registration
// under new names when the settings program changes the rate, the filters'
// pins, ranges, nodes and connections, the pins' intersection and the
// proposed-format property.
#include <cstring>

#include <ksmedia.h>

#include "tests/driver/wdm/wave_fixture.h"

namespace wavetest {
namespace {


using WaveSubdevices = WaveTest;

// Sets initialRate_ in the constructor, so the zero is already in place when gtest later runs the
// inherited setup; the test below reads zero as no stored rate.
class WaveSubdevicesAtStart : public WaveTest {
 protected:
  WaveSubdevicesAtStart() { initialRate_ = 0; }
};

// With nothing stored the unit starts at its lowest rate, 32 kHz, which
// has no name slot of its own: named as for 44.1 kHz, ranges at 32 kHz.
TEST_F(WaveSubdevicesAtStart, ARateOutsideTheNamedOnesIsNamedAs44100WithItsOwnRanges) {
  EXPECT_EQ(Sorted(WaveNames()), Sorted(NamesAtSlot(1)));
  EXPECT_EQ(waveSet().RegisteredCount, 7u);
  const auto pin = Filter("WaveIn1-3-1")->pin(0);  // a copy: the range points into it
  const KSDATARANGE_AUDIO* range = pin.dataRanges.at(0).audio();
  ASSERT_NE(range, nullptr);
  EXPECT_EQ(range->MinimumSampleFrequency, 32000u);
  EXPECT_EQ(range->MaximumSampleFrequency, 32000u);
}

// With the plain WaveTest setup, the names are those of slot 1, the slot the 44.1 kHz rate uses.
TEST_F(WaveSubdevices, RegisteredAt44100UnderItsNames) {
  EXPECT_EQ(Sorted(WaveNames()), Sorted(NamesAtSlot(1)));
}

TEST_F(WaveSubdevices, ARateChangeRegistersThemAgainUnderTheNewRatesNames) {
  // Each rate is paired with the slot figure its names end in; the last case returns to 44100, so
  // going back to the starting rate must also re-register.
  struct Case {
    ULONG rate;
    int slot;  // the last figure of every name
  } cases[] = {{48000, 2}, {96000, 4}, {44100, 1}};
  for (const Case& c : cases) {
    // A failed rate change stops the test, since every later name and range check depends on it.
    ASSERT_TRUE(SetDriverRate(c.rate)) << c.rate;
    EXPECT_EQ(Sorted(WaveNames()), Sorted(NamesAtSlot(c.slot))) << c.rate;
    // The filter name is the prefix plus the slot, so 96000 looks up "WaveOut1-2-4" and
    // "WaveIn1-5-4".
    for (const char* name : {"WaveOut1-2-", "WaveIn1-5-"}) {
      sim::KsFilter* filter = Filter(name + std::to_string(c.slot));
      for (const sim::KsPinInfo& pin : filter->pins()) {
        // Only the streaming (sink) pin carries the sample rate; the bridge pin has an analog
        // range and is skipped.
        if (pin.communication != KSPIN_COMMUNICATION_SINK) continue;
        const KSDATARANGE_AUDIO* range = pin.dataRanges.at(0).audio();
        ASSERT_NE(range, nullptr);
        EXPECT_EQ(range->MinimumSampleFrequency, c.rate) << name;
        EXPECT_EQ(range->MaximumSampleFrequency, c.rate) << name;
      }
    }
    // Runs at the end of each case, before the next rate change and its new names.
    CloseAll();
  }
}

TEST_F(WaveSubdevices, RenderAndCaptureFiltersHaveTheirPinsNodesAndConnections) {
  // hostPin is the index of the streaming pin: 1 with data flowing in for render, 0 with data
  // flowing out for capture. bridgeName is the name GUID each filter gives its line-connector pin.
  struct Expected {
    const char* name;
    KSPIN_DATAFLOW hostFlow;
    ULONG hostPin;
    const GUID* node;
    GUID bridgeName;
  } cases[] = {
      {"WaveOut1-1-1", KSPIN_DATAFLOW_IN, 1, &KSNODETYPE_DAC,
       {0x6D0E8B13, 0x54A9, 0x4C71, {0x9E, 0x2F, 0x0B, 0x7A, 0x3C, 0x5D, 0x8E, 0x16}}},
      {"WaveOut1-2-1", KSPIN_DATAFLOW_IN, 1, &KSNODETYPE_DAC,
       {0xA47C2E95, 0x0D3B, 0x4F68, {0x8B, 0x14, 0xC6, 0xE9, 0xF2, 0xA0, 0x7D, 0x35}}},
      {"WaveIn1-1-1", KSPIN_DATAFLOW_OUT, 0, &KSNODETYPE_ADC,
       {0x2C9F5A07, 0xE6B1, 0x4D83, {0xA0, 0xF4, 0x5E, 0x1D, 0x8B, 0x3C, 0x69, 0xA2}}},
      {"WaveIn1-5-1", KSPIN_DATAFLOW_OUT, 0, &KSNODETYPE_ADC,
       {0xC5E0B7A3, 0x1D94, 0x4F2C, {0x8A, 0x6E, 0x39, 0xB0, 0xD4, 0xF1, 0xE7, 0xC8}}},
  };
  for (const Expected& c : cases) {
    SCOPED_TRACE(c.name);
    sim::KsFilter* filter = Filter(c.name);
    ASSERT_EQ(filter->pinCount(), 2u);
    // With two pins, the bridge is the other index: hostPin 1 gives 0, and hostPin 0 gives 1.
    const ULONG bridgePin = 1 - c.hostPin;
    sim::KsPinInfo host = filter->pin(c.hostPin);
    EXPECT_EQ(host.dataFlow, c.hostFlow);
    EXPECT_EQ(host.communication, KSPIN_COMMUNICATION_SINK);
    // The streaming pin allows one instance system-wide and one per filter.
    EXPECT_EQ(host.maxGlobalInstances, 1u);
    EXPECT_EQ(host.maxFilterInstances, 1u);
    ASSERT_TRUE(host.category);
    EXPECT_TRUE(IsEqualGUID(*host.category, KSCATEGORY_AUDIO));
    ASSERT_EQ(host.dataRanges.size(), 1u);
    const KSDATARANGE_AUDIO* range = host.dataRanges[0].audio();
    ASSERT_NE(range, nullptr);
    EXPECT_EQ(range->DataRange.FormatSize, sizeof(KSDATARANGE_AUDIO));
    EXPECT_TRUE(IsEqualGUID(range->DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_PCM));
    EXPECT_EQ(range->MaximumChannels, 2u);
    EXPECT_EQ(range->MinimumBitsPerSample, 16u);
    EXPECT_EQ(range->MaximumBitsPerSample, 32u);
    // 44100 is the rate this fixture registers, so the minimum equals it.
    EXPECT_EQ(range->MinimumSampleFrequency, 44100u);

    sim::KsPinInfo bridge = filter->pin(bridgePin);
    // The bridge always flows the opposite way to the streaming pin.
    EXPECT_EQ(bridge.dataFlow, c.hostFlow == KSPIN_DATAFLOW_IN ? KSPIN_DATAFLOW_OUT
                                                                : KSPIN_DATAFLOW_IN);
    EXPECT_EQ(bridge.communication, KSPIN_COMMUNICATION_NONE);
    // Zero instances: the bridge pin can never be opened; it only describes the connection.
    EXPECT_EQ(bridge.maxGlobalInstances, 0u);
    ASSERT_TRUE(bridge.category);
    EXPECT_TRUE(IsEqualGUID(*bridge.category, KSNODETYPE_LINE_CONNECTOR));
    ASSERT_TRUE(bridge.name);
    EXPECT_TRUE(IsEqualGUID(*bridge.name, c.bridgeName));
    ASSERT_EQ(bridge.dataRanges.size(), 1u);
    EXPECT_TRUE(IsEqualGUID(bridge.dataRanges[0].range().SubFormat, KSDATAFORMAT_SUBTYPE_ANALOG));

    std::vector<sim::KsNodeInfo> nodes = filter->nodes();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_TRUE(IsEqualGUID(nodes[0].type, *c.node));
    std::vector<PCCONNECTION_DESCRIPTOR> connections = filter->connections();
    // Render and capture are checked against the same layout, so for capture data enters through
    // pin 1, the bridge, and leaves through pin 0, the streaming pin.
    ASSERT_EQ(connections.size(), 2u);
    // Streaming pin 1 into the node, the node out to pin 0.
    EXPECT_EQ(connections[0].FromNode, PCFILTER_NODE);
    EXPECT_EQ(connections[0].FromNodePin, 1u);
    EXPECT_EQ(connections[0].ToNode, 0u);
    EXPECT_EQ(connections[1].FromNode, 0u);
    EXPECT_EQ(connections[1].ToNode, PCFILTER_NODE);
    EXPECT_EQ(connections[1].ToNodePin, 0u);
    // The filter lists no categories of its own; the categories checked above belong to the pins.
    EXPECT_EQ(filter->categoryCount(), 0u);
  }
}

// The client asks for 8 channels and 8 to 20 bits at 44100. The result is capped to 2 channels in
// 32-bit containers, with the client's 20 bits as the valid bits.
TEST_F(WaveSubdevices, IntersectionGivesAStereoExtensibleFormatAtTheRate) {
  sim::KsFilter* filter = Filter("WaveOut1-1-1");
  // Arguments as used here: channels, minimum bits, maximum bits, minimum rate, maximum rate.
  KSDATARANGE_AUDIO client = sim::KsAudioRange(8, 8, 20, 44100, 44100);
  std::vector<uint8_t> bytes;
  ASSERT_EQ(filter->Intersect(1, &client, &bytes), STATUS_SUCCESS);
  ASSERT_EQ(bytes.size(), sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE));
  auto* format = reinterpret_cast<const KSDATAFORMAT_WAVEFORMATEXTENSIBLE*>(bytes.data());
  const WAVEFORMATEXTENSIBLE& ext = format->WaveFormatExt;
  // 104 is the 64-byte KSDATAFORMAT header plus the 40-byte WAVEFORMATEXTENSIBLE.
  EXPECT_EQ(format->DataFormat.FormatSize, 104u);
  EXPECT_EQ(ext.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
  EXPECT_EQ(ext.Format.nChannels, 2);
  EXPECT_EQ(ext.Format.nSamplesPerSec, 44100u);
  EXPECT_EQ(ext.Format.wBitsPerSample, 32);
  // 2 channels times 4-byte containers gives 8 bytes per frame, and 8 times 44100 gives 352800
  // bytes per second; SampleSize repeats the 8.
  EXPECT_EQ(ext.Format.nBlockAlign, 8);
  EXPECT_EQ(ext.Format.nAvgBytesPerSec, 8u * 44100);
  EXPECT_EQ(ext.Samples.wValidBitsPerSample, 20);  // the client's maximum, under 24
  // A mask of 3 is front left plus front right.
  EXPECT_EQ(ext.dwChannelMask, 3u);
  EXPECT_EQ(format->DataFormat.SampleSize, 8u);

  // A client allowing 16 to 32 bits gets 24 valid bits, the pin's ceiling.
  KSDATARANGE_AUDIO wide = sim::KsAudioRange(2, 16, 32, 44100, 44100);
  ASSERT_EQ(filter->Intersect(1, &wide, &bytes), STATUS_SUCCESS);
  EXPECT_EQ(reinterpret_cast<const KSDATAFORMAT_WAVEFORMATEXTENSIBLE*>(bytes.data())
                ->WaveFormatExt.Samples.wValidBitsPerSample,
            24);  // capped
  // A range from 44100 to 48000 is refused, even though it includes the pin's only rate.
  KSDATARANGE_AUDIO otherRate = sim::KsAudioRange(2, 16, 32, 44100, 48000);
  EXPECT_EQ(filter->Intersect(1, &otherRate, &bytes), STATUS_NO_MATCH);
  ULONG size = 0;
  // A buffer of 103 bytes, one short of the 104-byte result, is reported as too small.
  EXPECT_EQ(filter->IntersectRaw(1, &client, 103, bytes.data(), &size), STATUS_BUFFER_TOO_SMALL);
}

// An audio range cut short ends before the rates the intersection reads.
TEST_F(WaveSubdevices, IntersectionRefusesARangeShorterThanAnAudioRange) {
  sim::KsFilter* filter = Filter("WaveIn1-1-1");
  KSDATARANGE_AUDIO client = sim::KsAudioRange(2, 16, 32, 44100, 44100);
  // Only FormatSize shrinks, to the 64-byte base range; the rate fields are still filled in, so
  // the refusal comes from the size alone.
  client.DataRange.FormatSize = sizeof(KSDATARANGE);
  std::vector<uint8_t> bytes;
  // Pin 0 is the streaming pin of a capture filter.
  EXPECT_EQ(filter->Intersect(0, &client, &bytes), STATUS_NO_MATCH);
}

class ProposedFormat : public WaveTest {
 protected:
  // Works on a copy, so the property call may write into it without changing the caller's table.
  // The size starts at the value's length, and the call goes to render pin 1.
  NTSTATUS Propose(const std::vector<uint8_t>& value, ULONG verb = KSPROPERTY_TYPE_SET) {
    std::vector<uint8_t> copy = value;
    ULONG size = ULONG(copy.size());
    return Filter("WaveOut1-1-1")
        ->PinProperty(1, KSPROPERTY_PIN_PROPOSEDATAFORMAT, verb, copy.data(), &size);
  }
};

TEST_F(ProposedFormat, OnlyStereoExtensibleAtTheRateWithAtMost24ValidBits) {
  struct Case {
    std::vector<uint8_t> format;
    NTSTATUS expected;
    const char* why;
  } cases[] = {
      {sim::KsWaveFormatExtensible(44100, 2, 32, 24), STATUS_SUCCESS, "32 in 24"},
      {sim::KsWaveFormatExtensible(44100, 2, 16, 16), STATUS_SUCCESS, "16 bits"},
      {sim::KsWaveFormatExtensible(44100, 2, 24, 24), STATUS_NO_MATCH, "24-bit containers"},
      {sim::KsWaveFormatExtensible(44100, 2, 32, 32), STATUS_NO_MATCH, "32 valid bits"},
      {sim::KsWaveFormatExtensible(48000, 2, 32, 24), STATUS_NO_MATCH, "another rate"},
      {sim::KsWaveFormatExtensible(44100, 1, 16, 16), STATUS_NO_MATCH, "mono"},
      {sim::KsWaveFormat(44100, 2, 16), STATUS_NO_MATCH, "plain PCM tag, 82 bytes"},
  };
  for (const Case& c : cases) EXPECT_EQ(Propose(c.format), c.expected) << c.why;
}

// A plain PCM tag on a full-size value is refused for its tag, not its size.
TEST_F(ProposedFormat, APlainPcmTagIsRefusedAtAnySize) {
  std::vector<uint8_t> format = sim::KsWaveFormatExtensible(44100, 2, 16, 16);
  reinterpret_cast<KSDATAFORMAT_WAVEFORMATEXTENSIBLE*>(format.data())
      ->WaveFormatExt.Format.wFormatTag = WAVE_FORMAT_PCM;
  EXPECT_EQ(Propose(format), STATUS_NO_MATCH);
}

// 82 and 83 bytes end before the valid-bits field the check reads.
TEST_F(ProposedFormat, AValueShorterThanTheExtensibleFormatIsRefused) {
  std::vector<uint8_t> format = sim::KsWaveFormatExtensible(44100, 2, 16, 16);
  // Resizing truncates the same value each time; 103 is one byte short of the full 104.
  for (size_t size : {82u, 83u, 103u}) {
    format.resize(size);
    EXPECT_EQ(Propose(format), STATUS_NO_MATCH) << size;
  }
}

// Each case sends an empty 64-byte value with a given size and verb. It then checks the status and
// the size written back: 82 for a bare SET, 40 for a full description, 4 when only the access
// flags fit, and 0 below that.
TEST_F(ProposedFormat, SizeQueriesAndBasicSupport) {
  sim::KsFilter* filter = Filter("WaveOut1-1-1");
  uint8_t value[64] = {};
  struct Case {
    ULONG verb;
    ULONG size;
    NTSTATUS status;
    ULONG reported;
  } cases[] = {
      {KSPROPERTY_TYPE_SET, 0, STATUS_BUFFER_OVERFLOW, 82},
      {KSPROPERTY_TYPE_SET, 40, STATUS_BUFFER_TOO_SMALL, 40},
      {KSPROPERTY_TYPE_BASICSUPPORT, 64, STATUS_SUCCESS, 40},
      {KSPROPERTY_TYPE_BASICSUPPORT, 8, STATUS_SUCCESS, 4},
      {KSPROPERTY_TYPE_BASICSUPPORT, 3, STATUS_BUFFER_TOO_SMALL, 0},
  };
  for (const Case& c : cases) {
    ULONG size = c.size;
    EXPECT_EQ(filter->PinProperty(1, KSPROPERTY_PIN_PROPOSEDATAFORMAT, c.verb, value, &size),
              c.status)
        << c.verb << " " << c.size;
    EXPECT_EQ(size, c.reported) << c.verb << " " << c.size;
  }
  ULONG size = sizeof(value);
  ASSERT_EQ(filter->PinProperty(1, KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_BASICSUPPORT,
                                value, &size),
            STATUS_SUCCESS);
  auto* description = reinterpret_cast<const KSPROPERTY_DESCRIPTION*>(value);
  // 0x202 is basic support (0x200) plus set (0x2); get is not offered.
  EXPECT_EQ(description->AccessFlags, 0x202u);
  // 40 bytes is the full KSPROPERTY_DESCRIPTION with no member lists after it.
  EXPECT_EQ(description->DescriptionSize, 40u);

  std::vector<uint8_t> format = sim::KsWaveFormatExtensible(44100, 2, 16, 16);
  size = ULONG(format.size());
  // GET is refused with an invalid-parameter status, even though the value is one that SET
  // accepts.
  EXPECT_EQ(filter->PinProperty(1, KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_GET,
                                format.data(), &size),
            STATUS_INVALID_PARAMETER);
}

}  // namespace
}  // namespace wavetest
