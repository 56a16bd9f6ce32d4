// The settings dialog on a live unit: its texts, the slider and what each
// level means, Default, Revert, Close and Apply, and what reaches the
// driver: the record, its registry values and the rules for clients that
// stream meanwhile.
#include <windows.h>

#include "common/control_codes.h"
#include "settings/resource.h"
#include "tests/settings/settings_fixture.h"
#include "tests/support/asio_test_client.h"

namespace settingstest {
namespace {

// Builds a meter's text as one capital O per step, so Meter(3) is "OOO".
std::u16string Meter(int count) { return std::u16string(static_cast<size_t>(count), u'O'); }

// The driver is first set to level 7, so the slider and texts must come from the driver and not
// from the default 5: at 48000 Hz level 7 reads 512 samples, the real-time meter 10 - 7 = 3
// letters and the stability meter 7 + 1 = 8.
TEST_F(SettingsProgramTest, StartShowsTheTextsAndTheDriversLevel) {
  ChangeDriverSettings([](SETTINGS_RECORD& r) { r.BufSize2 = 7; });
  HWND dialog = LaunchAndWait();
  ASSERT_NE(dialog, nullptr);

  // Here the whole title is compared; WaitForDialog only checks its beginning.
  EXPECT_EQ(desktop().State(dialog)->text, kTitle);
  struct Case {
    int control;
    const char16_t* text;
  } texts[] = {
      {IDC_BUFFER_GROUP, u"Audio Buffer Size"},   {IDC_BUFFER_MIN, u"Min."},
      {IDC_BUFFER_MAX, u"Max."},                  {IDC_PERFORMANCE_GROUP, u"Audio Streaming Performance"},
      {IDC_REALTIME_LABEL, u"Real Time:"},        {IDC_STABILITY_LABEL, u"Stability:"},
      {IDC_ASIO_GROUP, u"ASIO Setting"},          {IDC_ASIO_LABEL, u"ASIO Buffer Size:"},
      {IDC_MATCH_ASIO_RATE, u"Match with the ASIO sample rate"},
      {IDC_README, u"Show \"README\""},           {IDOK, u"Close"},
      {IDCANCEL, u"Revert"},                      {IDC_APPLY, u"Apply"},
      {IDC_DEFAULT, u"Default"},
  };
  // The control id goes into the failure message, so a mismatch names its control.
  for (const Case& c : texts) EXPECT_EQ(Text(dialog, c.control), c.text) << c.control;

  sim::ui::WindowState slider = Item(dialog, IDC_BUFFER_SLIDER);
  // A range of 0 to 9 gives the ten buffer levels.
  EXPECT_EQ(slider.rangeMin, 0);
  EXPECT_EQ(slider.rangeMax, 9);
  EXPECT_EQ(slider.pos, 7);
  EXPECT_EQ(Text(dialog, IDC_ASIO_BUFFER), u"  512 samples ( 48000 Hz)");
  EXPECT_EQ(Text(dialog, IDC_REALTIME_METER), Meter(3));
  EXPECT_EQ(Text(dialog, IDC_STABILITY_METER), Meter(8));
  // Apply starts disabled because nothing has changed yet.
  EXPECT_FALSE(Item(dialog, IDC_APPLY).enabled);
  EXPECT_FALSE(Item(dialog, IDC_README).enabled) << "no installation folder recorded";
  EXPECT_EQ(Item(dialog, IDC_MATCH_ASIO_RATE).check, BST_CHECKED) << "FsSyncOff is 0";

  // The unused check box must be both hidden and disabled, so neither a click nor the keyboard can
  // reach it.
  sim::ui::WindowState unused = Item(dialog, IDC_UNUSED_CHECK);
  EXPECT_FALSE(unused.visible);
  EXPECT_FALSE(unused.enabled);
  // These controls are hidden, yet the device and rate lists are still read below for their
  // contents.
  for (int hidden : {IDC_MATCH_ASIO_RATE, IDC_RATE_LIST, IDC_DEVICE_LIST, IDC_CLOCK_TEXT})
    EXPECT_FALSE(Item(dialog, hidden).visible) << hidden;
  // The hidden lists follow the unit all the same.
  sim::ui::WindowState units = Item(dialog, IDC_DEVICE_LIST);
  // The default setup has one high-speed unit, hence one entry, and it is selected.
  EXPECT_EQ(units.items, std::vector<std::u16string>{u"Tarvik ASIO"});
  EXPECT_EQ(units.curSel, 0);
  sim::ui::WindowState rates = Item(dialog, IDC_RATE_LIST);
  // Guards the index: a curSel of -1 for no selection would become a huge size_t.
  ASSERT_GE(rates.curSel, 0);
  EXPECT_EQ(rates.items[static_cast<size_t>(rates.curSel)], u" 48000 Hz");
}

// Eleven labels from IDC_TICK_FIRST are checked: the first ten must be centred within one pixel of
// the tick that TrackbarTickX computes for their level over the range 0 to 9, and the eleventh
// must be hidden.
TEST_F(SettingsProgramTest, LabelsStandUnderTheirTicks) {
  HWND dialog = LaunchAndWait();
  ASSERT_NE(dialog, nullptr);
  sim::ui::WindowState slider = Item(dialog, IDC_BUFFER_SLIDER);
  const int width = slider.rect.right - slider.rect.left;
  EXPECT_EQ(slider.tics, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9})) << "a tick at every level";

