// Hardware images without a GL context: handles and records, the deferred
// kinds of hardware_image_new, the image statements that reach hardware
// images (copy to mode 33, free, blend, width and height), the padding to
// powers of two, the rectangle texture coordinates and the triangle
// widening. (Uploads, render targets and drawing are tested in a real
// window by display_test.cpp.)
#include "runtime/display/hardware_image.h"
#include "runtime/display/renderer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/core/error.h"
#include "runtime/core/handle_list.h"
#include "runtime/core/memory.h"
#include "runtime/core/program.h"
#include "runtime/display/display_hooks.h"
#include "runtime/display/frame_builder.h"
#include "runtime/host/host.h"
#include "runtime/screen/font.h"
#include "runtime/screen/image.h"
#include "runtime/screen/palette.h"
#include "runtime/screen/screen_mode.h"
#include "tests/support/fake_host.h"
#include "tests/support/runtime_setup.h"

namespace {

// Each test starts from a reset runtime with captured dialog boxes and an emptied hardware image
// table; TearDown clears the table again before the runtime reset, so records a test leaves behind
// are released.
struct HardwareImageTest : ::testing::Test {
  void SetUp() override {
    runtime_reset();
    fake_dialogs_install();
    hardware_image_init();
  }
  void TearDown() override {
    hardware_image_init();  // frees kept pixels
    runtime_reset();
  }
  // Reads the pending error code and clears it, so the next check starts from 0 and one test
  // step's error cannot leak into the next.
  int32_t take_error() {
    int32_t e = error_pending.load();
    error_state_reset();
    return e;
  }
  // Fetches a queued hardware command by its index in hardware_command_list; the indices come from
  // hardware_commands.first and last.
  HardwareCommand* command(int32_t index) {
    return static_cast<HardwareCommand*>(list_get(hardware_command_list, index));
  }
};

TEST_F(HardwareImageTest, HandlesAndLookups) {
  // hardware_image_new answers the list index, starting at 1, while hardware_image_get takes the
  // program's handle: here -16777215 finds record 1 and -16777214 finds record 2.
  int32_t first = hardware_image_new(3, 2, nullptr, HARDWARE_IMAGE_DEFERRED);
  ASSERT_EQ(first, 1);
  int32_t second = hardware_image_new(5, 4, nullptr, HARDWARE_IMAGE_DEFERRED);
  ASSERT_EQ(second, 2);
  HardwareImage* r = hardware_image_get(-16777215);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->width, 3);
  EXPECT_EQ(r->height, 2);
  EXPECT_EQ(hardware_image_get(-16777214)->width, 5);
  EXPECT_EQ(hardware_image_index(-16777215), 1);
  // Handles that map to index 0, to the unused index 3, or to no hardware image at all (positive,
  // small negative, INT32_MIN) all answer nullptr.
  const int32_t none[] = {-8388608, -16777216, -16777217, -16777213, 0, 1, -2, INT32_MIN};
  for (int32_t h : none) EXPECT_EQ(hardware_image_get(h), nullptr) << h;
  // The start values of a record.
  EXPECT_EQ(r->valid.load(), 1);
  EXPECT_EQ(r->depth_mode, 1);
  EXPECT_EQ(r->min_filter, -1);
  EXPECT_EQ(r->mag_filter, -1);
  EXPECT_EQ(r->wrap, -1);
  EXPECT_EQ(r->upload_mode, HARDWARE_UPLOAD_EXACT);
  EXPECT_EQ(r->texture, 0u);
  // A cleared valid flag hides the record from the program.
  r->valid.store(0);
  EXPECT_EQ(hardware_image_get(-16777215), nullptr);
  // The record stays in the list; only the program's lookup skips it.
  EXPECT_NE(list_get(hardware_image_list, 1), nullptr);
}

