// The USB device layer against the simulated unit: configuration, the
// announced rates, the MIDI alternate setting, pipe records, single
// requests; and the streaming descriptor parse over hand-built shapes the
// unit cannot produce.
#include <cstring>
#include <memory>
#include <vector>

#include "driver/engine/asio_group.h"
#include "tests/driver/usb/usb_fixture.h"

// The driver-wide group DriverEntry would publish.
CAsioGroup g_testAsioGroup;
// The device layer reaches the driver-wide group through this accessor, so tests get
// g_testAsioGroup, which they can reset beforehand and whose EventFlags they can read afterwards.
CAsioGroup* DriverAsioGroup() { return &g_testAsioGroup; }

namespace {

using sim::unit::UnitConfig;

// Entries 1..9 of a rate table as a mask in rate-bit order.
unsigned RateBits(const UCHAR* table) {
  // Bit n is set when table[n + 1] is non-zero, so slot 0 is never read; a table with entries 2
  // and 3 non-zero gives bits 1 and 2, that is 0x0006.
  unsigned bits = 0;
  for (unsigned n = 0; n < kStreamRates; ++n)
    if (table[n + 1]) bits |= 1u << n;
  return bits;
}

// Mask 0x0006 announces only the second and third output rates; the device must start at 48000,
// size output packets only at those two rates, and give input, whose mask the simulator leaves at
// its default, all nine rates.
TEST_F(UsbDeviceTest, AHighSpeedUnitSupportsExactlyTheRatesItsOutputInterfaceAnnounces) {
  UnitConfig config;
  config.descriptors.outRateMask = 0x0006;
  config.descriptors.bcdDevice = 0x0123;
  CUsbDevice& usb = Attach(config);

  EXPECT_TRUE(g_usbHost.configured);
  EXPECT_EQ(Unit().configuration(), 1);
  EXPECT_EQ(usb.HighSpeed, 1u);
  ASSERT_NE(usb.DeviceDescriptor, nullptr);
  EXPECT_EQ(usb.DeviceDescriptor->bcdDevice, 0x0123);
  EXPECT_EQ(usb.BusRate, 48000u);
  EXPECT_EQ(usb.EngineRate, 48000u);
  EXPECT_EQ(usb.RequestedRate, 48000u);

  const STREAM_LAYOUT& layout = usb.StreamLayout;
  EXPECT_EQ(layout.HasOutput, 1);
  EXPECT_EQ(layout.HasInput, 1);
  EXPECT_EQ(RateBits(layout.OutputRateFlags), 0x0006u);  // 44100 and 48000
  EXPECT_EQ(RateBits(layout.RateAltSettings), 0x0006u);
  EXPECT_EQ(RateBits(layout.InputRateFlags), 0x01FFu);
  // Slot 0 lies outside the nine rate entries RateBits reads, and it stays zero.
  EXPECT_EQ(layout.RateAltSettings[0], 0);
  for (unsigned n = 0; n < kStreamRates; ++n) {
    SCOPED_TRACE(kStreamRateHz[n]);
    // Expected output size per rate is the simulator's isochronous maximum where bit n of the mask
    // is set, and 0 otherwise; input has the maximum at every rate.
    EXPECT_EQ(layout.OutputPacketSizes[n], (0x0006 >> n) & 1 ? sim::unit::kIsoOutMaxPacket : 0);
    EXPECT_EQ(layout.InputPacketSizes[n], sim::unit::kIsoInMaxPacket);
  }
  // The audio interfaces stay without bandwidth until streaming starts.
  EXPECT_EQ(Unit().alternateSetting(sim::unit::kAudioOutInterface), 0);
  EXPECT_EQ(Unit().alternateSetting(sim::unit::kAudioInInterface), 0);
}

// Without the vendor rate descriptor, all three rate tables stay empty, yet pipe binding still
// succeeds, so an empty rate table does not stop start-up.
TEST_F(UsbDeviceTest, AUnitWithoutTheVendorRateDescriptorSupportsNoRate) {
  UnitConfig config;
  config.descriptors.vendorRateDescriptor = false;
  CUsbDevice& usb = Attach(config);
  EXPECT_EQ(RateBits(usb.StreamLayout.OutputRateFlags), 0u);
  EXPECT_EQ(RateBits(usb.StreamLayout.InputRateFlags), 0u);
  EXPECT_EQ(RateBits(usb.StreamLayout.RateAltSettings), 0u);
  EXPECT_TRUE(g_usbHost.pipesBound);
}

TEST_F(UsbDeviceTest, AFullSpeedUnitIsConfiguredWithoutInterfacesOrPipeRecords) {
  UnitConfig config;
  config.fullSpeed = true;
  // Cleared before attaching, so the EventFlags check below sees only what this unit and its reset
  // request caused.
  g_testAsioGroup = {};
  CUsbDevice& usb = Attach(config);

  EXPECT_TRUE(g_usbHost.configured);
  EXPECT_TRUE(g_usbHost.interfacesSelected);
  EXPECT_EQ(Unit().configuration(), 1);
  EXPECT_EQ(usb.HighSpeed, 0u);
  // A full-speed unit starts its engine at 44100, not at the 48000 a high-speed unit gets.
  EXPECT_EQ(usb.EngineRate, 44100u);
  // StartUsb in the host driver returns right after SelectInterfaces when HighSpeed is 0, so no
  // interface information or pipe record is ever filled in.
  for (const INTERFACE_TABLE_ENTRY& entry : usb.InterfaceTable) EXPECT_EQ(entry.Information, nullptr);
  for (const CPipeRecord* record : {static_cast<CPipeRecord*>(&usb.MidiOutPipe),
                                    static_cast<CPipeRecord*>(&usb.MidiInPipe), &usb.AudioOutPipe, &usb.AudioInPipe}) {
    EXPECT_EQ(record->PipeHandle, nullptr);
    EXPECT_EQ(record->Owner, nullptr);
  }
  // Nobody to tell and no MIDI pipes to restart.
  usb.RequestAsioReset();
  EXPECT_EQ(g_testAsioGroup.EventFlags, 0u);
  // A changed MIDI setting still reports success on a full-speed unit, but the MIDI interface
  // stays at alternate setting 0.
  g_usbHost.settings.Active.MidiInLite = 1;
  EXPECT_TRUE(usb.ReapplyMidiSetting());
  EXPECT_EQ(Unit().alternateSetting(sim::unit::kMidiInterface), 0);
}

TEST_F(UsbDeviceTest, AUnitThatRefusesItsConfigurationIsReleasedCompletely) {
  // With the unit refusing its configuration, SelectConfiguration fails and StartUsb calls
  // ReleaseConfiguration, which must clear every descriptor pointer and handle checked below.
  Attach({}, [](sim::unit::TarvikUnit& unit) { unit.RefuseConfiguration(true); });
  // The device is reached through g_usbHost.device, which StartUsb sets before it tries to
  // configure, so it is there even though configuring failed.
  CUsbDevice& usb = *g_usbHost.device;
  EXPECT_FALSE(g_usbHost.configured);
  EXPECT_EQ(Unit().configuration(), 0);
  EXPECT_EQ(usb.DeviceDescriptor, nullptr);
  EXPECT_EQ(usb.ConfigurationDescriptor, nullptr);
  EXPECT_EQ(usb.SelectedConfiguration, nullptr);
  EXPECT_EQ(usb.ConfigurationHandle, nullptr);
  // The removal's leak check proves the descriptors and URBs went back.
}

// The MIDI records are bound at start-up, while each audio record gets its pipe only after its
// rate alternate setting is selected and RefreshPipe reads it again.
TEST_F(UsbDeviceTest, PipeRecordsCarryTheSelectedPipesAndFollowTheRateSetting) {
  CUsbDevice& usb = Attach();
  ASSERT_TRUE(g_usbHost.pipesBound);

  struct Expected {
    const CPipeRecord* record;
    UCHAR address;
    USHORT maxPacket;
    USBD_PIPE_TYPE type;
  };
  for (const Expected& e : {Expected{&usb.MidiOutPipe, sim::unit::kMidiOutEndpoint, 512, UsbdPipeTypeBulk},
                            Expected{&usb.MidiInPipe, sim::unit::kMidiInEndpoint, 512, UsbdPipeTypeBulk}}) {
    SCOPED_TRACE(e.address);
    EXPECT_NE(e.record->PipeHandle, nullptr);
    EXPECT_EQ(e.record->EndpointAddress, e.address);
    EXPECT_EQ(e.record->MaximumPacketSize, e.maxPacket);
    EXPECT_EQ(e.record->PipeType, e.type);
    EXPECT_EQ(e.record->InterfaceNumber, kMidiInterface);
    EXPECT_EQ(e.record->Owner, &usb);
  }
  // Distinct handles show that the two BindPipe calls, with endpoint indexes 0 and 1, each took
  // their own endpoint.
  EXPECT_NE(usb.MidiOutPipe.PipeHandle, usb.MidiInPipe.PipeHandle);
  // Alternate setting 0 of the audio interfaces has no pipe yet.
  EXPECT_EQ(usb.AudioOutPipe.PipeHandle, nullptr);
  EXPECT_EQ(usb.AudioInPipe.PipeHandle, nullptr);
  EXPECT_EQ(usb.AudioOutPipe.InterfaceNumber, kAudioOutInterface);

  struct Stream {
    CPipeRecord* record;
    UCHAR interfaceNumber;
    UCHAR address;
    USHORT maxPacket;
  };
  for (const Stream& s : {Stream{&usb.AudioOutPipe, kAudioOutInterface, sim::unit::kIsoOutEndpoint,
                                 sim::unit::kIsoOutMaxPacket},
                          Stream{&usb.AudioInPipe, kAudioInInterface, sim::unit::kIsoInEndpoint,
                                 sim::unit::kIsoInMaxPacket}}) {
    SCOPED_TRACE(s.address);
    // Selecting the rate setting moves the simulated interface to alternate setting 1; the
    // record's handle and endpoint fields change only once RefreshPipe runs.
    ASSERT_TRUE(usb.SelectRateAlternateSetting(s.record));
    EXPECT_TRUE(s.record->RateSettingSelected);
    EXPECT_EQ(Unit().alternateSetting(s.interfaceNumber), 1);
    usb.RefreshPipe(s.record);
    EXPECT_NE(s.record->PipeHandle, nullptr);
    EXPECT_EQ(s.record->EndpointAddress, s.address);
    EXPECT_EQ(s.record->MaximumPacketSize, s.maxPacket);
    EXPECT_EQ(s.record->PipeType, UsbdPipeTypeIsochronous);

    usb.DeselectAlternateSetting(s.record);
    EXPECT_FALSE(s.record->RateSettingSelected);
    EXPECT_EQ(Unit().alternateSetting(s.interfaceNumber), 0);
    // Back at setting 0 the interface has no endpoint, so RefreshPipe leaves the record without a
    // handle.
    usb.RefreshPipe(s.record);
    EXPECT_EQ(s.record->PipeHandle, nullptr);
  }
}

TEST_F(UsbDeviceTest, SingleRequestsReachTheBusAndTheUnit) {
  CUsbDevice& usb = Attach();
  EXPECT_TRUE(usb.IsPortConnected());

  // One call goes out as exactly one vendor request, with the value passed through unchanged and
  // index 0.
  EXPECT_EQ(usb.SendVendorValue(0x1234), STATUS_SUCCESS);
  const auto requests = Unit().VendorRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request, 0x02);
  EXPECT_EQ(requests[0].value, 0x1234);
  EXPECT_EQ(requests[0].index, 0);

