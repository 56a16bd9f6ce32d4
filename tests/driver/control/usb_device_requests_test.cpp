// The USB-device group from user mode: the unit's facts, the driver key's
// "InfPath", the host controller's name, the settings record and its change
// flags, and the MIDI setting a settings write applies.
#include <string>
#include <vector>

#include "driver/core/driver_globals.h"
#include "driver/usb/midi_pipes.h"
#include "platform/sim/pool.h"
#include "platform/sim/usb_bus.h"
#include "sim/unit/descriptors.h"
#include "tests/driver/control/control_fixture.h"

namespace controltest {
namespace {

class UsbDeviceRequests : public ControlDeviceTest {
 protected:
  // One request with a record of `length` bytes of `fill`.
  std::vector<uint8_t> Request(int unit, ULONG code, size_t length, UserReply* replyOut = nullptr,
                               uint8_t fill = 0xEE) {
    // The record is prefilled with `fill` (0xEE by default) so each expectation can tell bytes the
    // driver wrote from bytes it left alone. For example, the channel-count case leaves bytes 6
    // and 7 at 0xEE.
    return SendRecord(unit, code, std::vector<uint8_t>(length, fill), replyOut);
  }

  std::string DriverKeyOf(int unit) {
    // Requests number units from 1, while rig->units() holds them from index 0. The unit's driver
    // key path is stored as UTF-16 in the PDO's info and is converted to UTF-8 for the Registry()
    // helpers.
    return sim::Utf16ToUtf8(sim::InfoOf(rig->units()[unit - 1]->pdo()).driverKeyPath);
  }
};

// Each request is sized exactly to its reply, and expected values are little-endian. Firmware
// 0x1234 arrives as 34 12, and its decimal form D2 04 is 0x04D2 = 1234, the four BCD digits read
// as one decimal number.
TEST_F(UsbDeviceRequests, TheUnitsFacts) {
  struct Case {
    const char* what;
    ULONG code;
    size_t length;
    std::vector<uint8_t> expected;
  } cases[] = {
      {"channel counts", IOCTL_DEV_GET_CHANNEL_COUNTS, 8, {1, 0, 0, 0, 4, 10, 0xEE, 0xEE}},
      {"high speed", IOCTL_DEV_IS_HIGH_SPEED, 4, {1, 0, 0, 0}},
      {"reserved", IOCTL_DEV_GET_RESERVED, 4, {0, 0, 0, 0}},
      {"not streaming", IOCTL_DEV_GET_STREAMING_ACTIVE, 4, {0, 0, 0, 0}},
      {"firmware version", IOCTL_DEV_GET_FIRMWARE_VERSION, 4, {0x34, 0x12, 0, 0}},
      {"firmware version as decimal", IOCTL_DEV_GET_FIRMWARE_VERSION_DECIMAL, 4, {0xD2, 0x04, 0, 0}},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE tags any failure inside the loop with the case's name.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Request(kHighSpeed, c.code, c.length), c.expected);
  }
}

class FirmwareVersions : public UsbDeviceRequests {
 protected:
  std::vector<const char*> UnitSetups() const override {
    // Three high-speed units are attached in this order, so they are control units 1, 2 and 3 in
    // the cases below.
    return {"hs:bcd=0x0102", "hs:bcd=0x10A9", "hs:bcd=0x0000"};
  }
};

TEST_F(FirmwareVersions, BcdDigitsReadAsDecimal) {
  struct Case {
    int unit;
    ULONG bcd;
    ULONG decimal;
  } cases[] = {
      {1, 0x0102, 102},
      {2, 0x10A9, 1109},  // a nibble above 9 keeps its value at its place
      {3, 0x0000, 0},
  };
  // Each nibble is a decimal digit at its place. For 0x10A9 the digits are 1, 0, 10 and 9, giving
  // 1000 + 0 + 100 + 9 = 1109.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bcd);
    EXPECT_EQ(UlongAt(Request(c.unit, IOCTL_DEV_GET_FIRMWARE_VERSION, 4), 0), c.bcd);
    EXPECT_EQ(UlongAt(Request(c.unit, IOCTL_DEV_GET_FIRMWARE_VERSION_DECIMAL, 4), 0), c.decimal);
  }
}

TEST_F(UsbDeviceRequests, StreamingIsActiveWhileAMidiStreamIsOpenAtHighSpeed) {
  CUsbDevice& usb = Context(kHighSpeed)->UsbDevice;
  struct Case {
    LONG outputStreams;
    LONG inputStreams;
    ULONG active;
  } cases[] = {{1, 0, 1}, {0, 2, 1}, {0, 0, 0}};
  // Either counter above zero reports 1, so one output or two inputs both read as streaming, and
  // only 0 and 0 reads as idle.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.outputStreams) + " out, " + std::to_string(c.inputStreams) + " in");
    // The counters are written atomically and straight into the driver's MIDI pipe state; the loop
    // never resets them, so the last case leaves both at zero.
    InterlockedExchange(&usb.MidiOut.OpenStreams, c.outputStreams);
    InterlockedExchange(&usb.MidiIn.OpenStreams, c.inputStreams);
    EXPECT_EQ(UlongAt(Request(kHighSpeed, IOCTL_DEV_GET_STREAMING_ACTIVE, 4), 0), c.active);
  }
}