  // Integer midpoint: a rect from 10 to 31 gives 20.
  auto centre = [](const sim::ui::WindowState& s) { return (s.rect.left + s.rect.right) / 2; };
  for (int index = 0; index <= 10; ++index) {
    sim::ui::WindowState label = Item(dialog, IDC_TICK_FIRST + index);
    if (index > 9) {
      EXPECT_FALSE(label.visible) << "\"11\" has no level";
      continue;
    }
    EXPECT_TRUE(label.visible) << index;
    // A pixel of tolerance absorbs rounding in both the midpoint and the tick position.
    EXPECT_NEAR(centre(label), slider.rect.left + sim::ui::TrackbarTickX(width, 0, 9, index), 1) << index;
  }
  EXPECT_NEAR(centre(Item(dialog, IDC_DEFAULT_MARK)), slider.rect.left + sim::ui::TrackbarTickX(width, 0, 9, 5), 1)
      << "the marker stands under the default level";
}

// Each case restarts the program after setting a new driver rate. Up to 48 kHz the level table
// applies as it is, so 44100 Hz at level 0 gives 48; 96000 Hz at level 9 gives 2 x 2048 = 4096;
// 352800 Hz at level 2 gives 8 x 64 = 512.
TEST_F(SettingsProgramTest, AsioBufferTextAtTheDriverRateAndLevel) {
  struct Case {
    ULONG rate;
    int level;
    const char16_t* text;  // "%5d samples (%6d Hz)"
  } cases[] = {
      {48000, 5, u"  256 samples ( 48000 Hz)"},
      {44100, 0, u"   48 samples ( 44100 Hz)"},
      {96000, 9, u" 4096 samples ( 96000 Hz)"},   // up to 96 kHz: twice the 48 kHz row
      {352800, 2, u"  512 samples (352800 Hz)"},  // up to 384 kHz: eight times
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    // The rate is set before Launch, so the dialog reads it when it starts.
    SetDriverRate(c.rate);
    const DWORD id = Launch();
    HWND dialog = WaitForDialog(kTitle);
    ASSERT_NE(dialog, nullptr);
    DragTo(dialog, c.level);
    EXPECT_EQ(Text(dialog, IDC_ASIO_BUFFER), c.text);
    desktop().PressKey(dialog, VK_ESCAPE);  // Revert
    desktop().PressKey(dialog, VK_RETURN);  // Close: nothing to ask
    EXPECT_EQ(WaitForExit(id), 0u);
  }
  // Every run was reverted before closing, so no run may have shown any box.
  EXPECT_TRUE(MessageTexts().empty());
}

TEST_F(SettingsProgramTest, MetersAndTextsAtEveryLevel) {
  HWND dialog = LaunchAndWait();
  ASSERT_NE(dialog, nullptr);
  const char16_t* asio[] = {u"   48 samples ( 48000 Hz)", u"   48 samples ( 48000 Hz)", u"   64 samples ( 48000 Hz)",
                            u"   96 samples ( 48000 Hz)", u"  128 samples ( 48000 Hz)", u"  256 samples ( 48000 Hz)",
                            u"  384 samples ( 48000 Hz)", u"  512 samples ( 48000 Hz)", u" 1024 samples ( 48000 Hz)",
                            u" 2048 samples ( 48000 Hz)"};
  // Level 5, the starting position, comes last so that every drag actually moves the slider; going
  // back to it must still leave Apply enabled.
  for (int level : {0, 1, 2, 3, 4, 6, 7, 8, 9, 5}) {
    SCOPED_TRACE(level);
    DragTo(dialog, level);
    EXPECT_EQ(Item(dialog, IDC_BUFFER_SLIDER).pos, level);
    // Levels 0 and 1 both show 48 samples at 48000 Hz.
    EXPECT_EQ(Text(dialog, IDC_ASIO_BUFFER), asio[level]);
    EXPECT_EQ(Text(dialog, IDC_REALTIME_METER), Meter(10 - level));  // level 0: 10 letters
    // Level 9 gives 10 letters, mirroring the real-time meter.
    EXPECT_EQ(Text(dialog, IDC_STABILITY_METER), Meter(level + 1));
    EXPECT_TRUE(Item(dialog, IDC_APPLY).enabled);
  }
}