  // The buffer holds a ULONG byte length followed, from offset 4, by UTF-16 characters; the length
  // counts bytes, so a name of n characters gives 2n.
  std::vector<uint8_t> work(kControllerNameBufferBytes, 0);
  EXPECT_EQ(usb.GetControllerName(work.data()), STATUS_SUCCESS);
  const std::u16string name = kControllerName;
  ULONG length;
  // memcpy reads the length without casting the byte buffer to a ULONG pointer.
  std::memcpy(&length, work.data(), sizeof length);
  ASSERT_EQ(length, name.size() * sizeof(char16_t));
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(work.data() + 4), name.size()), name);

  EXPECT_TRUE(usb.ResetPipe(&usb.MidiOutPipe));
  // A record that was never bound has no pipe handle, and ResetPipe refuses it even though its
  // Owner is this device.
  CPipeRecord stale;
  stale.Owner = &usb;
  EXPECT_FALSE(usb.ResetPipe(&stale));
}

TEST_F(UsbDeviceTest, AnAsioResetRequestGoesToTheSettingsListener) {
  struct CountingListener : ISettingsChangeListener {
    VOID OnSettingsChanged() override { ++calls; }
    int calls = 0;
  } listener;
  CUsbDevice& usb = Attach();
  // With no listener registered the request must just return; the count of 1 shows it was not kept
  // for a later listener.
  usb.RequestAsioReset();  // none registered yet
  usb.SettingsChangeListener = &listener;
  usb.RequestAsioReset();
  EXPECT_EQ(listener.calls, 1);
  // Cleared before the stack-local listener goes out of scope, so nothing after the test can call
  // into it.
  usb.SettingsChangeListener = nullptr;
}

