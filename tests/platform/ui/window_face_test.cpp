// The test dialog on an X display (Xvfb in tests): the screenshot the face
// writes puts each control's outline where the template puts the control.

#include <gtest/gtest.h>

#include "platform/sim/window_face.h"
#include "tests/platform/ui/ui_fixture.h"

namespace {

using sim::ui::FaceColours;

bool Is(const uint8_t* pixel, const uint8_t colour[3]) {
  return pixel[0] == colour[0] && pixel[1] == colour[1] && pixel[2] == colour[2];
}

class WindowFaceTest : public UiTest {};

TEST_F(WindowFaceTest, ScreenshotShowsControlsWhereTheTemplatePutsThem) {
  if (!sim::ui::WindowFace::DisplayAvailable()) GTEST_SKIP() << "no X display";
  TestDialog dialog;
  sim::SimulatedThread app(machine, [&] { dialog.DoModal(); });
  HWND window = desktop.WaitForWindow(u"Test Settings");
  ASSERT_NE(window, nullptr);
  desktop.PickComboItem(desktop.Control(window, IDC_RATES), 1);
  desktop.Settle();

  sim::ui::WindowFace face(desktop);
  ASSERT_TRUE(face.WaitShown(window));
  std::string path = std::string(UI_SCREENSHOT_DIR) + "/test_dialog.png";
  ASSERT_TRUE(face.Screenshot(window, path));
  sim::ui::RgbImage image;
  ASSERT_TRUE(sim::ui::ReadPng(path, &image));

  RECT client = desktop.State(window)->client;
  EXPECT_EQ(image.width, client.right - client.left);
  EXPECT_EQ(image.height, client.bottom - client.top);
  // Each boxed control's outline lies on its rectangle's edges, with the
  // dialog's background just outside.
  for (int id : {IDOK, IDCANCEL, IDC_APPLY, IDC_RATES}) {
    SCOPED_TRACE(id);
    RECT r = desktop.State(desktop.Control(window, id))->rect;
    int midX = (r.left + r.right) / 2, midY = (r.top + r.bottom) / 2;
    EXPECT_TRUE(Is(image.at(r.left, midY), FaceColours::kOutline));
    EXPECT_TRUE(Is(image.at(r.right - 1, midY), FaceColours::kOutline));
    EXPECT_TRUE(Is(image.at(midX, r.bottom - 1), FaceColours::kOutline));
    EXPECT_TRUE(Is(image.at(r.left - 1, midY), FaceColours::kBackground));
    EXPECT_TRUE(Is(image.at(r.right, midY), FaceColours::kBackground));
    EXPECT_TRUE(Is(image.at(midX, r.bottom), FaceColours::kBackground));
  }

  desktop.PressKey(window, VK_RETURN);
  app.Join();
}

}  // namespace