TEST_F(HardwareImageTest, DeferredPixelsAreKeptCopiedOrTakenOver) {
  // Without HARDWARE_IMAGE_COPY the record keeps this very malloc'd buffer as its kept pixels, so
  // the test must not free it; the fixture's TearDown does that.
  uint32_t* own = static_cast<uint32_t*>(malloc(4 * 4));
  for (int i = 0; i < 4; i++) own[i] = 0xFF000000u + i;
  int32_t taken = hardware_image_new(2, 2, own, HARDWARE_IMAGE_DEFERRED);
  EXPECT_EQ(static_cast<HardwareImage*>(list_get(hardware_image_list, taken))->kept_pixels, own);

  std::vector<uint32_t> mine = {1, 2, 3, 4, 5, 6};
  // With HARDWARE_IMAGE_COPY the record gets its own buffer, so the later change of mine[0] to 99
  // leaves kept_pixels[0] at 1.
  int32_t copied = hardware_image_new(3, 2, mine.data(),
                                      HARDWARE_IMAGE_DEFERRED | HARDWARE_IMAGE_COPY);
  auto* r = static_cast<HardwareImage*>(list_get(hardware_image_list, copied));
  ASSERT_NE(r->kept_pixels, nullptr);
  EXPECT_NE(r->kept_pixels, mine.data());
  mine[0] = 99;
  EXPECT_EQ(r->kept_pixels[0], 1u);
  EXPECT_EQ(r->kept_pixels[5], 6u);

  // No pixels given: a zero-filled buffer of 2 x 3 = 6 pixels is kept.
  int32_t blank = hardware_image_new(2, 3, nullptr, HARDWARE_IMAGE_DEFERRED);
  r = static_cast<HardwareImage*>(list_get(hardware_image_list, blank));
  ASSERT_NE(r->kept_pixels, nullptr);
  for (int i = 0; i < 6; i++) EXPECT_EQ(r->kept_pixels[i], 0u);

  // A zero or negative side is refused with handle 0, and so is 70000 x 70000, which is 4.9
  // billion pixels.
  EXPECT_EQ(hardware_image_new(0, 5, nullptr, HARDWARE_IMAGE_DEFERRED), 0);
  EXPECT_EQ(hardware_image_new(5, -1, nullptr, HARDWARE_IMAGE_DEFERRED), 0);
  EXPECT_EQ(hardware_image_new(70000, 70000, nullptr, HARDWARE_IMAGE_DEFERRED), 0);
}

TEST_F(HardwareImageTest, FreeOfAMissingImageOnlyReports) {
  int32_t a = hardware_image_new(1, 1, nullptr, HARDWARE_IMAGE_DEFERRED);
  free_hardware_img(a);  // no texture: nothing for OpenGL to delete
  EXPECT_EQ(list_get(hardware_image_list, a), nullptr);
  // Freeing an image that exists shows no dialog.
  EXPECT_TRUE(fake_dialogs_taken().empty());
  // Both the repeated free of index a and the never-used index 77 raise the alert, giving the two
  // boxes checked below.
  free_hardware_img(a);
  free_hardware_img(77);
  std::vector<FakeBox> boxes = fake_dialogs_taken();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].text, "free_hardware_img: image does not exist");
  EXPECT_EQ(boxes[0].title, "Alert");
}

// The image statements that reach hardware images through their hooks.
struct HardwareImageStatementTest : HardwareImageTest {
  void SetUp() override {
    HardwareImageTest::SetUp();
    // The hooks route image_copy, image_free, the blend statements and the size queries to
    // hardware images when they are given a hardware handle.
    display_hooks_install();
    screen_init();
  }
};