// An unchanged setting keeps the MIDI in pipe handle; a change selects alternate setting 1, gives
// MIDI in a new handle, restarts its request, marks MIDI out running and leaves the worker
// running.
TEST_F(UsbDeviceTest, ReapplyingAChangedMidiSettingReselectsTheInterfaceAndRestartsThePipes) {
  CUsbDevice& usb = Attach();
  ASSERT_TRUE(g_usbHost.pipesInstalled);
  const USBD_PIPE_HANDLE before = usb.MidiInPipe.PipeHandle;
  EXPECT_TRUE(usb.ReapplyMidiSetting());  // nothing changed
  EXPECT_EQ(usb.MidiInPipe.PipeHandle, before);

  g_usbHost.settings.Active.MidiInLite = 1;
  EXPECT_TRUE(usb.ReapplyMidiSetting());
  EXPECT_EQ(usb.MidiAltSetting, 1u);
  EXPECT_EQ(Unit().alternateSetting(sim::unit::kMidiInterface), 1);
  EXPECT_NE(usb.MidiInPipe.PipeHandle, before);
  EXPECT_TRUE(usb.MidiIn.InFlight());
  // PipeState is read under the pipe lock, the same lock InstallPipes holds while it writes it.
  usb.MidiOut.LockPipe();
  EXPECT_EQ(usb.MidiOut.PipeState, MidiPipeRunning);
  usb.MidiOut.UnlockPipe();
  EXPECT_TRUE(usb.PipeWorker.IsRunning());
}