TEST_F(SettingsProgramTest, TheWheelNeverMovesTheSlider) {
  HWND dialog = LaunchAndWait();
  ASSERT_NE(dialog, nullptr);
  // One, three and five notches in both directions; none of them may leave level 5 or enable
  // Apply.
  for (int delta : {WHEEL_DELTA, -WHEEL_DELTA, 3 * WHEEL_DELTA, -5 * WHEEL_DELTA}) {
    desktop().Wheel(dialog, delta);
    // Settles after each turn, so the position is read only after the program has handled it.
    ASSERT_TRUE(desktop().Settle());
    EXPECT_EQ(Item(dialog, IDC_BUFFER_SLIDER).pos, 5) << delta;
  }
  EXPECT_FALSE(Item(dialog, IDC_APPLY).enabled);
}

// A client's ASIO info takes over from the driver rate: level 5 at 88200 Hz, which is at most 96
// kHz, shows twice the 48 kHz value of 256, that is 512.
TEST_F(SettingsProgramTest, AnAsioClientsRateIsShownInsteadOfTheDriverRate) {
  rig->RunClient([&] {
    // The ASIO driver reports its open units and its rate.
    ASIO_CLIENT_INFO_RECORD info = {0, {1, 88200}};
    ASSERT_TRUE(Request(1, IOCTL_ASIO_SET_CLIENT_INFO, &info, sizeof(info)));
  });
  HWND dialog = LaunchAndWait();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(Text(dialog, IDC_ASIO_BUFFER), u"  512 samples ( 88200 Hz)");

  rig->RunClient([&] {
    // A zeroed record reports no client, so once the display refreshes it falls back to the driver
    // rate: 256 samples at 48000 Hz.
    ASIO_CLIENT_INFO_RECORD gone = {};
    ASSERT_TRUE(Request(1, IOCTL_ASIO_SET_CLIENT_INFO, &gone, sizeof(gone)));
  });
  // Without advancing the simulated clock, the dialog would keep showing the client's rate.
  machine().RunFor(400 * sim::kMillisecond);  // one refresh
  ASSERT_TRUE(desktop().Settle());
  EXPECT_EQ(Text(dialog, IDC_ASIO_BUFFER), u"  256 samples ( 48000 Hz)");
}

TEST_F(SettingsProgramTest, RevertRestoresTheLevelAndKeepsTheDialogOpen) {
  HWND dialog = LaunchAndWait();
  ASSERT_NE(dialog, nullptr);
  for (int revert : {0, 1}) {  // the button, then Esc
    DragTo(dialog, 2);
    ASSERT_TRUE(Item(dialog, IDC_APPLY).enabled);
    if (revert == 0) ClickAndSettle(dialog, IDCANCEL);
    else {
      desktop().PressKey(dialog, VK_ESCAPE);
      // PressKey does not wait by itself, unlike ClickAndSettle, so this settles explicitly.
      ASSERT_TRUE(desktop().Settle());
    }
    EXPECT_EQ(Item(dialog, IDC_BUFFER_SLIDER).pos, 5);
    EXPECT_FALSE(Item(dialog, IDC_APPLY).enabled);
    EXPECT_TRUE(IsWindow(dialog));
  }
  // The driver still holds 5, so neither way of reverting sent anything to it.
  EXPECT_EQ(DriverSettings().BufSize2, 5u) << "nothing was sent";
}

