// The desktop on a real X display: each visible dialog in a window of its
// own, drawn from its controls' live state (FLTK), with mouse and keyboard
// input turned into the desktop's input calls, and message boxes without a
// scripted answer asked on screen. Screenshots are drawn off screen by the
// same code and written as PNG. Runs on a thread of its own; the machine
// should run in real time while a person uses it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/sim/desktop.h"

namespace sim::ui {

class WindowFace {
 public:
  explicit WindowFace(Desktop& desktop);
  ~WindowFace();
  WindowFace(const WindowFace&) = delete;
  WindowFace& operator=(const WindowFace&) = delete;

  // Whether an X display can be opened ($DISPLAY).
  static bool DisplayAvailable();
  // Waits (wall-clock) until the window of a top-level window is shown.
  bool WaitShown(HWND topLevel, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Writes the window's client area as drawn to a PNG file.
  bool Screenshot(HWND topLevel, const std::string& path);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Colours the face draws with, for tests that read screenshots.
struct FaceColours {
  static constexpr uint8_t kBackground[3] = {240, 240, 240};
  static constexpr uint8_t kOutline[3] = {112, 112, 112};  // buttons, boxes, lists
};

// 8-bit RGB images, rows top first.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height * 3
  const uint8_t* at(int x, int y) const { return &pixels[(static_cast<size_t>(y) * width + x) * 3]; }
};
bool WritePng(const std::string& path, const RgbImage& image);
bool ReadPng(const std::string& path, RgbImage* image);

}  // namespace sim::ui
