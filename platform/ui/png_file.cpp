// PNG files of 8-bit RGB images, through libpng's simplified API.

#include <png.h>

#include "platform/sim/window_face.h"

namespace sim::ui {

// Expects pixels to hold width × height × 3 bytes with packed rows; a row stride of 0 lets libpng
// derive it, so 640 wide gives 1920 bytes per row.
bool WritePng(const std::string& path, const RgbImage& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width);
  png.height = static_cast<png_uint_32>(image.height);
  png.format = PNG_FORMAT_RGB;
  return png_image_write_to_file(&png, path.c_str(), 0, image.pixels.data(), 0, nullptr) != 0;
}

bool ReadPng(const std::string& path, RgbImage* image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path.c_str())) return false;
  // Set after the header is read, so libpng converts any file to 8-bit RGB and PNG_IMAGE_SIZE
  // sizes the buffer for that format.
  png.format = PNG_FORMAT_RGB;
  image->width = static_cast<int>(png.width);
  image->height = static_cast<int>(png.height);
  image->pixels.resize(PNG_IMAGE_SIZE(png));
  bool ok = png_image_finish_read(&png, nullptr, image->pixels.data(), 0, nullptr) != 0;
  png_image_free(&png);
  return ok;
}

}  // namespace sim::ui