TEST_F(HardwareImageStatementTest, CopyFreeBlendAndSize) {
  // image_new answers a negative handle; its record is found by the negated value.
  int32_t picture = image_new(3, 2, 32, 1);
  ASSERT_LT(picture, 0);
  ImageRecord* rec = image_record(-picture);
  for (int i = 0; i < 6; i++) image_pixels32(rec).store(size_t(i), 0xFF100000u + uint32_t(i));

  // The free request queued below must carry this serial as its order.
  frame_ring.next_serial.store(42);
  int32_t handle = image_copy(picture, 33, 1);
  ASSERT_EQ(take_error(), 0);
  ASSERT_TRUE(image_handle_is_hardware(handle)) << handle;
  HardwareImage* h = hardware_image_get(handle);
  ASSERT_NE(h, nullptr);
  ASSERT_NE(h->kept_pixels, nullptr);
  // The hardware image keeps a copy, not the 32-bit image's own pixel memory.
  EXPECT_NE(reinterpret_cast<uintptr_t>(h->kept_pixels), rec->pixels.address());
  EXPECT_EQ(h->kept_pixels[5], 0xFF100005u);
  EXPECT_EQ(image_width(handle, 1), 3);
  EXPECT_EQ(image_height(handle, 1), 2);

  image_blend_off(handle, 1);
  EXPECT_EQ(h->blending_off, 1);
  image_blend_on(handle, 1);
  EXPECT_EQ(h->blending_off, 0);
  EXPECT_EQ(take_error(), 0);

  // Free: invalid at once, a free request of the current serial is queued.
  image_free(handle, 1);
  EXPECT_EQ(take_error(), 0);
  EXPECT_EQ(hardware_image_get(handle), nullptr);
  int32_t last = hardware_commands.last.load();
  ASSERT_NE(last, 0);
  // first equal to last means the free queued exactly one command.
  EXPECT_EQ(hardware_commands.first.load(), last);
  EXPECT_EQ(command(last)->kind, HARDWARE_CMD_FREE_REQUEST);
  EXPECT_EQ(command(last)->source, hardware_image_index(handle));
  EXPECT_EQ(command(last)->order, 42);
  EXPECT_EQ(command(last)->rendered.load(), 0);

  // A second free, and handles that name no hardware image: invalid handle.
  image_free(handle, 1);
  EXPECT_EQ(take_error(), ERR_INVALID_HANDLE);
  // -16777000 maps to an index that was never created.
  image_free(-16777000, 1);
  EXPECT_EQ(take_error(), ERR_INVALID_HANDLE);
  image_width(handle, 1);
  EXPECT_EQ(take_error(), ERR_INVALID_HANDLE);

  // Mode 33 needs a 32-bit source.
  int32_t palette_image = image_new(4, 4, 13, 1);
  ASSERT_EQ(take_error(), 0);
  image_copy(palette_image, 33, 1);
  EXPECT_EQ(take_error(), ERR_ILLEGAL_FUNCTION_CALL);
}

TEST_F(HardwareImageTest, PaddingToPowersOfTwo) {
  const int32_t w = 640, h = 400;
  std::vector<uint32_t> pic(size_t(w) * h);
  // Every pixel gets a varied value, so a misplaced copy cannot pass by matching a neighbour.
  for (size_t i = 0; i < pic.size(); i++) pic[i] = uint32_t(i * 2654435761u);
  int32_t pw = 0, ph = 0;
  // 640 pads to 1024 and 400 to 512; each source row sits at the start of a padded row, the last
  // column is repeated at x = w, the last row at y = h, and the last pixel fills the corner.
  const uint32_t* out = hardware_pixels_pad(pic.data(), w, h, &pw, &ph);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(pw, 1024);
  EXPECT_EQ(ph, 512);
  for (int32_t y = 0; y < h; y += 37) {
    EXPECT_EQ(memcmp(out + size_t(y) * pw, pic.data() + size_t(y) * w, size_t(w) * 4), 0) << y;
    EXPECT_EQ(out[size_t(y) * pw + w], pic[size_t(y) * w + w - 1]) << y;  // edge repeated
  }
  EXPECT_EQ(out[size_t(h - 1) * pw + w], pic[size_t(h - 1) * w + w - 1]);
  for (int32_t x = 0; x < w; x += 41) EXPECT_EQ(out[size_t(h) * pw + x], pic[size_t(h - 1) * w + x]);
  EXPECT_EQ(out[size_t(h) * pw + w], pic[size_t(h - 1) * w + w - 1]);  // the corner

  const uint32_t row[3] = {7, 8, 9};
  // A 3 x 1 row pads to 4 x 1 by repeating 9; a 1 x 3 column pads the same way downward.
  out = hardware_pixels_pad(row, 3, 1, &pw, &ph);
  EXPECT_EQ(pw, 4);
  EXPECT_EQ(ph, 1);
  EXPECT_EQ(out[2], 9u);
  EXPECT_EQ(out[3], 9u);
  const uint32_t column[3] = {7, 8, 9};
  out = hardware_pixels_pad(column, 1, 3, &pw, &ph);
  EXPECT_EQ(pw, 1);
  EXPECT_EQ(ph, 4);
  EXPECT_EQ(out[3], 9u);
  // Already powers of two: the pixels themselves.
  std::vector<uint32_t> square(64 * 16);
  // When both sides are already powers of two no copy is made; the input pointer comes back.
  EXPECT_EQ(hardware_pixels_pad(square.data(), 64, 16, &pw, &ph), square.data());
  EXPECT_EQ(hardware_pixels_pad(row, 1, 1, &pw, &ph), row);

  const struct {
    int32_t side, padded;
  } sides[] = {{1, 1}, {2, 2}, {3, 4}, {640, 1024}, {1024, 1024}, {1025, 2048}, {16385, 32768}};
  // Each side rounds up to the next power of two, e.g. 1025 to 2048 and 16385 to 32768.
  for (const auto& s : sides) EXPECT_EQ(hardware_pad_side(s.side), s.padded) << s.side;
}