// ---- The MIDI alternate setting the settings ask for ----------------------

struct MidiChoice {
  ULONG lite;
  ULONG overrideEnable;
  ULONG overrideValue;
  ULONG expected;
};

// Each parameter sets the MIDI fields before Attach, so the choice is made while the device
// starts.
class MidiAltSettingTest : public UsbDeviceTest, public testing::WithParamInterface<MidiChoice> {};

TEST_P(MidiAltSettingTest, IsSelectedOnTheMidiInterfaceAtStart) {
  const MidiChoice& c = GetParam();
  g_usbHost.settings.Active.MidiInLite = c.lite;
  g_usbHost.settings.Active.MidiInOverride = {c.overrideEnable, c.overrideValue};
  CUsbDevice& usb = Attach();
  EXPECT_EQ(usb.MidiAltSetting, c.expected);
  EXPECT_EQ(Unit().alternateSetting(sim::unit::kMidiInterface), c.expected);
}

// The first value leaves expected at zero by aggregate initialisation. With the override enabled,
// overrideValue decides, taken as 0 or 1 (9 gives 1); otherwise MidiInLite decides in the same
// way.
INSTANTIATE_TEST_SUITE_P(Settings, MidiAltSettingTest,
                         testing::Values(MidiChoice{0, 0, 0}, MidiChoice{1, 0, 0, 1},
                                         MidiChoice{7, 0, 0, 1},      // any non-zero value is 1
                                         MidiChoice{0, 0, 1, 0},      // a disabled override is ignored
                                         MidiChoice{0, 1, 1, 1},      // the override wins...
                                         MidiChoice{1, 1, 0, 0},      // ...both ways
                                         MidiChoice{1, 1, 9, 1}));