// Default, then Close: the question comes exactly when the defaults differ
// from what the driver held.
TEST_F(SettingsProgramTest, DefaultThenCloseAsksOnlyWhenSomethingDiffers) {
  struct Case {
    const char* held;
    std::function<void(SETTINGS_RECORD&)> change;
    bool asks;
  } cases[] = {
      {"the defaults", [](SETTINGS_RECORD&) {}, false},
      {"level 3", [](SETTINGS_RECORD& r) { r.BufSize2 = 3; }, true},
      {"FsSyncOff 1", [](SETTINGS_RECORD& r) { r.FsSyncOff = 1; }, true},
      {"MidiInLite 1", [](SETTINGS_RECORD& r) { r.MidiInLite = 1; }, true},
      {"OptionA 12 (within 3 ms x 4 at level 5)", [](SETTINGS_RECORD& r) { r.OptionA = {1, 12}; }, false},
      {"OptionA 40 (clamped to 12)", [](SETTINGS_RECORD& r) { r.OptionA = {1, 40}; }, true},
      {"OptionB disabled, value 7 (cleared)", [](SETTINGS_RECORD& r) { r.OptionB = {0, 7}; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held);
    // ChangeDriverSettings reads, changes and writes back, so each case first restores these
    // values; otherwise the previous case's change would still be held.
    ChangeDriverSettings([](SETTINGS_RECORD& r) {
      r.BufSize2 = 5;
      r.FsSyncOff = 0;
      r.MidiInLite = 0;
      r.OptionA = {1, 0};
      r.OptionB = {1, 0};
    });
    ChangeDriverSettings(c.change);
    // Boxes pile up across cases, so only those shown after this count belong to this case.
    const size_t before = MessageTexts().size();

    const DWORD id = Launch();
    HWND dialog = WaitForDialog(kTitle);
    ASSERT_NE(dialog, nullptr);
    // Default enables Apply even where the driver already held the defaults; whether Close asks
    // depends on a real difference, as the cases show.
    ClickAndSettle(dialog, IDC_DEFAULT);
    EXPECT_EQ(Item(dialog, IDC_BUFFER_SLIDER).pos, 5);
    EXPECT_TRUE(Item(dialog, IDC_APPLY).enabled);
    ClickAndSettle(dialog, IDOK);
    EXPECT_EQ(WaitForExit(id), 0u);

    std::vector<std::u16string> shown = MessageTexts();
    // Drops the boxes of earlier cases; the count is cast to the iterator's signed difference
    // type.
    shown.erase(shown.begin(), shown.begin() + static_cast<long>(before));
    if (c.asks) EXPECT_EQ(shown, std::vector<std::u16string>{u"Apply configuration changes?"});
    else EXPECT_TRUE(shown.empty());
  }
}

// Both options start above any level's limit, so Apply at level 0 must rewrite both of them: the
// enabled one is clamped and the disabled one is set to zero.
TEST_F(SettingsProgramTest, ApplyClampsAnEnabledOptionToTheLevel) {
  ChangeDriverSettings([](SETTINGS_RECORD& r) {
    r.OptionA = {1, 50};
    r.OptionB = {0, 50};
  });
  HWND dialog = LaunchAndWait();
  ASSERT_NE(dialog, nullptr);
  DragTo(dialog, 0);
  ClickAndSettle(dialog, IDC_APPLY);

  SETTINGS_RECORD held = DriverSettings();
  EXPECT_EQ(held.BufSize2, 0u);
  EXPECT_EQ(held.OptionA.Enable, 1u);
  EXPECT_EQ(held.OptionA.Value, 2u) << "1 ms x 2 requests at level 0";
  EXPECT_EQ(held.OptionB.Value, 0u) << "disabled: cleared";
  EXPECT_EQ(held.MidiInLite, 1u) << "levels 0 to 4";
  EXPECT_EQ(held.FsSyncOff, 0u);
  // The registry is read directly, showing that Apply wrote the value without waiting for Close.
  EXPECT_EQ(registry().ReadDword(kCommonKey, "BufSize2"), 0u) << "saved at once";
  EXPECT_EQ(registry().ReadDword(kCommonKey, "MidiInLite"), 1u);
  EXPECT_FALSE(Item(dialog, IDC_APPLY).enabled);
  EXPECT_TRUE(MessageTexts().empty()) << "nothing streams: the change took effect";
  // No change waits in the driver.
  EXPECT_EQ(ChangeFlags(), 0u);
}

// Everything runs inside RunClient, so the stream keeps running while the dialog applies; the
// checks after the lambda see the state once the stream has stopped.
TEST_F(SettingsProgramTest, ApplyWhileAnAsioClientStreamsIsDeferredAndAsksForAReset) {
  rig->RunClient([&] {
    asiotest::AsioTestClient client(1);
    ASSERT_TRUE(client.Open());
    client.UseActiveRate();
    ASSERT_EQ(client.RegisterEvents(nullptr), 0u);
    ASSERT_EQ(client.CreateBuffers(256), 0u);
    ASSERT_EQ(client.Start(), 0u);
    client.FetchEventFlags();

    // The program is started while the client already streams.
    Launch();
    HWND dialog = WaitForDialog(kTitle);
    ASSERT_NE(dialog, nullptr);
    DragTo(dialog, 8);
    ClickAndSettle(dialog, IDC_APPLY);

    // Exactly one box: the in-use notice, and no question.
    EXPECT_EQ(MessageTexts(), std::vector<std::u16string>{EnglishString(IDS_DEVICE_IN_USE)});
    EXPECT_NE(client.FetchEventFlags() & 1u, 0u) << "the ASIO driver is asked to reset";
    ULONG flags = 0;
    // Request is called directly, because this code already runs in the test's client.
    ASSERT_TRUE(Request(1, IOCTL_DEV_GET_SETTINGS_CHANGE_FLAGS, &flags, sizeof(flags)));
    EXPECT_EQ(flags, 1u) << "the new level waits for the stream to end";
    EXPECT_EQ(registry().ReadDword(kCommonKey, "BufSize2"), 8u) << "saved at once";
    EXPECT_FALSE(Item(dialog, IDC_APPLY).enabled);

    // Closing now asks nothing (all applied) but repeats the notice.
    ClickAndSettle(dialog, IDOK);
    // The notice from Apply and its repeat on Close.
    EXPECT_EQ(MessageTexts().size(), 2u);
    EXPECT_EQ(MessageTexts().back(), EnglishString(IDS_DEVICE_IN_USE));
    ASSERT_EQ(client.Stop(), 0u);
  });
  EXPECT_EQ(ChangeFlags(), 0u) << "the stream ended: the level took effect";
  EXPECT_EQ(DriverSettings().BufSize2, 8u);
}

// Change flag 2, set by this client change, makes Apply show the power-cycle notice instead, yet
// the new level is still held.
TEST_F(SettingsProgramTest, ApplyOfAPowerCycleSettingSaysSo) {
  // A client changed an option that takes effect only after a power cycle.
  ChangeDriverSettings([](SETTINGS_RECORD& r) { r.DeviceOptionA = 0; });
  // Confirms that the flag is pending before the dialog opens.
  ASSERT_EQ(ChangeFlags(), 2u);
  HWND dialog = LaunchAndWait();
  ASSERT_NE(dialog, nullptr);
  DragTo(dialog, 4);
  ClickAndSettle(dialog, IDC_APPLY);
  EXPECT_EQ(MessageTexts(), std::vector<std::u16string>{EnglishString(IDS_POWER_CYCLE)});
  EXPECT_EQ(DriverSettings().BufSize2, 4u);
}

TEST_F(SettingsProgramTest, CloseWithChangesAppliesThemOnYes) {
  // No keeps the driver at 5, so the Yes run also starts from 5 and changes it to 1.
  for (int answer : {IDNO, IDYES}) {
    SCOPED_TRACE(answer);
    // Queued before launch, so the question on Close is answered without a person.
    desktop().QueueMessageBoxAnswer(answer);
    const DWORD id = Launch();
    HWND dialog = WaitForDialog(kTitle);
    ASSERT_NE(dialog, nullptr);
    DragTo(dialog, 1);
    ClickAndSettle(dialog, IDOK);
    EXPECT_EQ(WaitForExit(id), 0u);
    // The last box is checked, because boxes from the earlier run remain in the list.
    EXPECT_EQ(MessageTexts().back(), u"Apply configuration changes?");
    EXPECT_EQ(DriverSettings().BufSize2, answer == IDYES ? 1u : 5u);
  }
}

// The close box closes as Close does; the template's Cancel button is
// Revert, which would leave the dialog open.
TEST_F(SettingsProgramTest, TheCloseBoxClosesLikeClose) {
  desktop().QueueMessageBoxAnswer(IDYES);
  const DWORD id = Launch();
  HWND dialog = WaitForDialog(kTitle);
  ASSERT_NE(dialog, nullptr);
  DragTo(dialog, 6);
  // Uses the close box rather than any button; the queued Yes makes level 6 reach the driver.
  ASSERT_TRUE(desktop().Close(dialog));
  EXPECT_EQ(WaitForExit(id), 0u);
  EXPECT_EQ(MessageTexts(), std::vector<std::u16string>{u"Apply configuration changes?"});
  EXPECT_EQ(DriverSettings().BufSize2, 6u);
}

// The German user language changes the title, the buttons and the word Samples; the number format
// stays the same.
TEST_F(SettingsProgramTest, GermanTexts) {
  desktop().SetUserLanguage(0x407);
  Launch();
  // A title that begins with this text is enough.
  HWND dialog = WaitForDialog(u"Tarvik Treibereinstellungen");
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(Text(dialog, IDC_ASIO_BUFFER), u"  256 Samples ( 48000 Hz)");
  EXPECT_EQ(Text(dialog, IDOK), u"Schließen");
  EXPECT_EQ(Text(dialog, IDC_APPLY), u"Übernehmen");
}

}  // namespace
}  // namespace settingstest
