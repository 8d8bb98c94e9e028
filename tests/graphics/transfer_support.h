// Shared pieces of the transfer tests: random pixels, the pending error
// taken and cleared, a shown image beside a private twin, and a
// hardware-image fixture without a GL context.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "runtime/core/error.h"
#include "runtime/core/handle_list.h"
#include "runtime/core/program.h"
#include "runtime/display/frame_builder.h"
#include "runtime/display/hardware_image.h"
#include "runtime/screen/screen_mode.h"
#include "tests/graphics/graphics_support.h"
#include "tests/support/fake_host.h"

// Every pixel of an image set to a random value within its colour mask.
inline void fill_random(ImageRecord* img, std::mt19937& rng) {
  for (int32_t y = 0; y < img->height; ++y)
    for (int32_t x = 0; x < img->width; ++x) pic_set(img, x, y, uint32_t(rng()) & img->color_mask);
}

// The pending error number (0 when none), cleared.
inline int32_t take_error() {
  int32_t e = error_pending.load();
  error_state_reset();
  return e;
}

// All pixel values of an image, row after row.
inline std::vector<uint32_t> pixels_of(const ImageRecord* img) {
  std::vector<uint32_t> v;
  v.reserve(size_t(img->width) * img->height);
  for (int32_t y = 0; y < img->height; ++y)
    for (int32_t x = 0; x < img->width; ++x) v.push_back(pic_pixel(img, x, y));
  return v;
}

// A shown image, whose pixels the frame builder may read (the screen page of
// a palette mode, or a 32-bit program image made the screen), and a program
// image of the same size and mode that no other thread reads. The statements
// reach the first through shared accesses and the second through plain
// ones; drawn alike, the two must end up alike. (No builder runs here.)
struct ShownAndPrivate {
  ImageRecord* shown;
  ImageRecord* twin;
};

// A shown page of the mode (a 320x200 image made the screen for mode 32) and
// a private twin of the same size, both filled with the same random pixels.
inline ShownAndPrivate shown_and_private(int32_t mode, uint32_t seed) {
  if (mode == 32)
    screen_set(image_new(320, 200, 32, 1), 0, 0, 0, 0, SCREEN_MODE_GIVEN);
  else
    screen_set(mode, 0, 0, 0, 0, SCREEN_MODE_GIVEN);
  EXPECT_EQ(take_error(), 0) << "screen " << mode;
  ShownAndPrivate r{image_display.load(), nullptr};
  const int32_t slot = image_alloc(r.shown->width, r.shown->height, mode);
  EXPECT_NE(slot, 0);
  r.twin = image_record(slot);
  EXPECT_TRUE(image_is_shared(r.shown));
  EXPECT_FALSE(image_is_shared(r.twin));
  EXPECT_EQ(r.shown->bytes_per_pixel, r.twin->bytes_per_pixel);
  EXPECT_EQ(r.shown->color_mask, r.twin->color_mask);
  r.twin->blend_off = r.shown->blend_off;
  std::mt19937 rng(seed);
  fill_random(r.shown, rng);
  image_pixels_move(r.twin, r.twin->pixels, r.shown->pixels, image_pixel_bytes(r.shown));
  return r;
}

// Two program images alike, filled with the same random pixels: the other
// image of a transfer, one beside the shown page and one beside its twin.
inline void random_images_alike(ImageRecord* images[2], int32_t width, int32_t height, int32_t mode,
                                uint32_t seed) {
  for (int k = 0; k < 2; ++k) {
    images[k] = gfx_test_image(width, height, mode);
    std::mt19937 rng(seed);
    fill_random(images[k], rng);
  }
}

// Graphics fixture with the hardware-image and command lists ready.
class HardwareGraphicsFixture : public GraphicsFixture {
 protected:
  void SetUp() override {
    GraphicsFixture::SetUp();
    program_state_reset();
    fake_dialogs_install();
    frame_builder_init();
    hardware_image_init();
  }
  void TearDown() override {
    hardware_image_init();
    GraphicsFixture::TearDown();
  }
  // A deferred hardware image; its program handle.
  int32_t hardware_new(int32_t width, int32_t height) {
    int32_t index = hardware_image_new(width, height, nullptr, HARDWARE_IMAGE_DEFERRED);
    EXPECT_GT(index, 0);
    return index - HARDWARE_INDEX_BIAS;
  }
  const HardwareCommand* last_command() {
    int32_t last = hardware_commands.last.load();
    return last ? static_cast<const HardwareCommand*>(list_get(hardware_command_list, last))
                : nullptr;
  }
};