// ---- Streaming descriptor shapes ----------------------------------------------

struct AltShape {
  bool format = true;
  bool endpoint = true;
  bool vendorRate = true;
  uint8_t vendorKind = 4;
  uint16_t mask = 0x0006;
  uint16_t maxPacket = 28;
};

// Builds a configuration descriptor in call order: a fixed header, then interface and
// class-specific blocks appended one after another; Finish writes the final size into the header's
// total-length field.
class DescriptorWriter {
 public:
  DescriptorWriter() { bytes_ = {9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 4, 1, 0, 0x80, 50}; }
  void Interface(uint8_t number, uint8_t alternate, uint8_t endpoints) {
    Put({9, USB_INTERFACE_DESCRIPTOR_TYPE, number, alternate, endpoints, 1, 2, 0, 0});
  }
  // Each AltShape flag drops one block, so a setting can lack its format, vendor rate or endpoint
  // block; the interface's endpoint count follows shape.endpoint, and mask and maxPacket are
  // written low byte first.
  void Streaming(uint8_t number, uint8_t alternate, const AltShape& shape, uint8_t address) {
    Interface(number, alternate, shape.endpoint ? 1 : 0);
    Put({7, 0x24, 0x01, 0, 1, 3, 0});
    if (shape.format) Put({11, 0x24, 0x02, 1, 4, 4, 32, 1, 0x80, 0xBB, 0x00});
    if (shape.vendorRate) Put({6, 0x24, 0xF1, shape.vendorKind, Lo(shape.mask), Hi(shape.mask)});
    if (shape.endpoint) Put({7, USB_ENDPOINT_DESCRIPTOR_TYPE, address, 0x05, Lo(shape.maxPacket), Hi(shape.maxPacket), 1});
  }
  std::vector<uint8_t> Finish() {
    // Little-endian total length: a header plus one plain interface block is 18 bytes, so bytes 18
    // and 0 are written.
    bytes_[2] = Lo(static_cast<uint16_t>(bytes_.size()));
    bytes_[3] = Hi(static_cast<uint16_t>(bytes_.size()));
    return bytes_;
  }

 private:
  static uint8_t Lo(uint16_t v) { return static_cast<uint8_t>(v); }
  static uint8_t Hi(uint16_t v) { return static_cast<uint8_t>(v >> 8); }
  void Put(std::initializer_list<uint8_t> bytes) { bytes_.insert(bytes_.end(), bytes); }
  std::vector<uint8_t> bytes_;
};

// parsedOutput is the expected ParsedAltSettings[0], and outputRates is the expected mask of both
// OutputRateFlags and RateAltSettings.
struct ShapeCase {
  const char* name;
  std::vector<AltShape> output;  // alternate settings 1, 2, ... of interface 1
  unsigned parsedOutput;
  unsigned outputRates;
};