TEST(HardwareTexCoords, RectanglesInsetIntoTheOuterPixels) {
  const struct {
    float s1, s2, size, t1, t2;
  } cases[] = {
      {0, 0, 1, 0.01f, 0.99f},             // one pixel of a 1 x 1 image
      {0, 9, 10, 0.001f, 0.999f},
      {9, 0, 10, 0.999f, 0.001f},          // mirrored: each edge keeps its own source value
      {2, 5, 1024, 2.01f / 1024, 5.99f / 1024},  // padded texture: against the texture size
  };
  for (const auto& c : cases) {
    float t1, t2;
    // The lower edge gets source + 0.01 and the upper edge source + 0.99, both divided by size:
    // {0, 9, 10} gives 0.01 / 10 = 0.001 and 9.99 / 10 = 0.999. In the mirrored case 9 keeps 0.999
    // even though it is the first edge.
    gl_quad_tex_range(c.s1, c.s2, c.size, &t1, &t2);
    EXPECT_FLOAT_EQ(t1, c.t1) << c.s1 << " " << c.s2;
    EXPECT_FLOAT_EQ(t2, c.t2) << c.s1 << " " << c.s2;
  }
}

TEST(HardwareTriangles, WideningCoversWholePixels) {
  const struct {
    float in[3];
    float scale;
    int32_t origin;
    int32_t out[3];
  } cases[] = {
      {{10, 20, 15}, 0, 0, {10, 21, 16}},      // 20 lands on 21
      {{20, 10, 15}, 0, 0, {21, 10, 16}},
      {{5, 5, 5}, 0, 0, {5, 5, 5}},            // all equal: g = 1
      {{0, 1, 0}, 0, 0, {0, 2, 0}},            // g = 2
      {{10.7f, 20.2f, 15}, 0, 0, {11, 21, 16}},
      {{-0.5f, 3, 1}, 0, 0, {-1, 4, 1}},       // trunc toward zero: mn = 0
      {{10, 20, 15}, 1, 0, {10, 21, 16}},      // the window at scale 1
      {{10, 20, 15}, 2, 5, {25, 47, 36}},      // round(10 x 2 + 5) + round(2 x (x - 10) x 1.1)
      {{10, 20, 15}, 2.7f, 96, {123, 153, 138}},
  };
  for (const auto& c : cases) {
    int32_t out[3];
    // The lowest vertex maps to round(lowest x scale + origin), e.g. round(10 x 2.7 + 96) = 123.
    // The others spread from it by more than their scaled distance: 20 lands 30 above it, against
    // 27 scaled.
    gl_triangle_widen(c.in, c.scale, c.origin, out);
    for (int i = 0; i < 3; i++)
      EXPECT_EQ(out[i], c.out[i]) << c.in[0] << "," << c.in[1] << "," << c.in[2] << " scale "
                                  << c.scale << " vertex " << i;
  }
  int32_t out[3];
  const float huge[3] = {-1e30f, 1e30f, 0};
  gl_triangle_widen(huge, 3.0f, 0, out);  // defined, no overflow
  // Even at extreme inputs the lowest vertex does not end up above the vertex at 0.
  EXPECT_LE(out[0], out[2]);
}

}  // namespace
