/*
 * Encodes a text as a QR code at error-correction level M and draws it as an 8-bit grayscale PNG
 * held in memory. encode wraps the libqrencode result in a unique_ptr that frees it. pixels scales
 * each dark module to an 8 by 8 black block inside a white margin. qr_png sizes the square image
 * from the code's width and runs libpng's simplified writer twice.
 */
#include "platform/qr_png.hpp"

#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/errors.hpp"

namespace tavro {

namespace {

constexpr int kModulePixels = 8;
constexpr int kQuietModules = 4;

struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

std::unique_ptr<QRcode, QrFree> encode(const std::string& text) {
  // Cleared so that a leftover errno is not taken as the encoder's reason for failing.
  errno = 0;
  QRcode* code =
      QRcode_encodeData(static_cast<int>(text.size()),
                        reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M);
  if (code == nullptr) {
    if (errno == ERANGE) throw value_error("the text is too long for a QR code");
    throw os_error(errno != 0 ? std::strerror(errno) : "the QR encoder failed");
  }
  return std::unique_ptr<QRcode, QrFree>(code);
}

// One byte a pixel, 0 black and 255 white.
std::vector<unsigned char> pixels(const QRcode& code, int side) {
  std::vector<unsigned char> out(static_cast<size_t>(side) * side, 255);
  for (int y = 0; y < code.width; ++y) {
    for (int x = 0; x < code.width; ++x) {
      // Bit 0 of each module byte marks a dark module.
      if ((code.data[y * code.width + x] & 1U) == 0) continue;
      for (int dy = 0; dy < kModulePixels; ++dy) {
        const int row = (y + kQuietModules) * kModulePixels + dy;
        const int col = (x + kQuietModules) * kModulePixels;
        std::memset(&out[static_cast<size_t>(row) * side + col], 0, kModulePixels);
      }
    }
  }
  return out;
}

}  // namespace

std::string qr_png(const std::string& text) {
  const auto code = encode(text);
  // A version 1 code is 21 modules wide, so its side is (21 + 8) * 8 = 232 pixels.
  const int side = (code->width + 2 * kQuietModules) * kModulePixels;
  const auto gray = pixels(*code, side);

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(side);
  image.height = static_cast<png_uint_32>(side);
  image.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  // The first call measures, the second writes.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, gray.data(), side, nullptr)) {
    throw os_error(std::string("PNG: ") + image.message);
  }
  std::string png(size, '\0');
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, gray.data(), side, nullptr)) {
    throw os_error(std::string("PNG: ") + image.message);
  }
  // Trims the buffer to the byte count the writing call reported.
  png.resize(size);
  return png;
}

}  // namespace tavro