// A setting without format, endpoint or a vendor rate block of kind 4, or with a zero mask, ends
// the count; rates come only from the first setting; mask bits above bit 8 are dropped (0xFE01
// keeps 0x0001); at most nine settings are counted.
TEST(StreamingDescriptorParse, StopsAtTheFirstIncompleteSettingAndReadsOnlyTheFirstOnesRates) {
  sim::Machine machine;
  const AltShape ok;
  const std::vector<ShapeCase> cases = {
      {"mask 0x0006: 44100 and 48000", {ok}, 1, 0x0006},
      {"second setting without format", {ok, {.format = false}, ok}, 1, 0x0006},
      {"second setting with zero mask", {ok, {.mask = 0}, ok}, 1, 0x0006},
      {"first setting without endpoint", {{.endpoint = false}}, 0, 0},
      {"first setting without format", {{.format = false}}, 0, 0},
      {"first setting with zero mask", {{.mask = 0}}, 0, 0},
      {"no vendor rate descriptor", {{.vendorRate = false}}, 0, 0},
      {"another vendor descriptor kind", {{.vendorKind = 3}}, 0, 0},
      {"bits beyond the nine rates", {{.mask = 0xFE01}}, 1, 0x0001},
      {"ten settings, nine parsed", std::vector<AltShape>(10, ok), 9, 0x0006},
      {"three settings", {ok, {.mask = 0x0004}, {.mask = 0x0002}}, 3, 0x0006},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    DescriptorWriter writer;
    writer.Interface(1, 0, 0);
    for (size_t k = 0; k < c.output.size(); ++k)
      writer.Streaming(1, static_cast<uint8_t>(k + 1), c.output[k], 0x01);
    // Interface 2 is written the same way in every case, so its single parsed setting and nine
    // rates show that a bad output setting does not stop the parse of the next interface.
    writer.Interface(2, 0, 0);
    writer.Streaming(2, 1, {.mask = 0x01FF, .maxPacket = 280}, 0x82);
    std::vector<uint8_t> bytes = writer.Finish();

    auto usb = std::make_unique<CUsbDevice>();
    usb->ConfigurationDescriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
    usb->ConfigurationDescriptorLength = static_cast<ULONG>(bytes.size());
    usb->ParseStreamingInterfaces();
    // Reset straight after the parse, so the device holds no pointer into the vector once this
    // iteration ends.
    usb->ConfigurationDescriptor = nullptr;

    EXPECT_EQ(usb->ParsedAltSettings[0], c.parsedOutput);
    EXPECT_EQ(RateBits(usb->StreamLayout.OutputRateFlags), c.outputRates);
    EXPECT_EQ(RateBits(usb->StreamLayout.RateAltSettings), c.outputRates);
    EXPECT_EQ(usb->ParsedAltSettings[1], 1);
    EXPECT_EQ(RateBits(usb->StreamLayout.InputRateFlags), 0x01FFu);
    for (unsigned n = 0; n < kStreamRates; ++n)
      EXPECT_EQ(usb->StreamLayout.OutputPacketSizes[n], (c.outputRates >> n) & 1 ? 28 : 0) << n;
  }
}

// Cutting 1 to 7 trailing bytes damages or removes the 7-byte endpoint block; the record must come
// out invalid, while the format fields read before the cut keep their values.
TEST(StreamingDescriptorParse, ADescriptorCutShortIsNotReadPastItsEnd) {
  sim::Machine machine;
  DescriptorWriter writer;
  writer.Interface(1, 0, 0);
  writer.Streaming(1, 1, {}, 0x01);
  std::vector<uint8_t> bytes = writer.Finish();
  // Each cut leaves the last descriptor (the endpoint) incomplete or gone.
  for (size_t cut = 1; cut <= 7; ++cut) {
    SCOPED_TRACE(cut);
    // The length shrinks with the vector, but the header's total-length field still gives the
    // uncut size, so the parse must bound its walk by ConfigurationDescriptorLength.
    std::vector<uint8_t> shortened(bytes.begin(), bytes.end() - static_cast<long>(cut));
    auto usb = std::make_unique<CUsbDevice>();
    usb->ConfigurationDescriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(shortened.data());
    usb->ConfigurationDescriptorLength = static_cast<ULONG>(shortened.size());
    const ALT_SETTING_RECORD record = usb->ParseStreamingAltSetting(1, 1);
    usb->ConfigurationDescriptor = nullptr;
    EXPECT_EQ(record.Valid, 0u);
    EXPECT_EQ(record.FormatType, 1);
    EXPECT_EQ(record.NrChannels, 4);
  }
}

}  // namespace