TEST_F(UsbDeviceRequests, InfPathIsTheDriverKeysValue) {
  const std::u16string stored = u"oem12.inf";
  std::vector<uint8_t> record = Request(kHighSpeed, IOCTL_DEV_GET_INF_PATH, kInfPathRecordSize);
  // The expected record is 0xEE everywhere except "oem12.inf" as UTF-16 with its terminator: 10
  // characters × 2 = 20 bytes starting at +4. The 4-byte head stays untouched.
  std::vector<uint8_t> expected(kInfPathRecordSize, 0xEE);
  std::memcpy(expected.data() + 4, stored.c_str(), (stored.size() + 1) * sizeof(char16_t));
  EXPECT_EQ(record, expected) << "the data with its terminator at +4, nothing else written";
}

// The record is the head and the value: a caller may size its buffer to the
// value it expects; one byte less is refused and nothing is written.
TEST_F(UsbDeviceRequests, InfPathRecordIsTheHeadAndTheValue) {
  const std::u16string stored = u"oem12.inf";
  const size_t value = (stored.size() + 1) * sizeof(char16_t);  // 20, with the terminator
  // With the 20-byte value, 24 bytes fits, 23 is refused, and 4 (the head alone) is refused. A
  // refused record stays all 0xEE, head included.
  struct Case {
    size_t length;
    bool fits;
  } cases[] = {{4 + value, true}, {4 + value - 1, false}, {4, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    UserReply reply{};
    std::vector<uint8_t> record = Request(kHighSpeed, IOCTL_DEV_GET_INF_PATH, c.length, &reply);
    std::vector<uint8_t> expected(c.length, 0xEE);
    if (c.fits) {
      EXPECT_TRUE(reply.ok) << reply.error;
      std::memcpy(expected.data() + 4, stored.c_str(), value);
    } else {
      EXPECT_FALSE(reply.ok);
      // A short buffer fails with ERROR_INSUFFICIENT_BUFFER rather than returning part of the
      // value.
      EXPECT_EQ(reply.error, DWORD(ERROR_INSUFFICIENT_BUFFER));
    }
    EXPECT_EQ(record, expected);
  }
}

// The value is written as raw bytes of 'A' (0x41) with no terminator. 243 bytes read back into a
// record of kInfPathRecordSize, while 244 and 1000 bytes fail with ERROR_INVALID_HANDLE.
TEST_F(UsbDeviceRequests, InfPathThatDoesNotFitTheQueryIsUnreadable) {
  struct Case {
    size_t bytes;
    bool fits;
  } cases[] = {{243, true}, {244, false}, {1000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::vector<uint8_t> data(c.bytes, 0x41);
    Registry().WriteValue(DriverKeyOf(kHighSpeed), "InfPath", REG_SZ, data);
    UserReply reply{};
    std::vector<uint8_t> record =
        Request(kHighSpeed, IOCTL_DEV_GET_INF_PATH, kInfPathRecordSize, &reply);
    if (c.fits) {
      EXPECT_TRUE(reply.ok) << reply.error;
      // Only the written bytes are compared, starting at +4, because nothing follows them that the
      // test controls.
      EXPECT_TRUE(std::equal(data.begin(), data.end(), record.begin() + 4));
    } else {
      EXPECT_FALSE(reply.ok);
      EXPECT_EQ(reply.error, DWORD(ERROR_INVALID_HANDLE));
    }
  }
}

// Reads a name record: a byte length as a ULONG at +4, then UTF-16 characters from +8. A length of
// 20 gives 10 characters.
std::u16string NameIn(const std::vector<uint8_t>& record) {
  const ULONG length = UlongAt(record, 4);
  std::u16string name(length / 2, u'\0');
  std::memcpy(name.data(), record.data() + 8, length);
  return name;
}

uint16_t TerminatorAfter(const std::vector<uint8_t>& record) {
  uint16_t terminator;
  // The terminator is read as the 16-bit word right after the name's last byte. memcpy is used
  // because that offset need not be aligned.
  std::memcpy(&terminator, record.data() + 8 + UlongAt(record, 4), sizeof(terminator));
  return terminator;
}

TEST_F(UsbDeviceRequests, HostControllerName) {
  const std::u16string name = sim::usb::Controllers(rig->machine())[0]->name();
  std::vector<uint8_t> record = Request(kHighSpeed, IOCTL_DEV_GET_HOST_CONTROLLER_NAME, 2056);
  // The reported length is in bytes and excludes the terminator.
  EXPECT_EQ(UlongAt(record, 4), name.size() * 2);
  EXPECT_EQ(NameIn(record), name);
  EXPECT_EQ(TerminatorAfter(record), 0);
}

TEST_F(UsbDeviceRequests, AControllerThatDoesNotAnswerIsNoHostName) {
  // Refusal is switched off again straight after the request, so the checks below cannot leave the
  // controller refusing.
  sim::usb::Controllers(rig->machine())[0]->RefuseNameRequests(true);
  std::vector<uint8_t> record = Request(kHighSpeed, IOCTL_DEV_GET_HOST_CONTROLLER_NAME, 2056);
  sim::usb::Controllers(rig->machine())[0]->RefuseNameRequests(false);
  // 20 bytes is the 10 characters of "NoHostName".
  EXPECT_EQ(UlongAt(record, 4), 20u);
  EXPECT_EQ(NameIn(record), u"NoHostName");
  EXPECT_EQ(TerminatorAfter(record), 0);
}

TEST_F(UsbDeviceRequests, ALongControllerNameIsCutToTheRecord) {
  const std::u16string name(1500, u'x');
  // The new controller is index 1 in the machine, and the unit attached to it becomes control
  // device 3.
  sim::usb::CreateController(rig->machine(), {name, {}});
  sim::rig::UnitSetup setup;
  setup.controller = 1;
  rig->Attach(setup);  // control device 3
  std::vector<uint8_t> record = Request(3, IOCTL_DEV_GET_HOST_CONTROLLER_NAME, 2056);
  // The stack is offered 2046 bytes, its length word included, and cuts
  // the name there; the record reports what arrived.
  EXPECT_EQ(UlongAt(record, 4), 2042u);  // 1021 characters × 2 bytes
  EXPECT_EQ(NameIn(record), name.substr(0, 1021));
  EXPECT_EQ(TerminatorAfter(record), 0);
}

TEST_F(UsbDeviceRequests, HostControllerNameWithoutAWorkBufferFails) {
  std::vector<uint8_t> record(2056);
  sim::Pool& pool = rig->machine().pool();
  KernelReply reply = SendKernelRequest(ControlDevice(kHighSpeed), IOCTL_DEV_GET_HOST_CONTROLLER_NAME,
                                        record.data(), ULONG(record.size()),
                                        [&] { pool.FailNthAllocation(1); });
  // Stopping the failures keeps later allocations, in this test and its teardown, working.
  pool.StopFailing();
  EXPECT_EQ(reply.status, static_cast<NTSTATUS>(0xFFFFFFFF));
  // Even on failure the request reports the full record size as its information.
  EXPECT_EQ(reply.information, record.size());
}

TEST_F(UsbDeviceRequests, SettingsReportPendingWithResultOne) {
  std::vector<uint8_t> wire = GetSettings();
  // On the wire the settings record is followed by a result ULONG, which reads 1 here.
  EXPECT_EQ(UlongAt(wire, sizeof(SETTINGS_RECORD)), 1u);
  SETTINGS_RECORD record = RecordOf(wire);
  EXPECT_EQ(record.BufSize2, 5u);
  EXPECT_EQ(record.AsioSampleContainer, 1u);
  EXPECT_EQ(record.DeviceOptionA, 1u);
  EXPECT_EQ(record.RateTable[1].Rate, 44100);
  // The record returned is byte for byte the driver's Pending copy.
  EXPECT_EQ(std::memcmp(&record, &DriverSettings().Pending, sizeof(record)), 0);
}

// The fields after RateTable, which the cases change.
bool SameFields(const SETTINGS_RECORD& a, const SETTINGS_RECORD& b) {
  // Bytes from StreamOption to the end are compared, while RateTable and everything before it are
  // ignored.
  constexpr size_t start = offsetof(SETTINGS_RECORD, StreamOption);
  return std::memcmp(reinterpret_cast<const uint8_t*>(&a) + start,
                     reinterpret_cast<const uint8_t*>(&b) + start, sizeof(a) - start) == 0;
}

// Which field a write changes, whether streams run, and what the write
// leaves behind: the result word, Active, and the registry at once.
TEST_F(UsbDeviceRequests, SettingsWritesKeepActiveWhileStreamsRun) {
  // The flags combine per field: a buffer-level change while streaming gives 1, a device-option
  // change gives 2, and both together give 3. An idle buffer-level change gives 0, and it is the
  // only case whose change reaches Active.
  struct Case {
    const char* what;
    LONG streams;
    void (*change)(SETTINGS_RECORD*);
    ULONG flags;
    bool activeFollows;  // the changed field reached Active
  } cases[] = {
      {"buffer level, idle", 0, [](SETTINGS_RECORD* r) { r->BufSize2 = 2; }, 0, true},
      {"buffer level, streaming", 1, [](SETTINGS_RECORD* r) { r->BufSize2 = 2; }, 1, false},
      {"option A value while enabled, streaming", 2, [](SETTINGS_RECORD* r) { r->OptionA.Value = 7; },
       1, false},
      {"device option A, idle", 0, [](SETTINGS_RECORD* r) { r->DeviceOptionA = 0; }, 2, false},
      {"device option A, streaming", 1, [](SETTINGS_RECORD* r) { r->DeviceOptionA = 0; }, 2, false},
      {"buffer level and device option B, streaming", 1,
       [](SETTINGS_RECORD* r) {
         r->BufSize2 = 8;
         r->DeviceOptionB = 1;
       },
       3, false},
      {"sample container, streaming", 1, [](SETTINGS_RECORD* r) { r->AsioSampleContainer = 0; }, 0,
       false},
  };
  const SETTINGS_RECORD original = RecordOf(GetSettings());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts from the original record, so only its own change differs.
    SETTINGS_RECORD changed = original;
    c.change(&changed);
    SetActiveStreams(c.streams);
    EXPECT_EQ(SetSettings(changed), c.flags);

    CDriverState& state = DriverSettings();
    // Pending takes the whole written record whether or not streams run.
    EXPECT_EQ(std::memcmp(&state.Pending, &changed, sizeof(changed)), 0);
    EXPECT_EQ(SameFields(state.Active, changed), c.activeFollows);
    EXPECT_EQ(SameFields(state.Active, original), !c.activeFollows);
    // The registry gets the new BufSize2 even when Active keeps the old one.
    EXPECT_EQ(Registry().ReadDword(kCommonKey, "BufSize2"), changed.BufSize2);
    // The change flags read back afterwards equal the result of the write.
    EXPECT_EQ(UlongAt(Request(kHighSpeed, IOCTL_DEV_GET_SETTINGS_CHANGE_FLAGS, 4), 0), c.flags);

    // Streams are cleared first so the restoring write is idle, and the next case starts with
    // Pending equal to original.
    SetActiveStreams(0);
    SetSettings(original);
  }
}

// The ASIO driver learns of a settings write through the group's reset flag
// and status event; a full-speed unit has no ASIO side to tell.
TEST_F(UsbDeviceRequests, ASettingsWriteAsksTheAsioDriverToReset) {
  CAsioGroup* group = DriverAsioGroup();
  ASSERT_NE(group, nullptr);
  KEVENT statusEvent;
  KeInitializeEvent(&statusEvent, NotificationEvent, FALSE);
  // Runs `change` while holding the group's spin lock, the same lock the driver takes around these
  // fields.
  auto underGroupLock = [&](auto change) {
    KIRQL irql;
    KeAcquireSpinLock(&group->Lock, &irql);
    change();
    KeReleaseSpinLock(&group->Lock, irql);
  };
  // The flags are cleared and the local event is hooked in, so a signaled event can only come from
  // this test's writes.
  underGroupLock([&] {
    group->EventFlags = 0;
    group->StatusEvent = &statusEvent;
  });
  const SETTINGS_RECORD record = RecordOf(GetSettings());

  // The set request takes the settings record plus 4 trailing bytes.
  std::vector<uint8_t> wire(sizeof(SETTINGS_RECORD) + 4);
  std::memcpy(wire.data(), &record, sizeof(record));
  EXPECT_EQ(SendKernelRequest(ControlDevice(kFullSpeed), IOCTL_DEV_SET_SETTINGS, wire.data(),
                              ULONG(wire.size()))
                .status,
            STATUS_SUCCESS);
  // A write on the full-speed unit succeeds but leaves the flags at 0 and the event unsignaled.
  EXPECT_EQ(group->EventFlags, 0u) << "full speed";
  EXPECT_EQ(KeReadStateEvent(&statusEvent), 0);

  // The same record written through SetSettings raises kAsioEventReset and signals the event, even
  // though nothing in it changed.
  SetSettings(record);
  EXPECT_EQ(group->EventFlags, kAsioEventReset);
  EXPECT_NE(KeReadStateEvent(&statusEvent), 0);
  // The group's pointer to the event is cleared before statusEvent, a local, goes out of scope.
  underGroupLock([&] {
    group->EventFlags = 0;
    group->StatusEvent = nullptr;
  });
}

TEST_F(UsbDeviceRequests, AMidiSettingWrittenWhileIdleReselectsTheMidiInterface) {
  sim::unit::TarvikUnit& unit = rig->units()[0]->unit();
  CUsbDevice& usb = Context(kHighSpeed)->UsbDevice;
  // The MIDI interface starts at alternate setting 0.
  ASSERT_EQ(unit.alternateSetting(sim::unit::kMidiInterface), 0);

  SETTINGS_RECORD record = RecordOf(GetSettings());
  // Setting MidiInLite while idle returns 0 flags. The unit is moved to alternate setting 1, the
  // driver records 1, and the MIDI out pipe is back in the running state.
  record.MidiInLite = 1;
  EXPECT_EQ(SetSettings(record), 0u);
  EXPECT_EQ(unit.alternateSetting(sim::unit::kMidiInterface), 1);
  EXPECT_EQ(usb.MidiAltSetting, 1u);
  EXPECT_EQ(ReadNoFence(&usb.MidiOut.PipeState), LONG(MidiPipeRunning));
}

}  // namespace
}  // namespace controltest
