// A driver object created where no unit is attached: it still answers, and
// says why it cannot stream.
#include "platform/sim/desktop.h"
#include "platform/sim/programs.h"
#include "tests/asio/asio_machine.h"

namespace asiotest {
namespace {

// Fixture for a machine with no unit attached; each test builds its own driver instance through
// WithDriver.
class NoDevice : public AsioMachine {
 protected:
  // Creates the driver through COM in a host process and hands it to `body`.
  void WithDriver(const std::function<void(IASIO*)>& body) {
    InHost([&] {
      IASIO* driver = nullptr;
      // The class identifier is passed as the interface identifier too, the way ASIO hosts ask for
      // IASIO.
      ASSERT_EQ(CoCreateInstance(CLSID_TarvikAsio, nullptr, CLSCTX_INPROC_SERVER, CLSID_TarvikAsio,
                                 reinterpret_cast<void**>(&driver)),
                S_OK);
      body(driver);
      // Release must return 0: the test holds the only reference, so a count the driver keeps on
      // itself would show up here.
      EXPECT_EQ(driver->Release(), 0u);
    });
  }
};

TEST_F(NoDevice, InitFailsAndTheErrorSaysToConnectTheDevice) {
  WithDriver([](IASIO* driver) {
    EXPECT_EQ(driver->init(nullptr), ASIOFalse);
    char text[124];
    // Filled with 'x' beforehand so the string check proves the driver wrote a terminated message
    // rather than relying on leftover zeroes.
    std::memset(text, 'x', sizeof(text));
    driver->getErrorMessage(text);
    EXPECT_STREQ(text, "Can not found a device. Please connect the device.");
    char name[32];
    driver->getDriverName(name);
    EXPECT_STREQ(name, "Tarvik ASIO");
    EXPECT_EQ(driver->getDriverVersion(), 1);
  });
}

TEST_F(NoDevice, MethodsThatNeedTheDeviceAnswerNotPresentAndZeroTheirOutputs) {
  WithDriver([](IASIO* driver) {
    // Outputs are seeded with 7 so each check shows the driver cleared them; the sample rate and
    // clock count below are the two it leaves as they were.
    LONG inputs = 7, outputs = 7;
    EXPECT_EQ(driver->getChannels(&inputs, &outputs), ASE_NotPresent);
    EXPECT_EQ(inputs, 0);
    EXPECT_EQ(outputs, 0);
    LONG in = 7, out = 7;
    EXPECT_EQ(driver->getLatencies(&in, &out), ASE_NotPresent);
    EXPECT_EQ(in + out, 0);
    LONG sizes[4] = {7, 7, 7, 7};
    EXPECT_EQ(driver->getBufferSize(&sizes[0], &sizes[1], &sizes[2], &sizes[3]), ASE_NotPresent);
    EXPECT_EQ(sizes[0] + sizes[1] + sizes[2] + sizes[3], 0);
    ASIOSampleRate rate = 7;
    EXPECT_EQ(driver->getSampleRate(&rate), ASE_NotPresent);
    EXPECT_EQ(rate, 7) << "left alone";
    EXPECT_EQ(driver->canSampleRate(48000), ASE_NotPresent);
    EXPECT_EQ(driver->setSampleRate(48000), ASE_NotPresent);
    ASIOClockSource clock = {};
    LONG count = 7;
    EXPECT_EQ(driver->getClockSources(&clock, &count), ASE_NotPresent);
    EXPECT_EQ(count, 7) << "nothing written";
    EXPECT_EQ(driver->setClockSource(0), ASE_NotPresent);
    ASIOSamples position = {};
    ASIOTimeStamp stamp = {};
    EXPECT_EQ(driver->getSamplePosition(&position, &stamp), ASE_NotPresent);
    ASIOChannelInfo info = {};
    EXPECT_EQ(driver->getChannelInfo(&info), ASE_NotPresent);
    // One input buffer on channel 0 with 256 frames, refused like the other calls that need the
    // device.
    ASIOBufferInfo buffer = {ASIOTrue, 0, {nullptr, nullptr}};
    ASIOCallbacks callbacks = {};
    EXPECT_EQ(driver->createBuffers(&buffer, 1, 256, &callbacks), ASE_NotPresent);
    EXPECT_EQ(driver->disposeBuffers(), ASE_NotPresent);
    EXPECT_EQ(driver->start(), ASE_NotPresent);
    EXPECT_EQ(driver->stop(), ASE_NotPresent);
    // outputReady is the only call here that answers ASE_OK with no device.
    EXPECT_EQ(driver->outputReady(), ASE_OK);
  });
}

TEST_F(NoDevice, FutureSelectors) {
  // Selectors and the driver's answer without a device: the two input-monitor ones succeed, the
  // other known ones report no device, and 0, 17 and -1 are answered as invalid parameters.
  struct Case {
    LONG selector;
    ASIOError expected;
  } cases[] = {
      {kAsioSetInputMonitor, ASE_SUCCESS},
      {kAsioCanInputMonitor, ASE_SUCCESS},
      {kAsioEnableTimeCodeRead, ASE_NotPresent},
      {kAsioTransport, ASE_NotPresent},
      {kAsioCanOutputMeter, ASE_NotPresent},
      {0, ASE_InvalidParameter},
      {17, ASE_InvalidParameter},
      {-1, ASE_InvalidParameter},
  };
  WithDriver([&](IASIO* driver) {
    // Every selector is passed a null parameter; the selector value is printed on a mismatch.
    for (const Case& c : cases) EXPECT_EQ(driver->future(c.selector, nullptr), c.expected) << c.selector;
  });
}

// Until the settings program is installed its start fails; the user sees
// the command line in a message box and the host still gets ASE_OK.
TEST_F(NoDevice, ControlPanelStartsTheSettingsProgramOrSaysItCouldNot) {
  WithDriver([](IASIO* driver) { EXPECT_EQ(driver->controlPanel(), ASE_OK); });
  // Each start attempt is recorded, failed ones included; a process id of 0 marks that nothing
  // ran.
  auto starts = sim::Programs::Of(machine).starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].commandLine, u"Movapanl.exe DrvConfig 0");
  EXPECT_EQ(starts[0].processId, 0u) << "not installed";
  auto boxes = sim::ui::Desktop::Of(machine).messageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, u"Movapanl.exe DrvConfig 0");
}

TEST_F(NoDevice, AnInstalledSettingsProgramIsStarted) {
  sim::ProgramImage image;
  image.fileName = u"Movapanl.exe";
  std::u16string seen;
  image.entry = [&seen](HINSTANCE, const std::u16string& commandLine) {
    seen = commandLine;
    return 0;
  };
  // Installing an image under the expected file name lets the start succeed; its entry records the
  // command line it receives.
  sim::Programs::Of(machine).Install(image);
  WithDriver([](IASIO* driver) { EXPECT_EQ(driver->controlPanel(), ASE_OK); });
  auto starts = sim::Programs::Of(machine).starts();
  ASSERT_EQ(starts.size(), 1u);
  ASSERT_NE(starts[0].processId, 0u);
  // Waiting for the exit ensures the entry has run and set seen before it is compared.
  EXPECT_TRUE(sim::Programs::Of(machine).WaitForExit(starts[0].processId).has_value());
  EXPECT_EQ(seen, u"Movapanl.exe DrvConfig 0");
  // A successful start shows no message box, unlike the uninstalled case.
  EXPECT_TRUE(sim::ui::Desktop::Of(machine).messageBoxes().empty());
}

}  // namespace
}  // namespace asiotest
