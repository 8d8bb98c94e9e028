// Rectangle transfers between images and arrays, and palettes from arrays.
#include "runtime/graphics/rect_transfer.h"
#include "runtime/files/file_statement.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "runtime/screen/view.h"
#include "runtime/screen/palette.h"
#include "runtime/screen/screen_mode.h"
#include "tests/graphics/transfer_support.h"

namespace {

using RectTransferTest = GraphicsFixture;
using Bytes = std::vector<uint8_t>;

// Every pixel layout of the block arrays.
struct BlockDepth {
  const char* name;
  int32_t mode;
  int32_t bits;
};
const BlockDepth kBlockDepths[] = {
    {"1bit", 2, 1}, {"2bit", 1, 2}, {"4planes", 12, 4}, {"8bit", 13, 8}, {"32bit", 32, 32},
};

// A get of the whole rectangle into an array of exactly its size.
Bytes get_block(int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  int64_t size = block_array_size(image_source->bits_per_pixel, std::abs(x2 - x1) + 1,
                                  std::abs(y2 - y1) + 1);
  EXPECT_GT(size, 0);
  Bytes a(size_t(size), 0xEE);
  // Through the statement's form on a view of the variable's bytes.
  ByteElement view{};
  gfx_block_get(float(x1), float(y1), float(x2), float(y2),
                byte_element_set(a.data(), int32_t(a.size()), &view), 0, 0);
  return a;
}

// ---- the array format ---------------------------------------------------------------------------

TEST_F(RectTransferTest, GetWritesTheLayoutOfEachDepth) {
  struct Case {
    const char* name;
    int32_t mode;
    int32_t w, h;
    std::vector<uint32_t> row0;  // pixels of the first row, left to right
    uint32_t field;
    size_t size;
    Bytes first_row;  // the array bytes of the first row
  };
  const Case cases[] = {
      {"1bit_10x3", 2, 10, 3, {1, 0, 1, 1, 0, 0, 0, 1, 0, 1}, 10, 4 + 3 * 2, {0xB1, 0x40}},
      {"2bit_5x2", 1, 5, 2, {3, 1, 2, 0, 2}, 10, 4 + 2 * 2, {0xD8, 0x80}},
      {"4planes_9x1", 12, 9, 1, {1, 2, 4, 8, 15, 0, 0, 0, 9}, 9, 4 + 4 * 2,
       {0x88, 0x80, 0x48, 0x00, 0x28, 0x00, 0x18, 0x80}},
      {"8bit_10x3", 13, 10, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 250}, 80, 4 + 30,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 250}},
      {"32bit_2x1", 32, 2, 1, {0x11223344, 0xFF00FF80}, 2, 4 + 8,
       {0x44, 0x33, 0x22, 0x11, 0x80, 0xFF, 0x00, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    image_table_init();
    ImageRecord* img = gfx_test_image(c.w + 4, c.h + 4, c.mode);
    for (int32_t x = 0; x < c.w; ++x) pic_set(img, x + 2, 1, c.row0[size_t(x)]);
    EXPECT_EQ(block_array_size(img->bits_per_pixel, c.w, c.h), int64_t(c.size));
    Bytes a = get_block(2, 1, 2 + c.w - 1, 1 + c.h - 1);
    ASSERT_EQ(take_error(), 0);
    ASSERT_EQ(a.size(), c.size);
    EXPECT_EQ(uint32_t(a[0] | a[1] << 8), c.field);
    EXPECT_EQ(uint32_t(a[2] | a[3] << 8), uint32_t(c.h));
    EXPECT_EQ(Bytes(a.begin() + 4, a.begin() + 4 + long(c.first_row.size())), c.first_row);
    // The corners became the source's graphics cursor.
    EXPECT_EQ(img->gcursor_x, float(2 + c.w - 1));
    EXPECT_EQ(img->gcursor_y, float(c.h));
  }
}

TEST_F(RectTransferTest, GetOffTheImageStoresTheOffImageColourMaskedToTheDepth) {
  for (const BlockDepth& d : kBlockDepths) {
    SCOPED_TRACE(d.name);
    image_table_init();
    ImageRecord* img = gfx_test_image(4, 4, d.mode);
    std::mt19937 rng(7);
    fill_random(img, rng);
    const int32_t off = int32_t(0xA5A5A5A5u);
    Bytes a(size_t(block_array_size(d.bits, 3, 2)), 0);
    // x from -1 to 1, y from 3 to 4: column -1 and row 4 lie outside.
    gfx_block_get(-1, 3, 1, 4, a.data(), int32_t(a.size()), off, GFX_GET_OUTSIDE);
    ASSERT_EQ(take_error(), 0);
    // Put it back at (0, 0) of a blank image and read which pixels came out.
    ImageRecord* back = gfx_test_image(3, 2, d.mode);
    gfx_block_put(0, 0, a.data(), int32_t(a.size()), GFX_PUT_PSET, 0, 0);
    ASSERT_EQ(take_error(), 0);
    const uint32_t off_masked = uint32_t(off) & img->color_mask;
    const uint32_t expect_off = d.bits == 1 ? (off_masked ? 1u : 0u) : off_masked;
    for (int32_t y = 0; y < 2; ++y)
      for (int32_t x = 0; x < 3; ++x) {
        bool outside = x == 0 || y == 1;
        uint32_t want = outside ? expect_off : pic_pixel(img, x - 1, 3 + y);
        EXPECT_EQ(pic_pixel(back, x, y), want) << x << "," << y;
      }
  }
}

// ---- round trips ----------------------------------------------------------------------------------

TEST_F(RectTransferTest, GetThenPutRoundTripsForEveryDepth) {
  std::mt19937 rng(1234);
  for (const BlockDepth& d : kBlockDepths) {
    SCOPED_TRACE(d.name);
    for (int trial = 0; trial < 20; ++trial) {
      image_table_init();
      ImageRecord* img = gfx_test_image(37, 23, d.mode);
      fill_random(img, rng);
      std::vector<uint32_t> before(size_t(37 * 23));
      for (int32_t y = 0; y < 23; ++y)
        for (int32_t x = 0; x < 37; ++x) before[size_t(y * 37 + x)] = pic_pixel(img, x, y);
      int32_t x1 = int32_t(rng() % 37), x2 = int32_t(rng() % 37);
      int32_t y1 = int32_t(rng() % 23), y2 = int32_t(rng() % 23);
      int32_t left = std::min(x1, x2), top = std::min(y1, y2);
      Bytes a = get_block(x1, y1, x2, y2);  // corners in any order
      ASSERT_EQ(take_error(), 0);
      // Set at the same place changes nothing.
      gfx_block_put(float(left), float(top), a.data(), int32_t(a.size()), GFX_PUT_PSET, 0, 0);
      ASSERT_EQ(take_error(), 0);
      for (int32_t i = 0; i < 37 * 23; ++i)
        ASSERT_EQ(pic_pixel(img, i % 37, i / 37), before[size_t(i)]) << "set, pixel " << i;
      // Two xor puts restore the image; one changes exactly the nonzero pixels.
      gfx_block_put(float(left), float(top), a.data(), int32_t(a.size()), GFX_PUT_XOR_DEFAULT, 0, 0);
      ASSERT_EQ(take_error(), 0);
      for (int32_t y = top; y <= std::max(y1, y2); ++y)
        for (int32_t x = left; x <= std::max(x1, x2); ++x)
          ASSERT_EQ(pic_pixel(img, x, y), 0u) << "xor with itself at " << x << "," << y;
      gfx_block_put(float(left), float(top), a.data(), int32_t(a.size()), GFX_PUT_XOR, 0, 0);
      ASSERT_EQ(take_error(), 0);
      for (int32_t i = 0; i < 37 * 23; ++i)
        ASSERT_EQ(pic_pixel(img, i % 37, i / 37), before[size_t(i)]) << "xor twice, pixel " << i;
    }
  }
}

TEST_F(RectTransferTest, PutActionsCombineWithTheImage) {
  struct Case {
    const char* name;
    int32_t action;
    uint32_t want8;   // old 0x5A, v 0x0F on an 8-bit image
    uint32_t want32;  // old 0xFF00FF00, v 0x0F0F0F0F on a 32-bit image
  };
  const Case cases[] = {
      {"default_xor", 0, 0x55, 0xF00FF00F},  {"pset", 1, 0x0F, 0x0F0F0F0F},
      {"preset", 2, 0xF0, 0xF0F0F0F0},       {"and", 3, 0x0A, 0x0F000F00},
      {"or", 4, 0x5F, 0xFF0FFF0F},           {"xor", 5, 0x55, 0xF00FF00F},
      {"unknown_writes_nothing", 6, 0x5A, 0xFF00FF00},
      {"negative_writes_nothing", -1, 0x5A, 0xFF00FF00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int32_t mode : {13, 32}) {
      image_table_init();
      ImageRecord* img = gfx_test_image(3, 1, mode);
      const uint32_t old = mode == 13 ? 0x5A : 0xFF00FF00u;
      const uint32_t v = mode == 13 ? 0x0F : 0x0F0F0F0Fu;
      pic_set(img, 1, 0, old);
      Bytes a = mode == 13 ? Bytes{8, 0, 1, 0, uint8_t(v)} : Bytes{1, 0, 1, 0, 0x0F, 0x0F, 0x0F, 0x0F};
      gfx_block_put(1, 0, a.data(), int32_t(a.size()), c.action, 0, 0);
      ASSERT_EQ(take_error(), 0);
      EXPECT_EQ(pic_pixel(img, 1, 0), mode == 13 ? c.want8 : c.want32) << "mode " << mode;
      EXPECT_EQ(pic_pixel(img, 0, 0), 0u);
      EXPECT_EQ(pic_pixel(img, 2, 0), 0u);
    }
  }
}

TEST_F(RectTransferTest, TransparentPixelsLeaveTheImage) {
  for (const BlockDepth& d : kBlockDepths) {
    SCOPED_TRACE(d.name);
    image_table_init();
    std::mt19937 rng(99);
    ImageRecord* src = gfx_test_image(9, 5, d.mode);
    fill_random(src, rng);
    Bytes a = get_block(0, 0, 8, 4);
    ImageRecord* dst = gfx_test_image(9, 5, d.mode);
    fill_random(dst, rng);
    std::vector<uint32_t> old(45);
    for (int32_t i = 0; i < 45; ++i) old[size_t(i)] = pic_pixel(dst, i % 9, i / 9);
    const uint32_t clear = pic_pixel(src, 4, 2);
    // The transparent colour is masked to the depth: high bits are ignored.
    const int32_t given = d.bits == 32 ? int32_t(clear) : int32_t(clear | 0xFFFFFF00u << d.bits % 32);
    gfx_block_put(0, 0, a.data(), int32_t(a.size()), GFX_PUT_PSET, given, GFX_PUT_TRANSPARENT);
    ASSERT_EQ(take_error(), 0);
    for (int32_t i = 0; i < 45; ++i) {
      uint32_t s = pic_pixel(src, i % 9, i / 9);
      EXPECT_EQ(pic_pixel(dst, i % 9, i / 9), s == clear ? old[size_t(i)] : s) << i;
    }
  }
}

// A put clipped at the image's edges draws exactly the part of the full
// drawing that falls inside: the same put on a larger image, cropped.
TEST_F(RectTransferTest, ClippedPutEqualsTheCroppedFullPut) {
  std::mt19937 rng(4321);
  for (const BlockDepth& d : kBlockDepths) {
    SCOPED_TRACE(d.name);
    for (int trial = 0; trial < 25; ++trial) {
      image_table_init();
      ImageRecord* src = gfx_test_image(13, 9, d.mode);
      fill_random(src, rng);
      Bytes a = get_block(0, 0, 12, 8);
      const int32_t px = int32_t(rng() % 40) - 18, py = int32_t(rng() % 30) - 13;
      const int32_t action = int32_t(rng() % 6);
      // Small image 10 x 8 at offset (20, 20) inside a big one of 64 x 48.
      ImageRecord* big = gfx_test_image(64, 48, d.mode);
      fill_random(big, rng);
      ImageRecord* small = gfx_test_image(10, 8, d.mode);
      for (int32_t y = 0; y < 8; ++y)
        for (int32_t x = 0; x < 10; ++x) pic_set(small, x, y, pic_pixel(big, 20 + x, 20 + y));
      gfx_block_put(float(px), float(py), a.data(), int32_t(a.size()), action, 0, GFX_PUT_CLIP);
      ASSERT_EQ(take_error(), 0);
      image_dest = big;
      gfx_block_put(float(px + 20), float(py + 20), a.data(), int32_t(a.size()), action, 0, 0);
      ASSERT_EQ(take_error(), 0);
      for (int32_t y = 0; y < 8; ++y)
        for (int32_t x = 0; x < 10; ++x)
          ASSERT_EQ(pic_pixel(small, x, y), pic_pixel(big, 20 + x, 20 + y))
              << "at " << x << "," << y << " put at " << px << "," << py;
    }
  }
}

// Gets and puts of every depth give a shown image what they give a private
// one: the same array out, the same pixels after each action, with a
// transparent colour and clipped.
TEST_F(RectTransferTest, ShownImagesGetWhatPrivateImagesGet) {
  for (const BlockDepth& d : kBlockDepths) {
    SCOPED_TRACE(d.name);
    SetUp();
    const ShownAndPrivate sp = shown_and_private(d.mode, 31);
    image_source = sp.shown;
    const Bytes a = get_block(11, 7, 47, 29);
    image_source = sp.twin;
    ASSERT_EQ(get_block(11, 7, 47, 29), a);
    ASSERT_EQ(take_error(), 0);
    const uint32_t clear = pic_pixel(sp.twin, 20, 10);
    for (int32_t action = GFX_PUT_XOR_DEFAULT; action <= GFX_PUT_XOR; ++action)
      for (int32_t mask : {0, GFX_PUT_TRANSPARENT, GFX_PUT_CLIP}) {
        const float x = float(13 + 17 * action);
        const float y = mask == GFX_PUT_CLIP ? -9.0f : float(5 + 3 * action);
        const Bytes before = pixel_bytes_of(sp.twin);
        for (ImageRecord* img : {sp.shown, sp.twin}) {
          image_dest = img;
          gfx_block_put(x, y, a.data(), int32_t(a.size()), action, int32_t(clear), mask);
          ASSERT_EQ(take_error(), 0);
        }
        // (Behind a transparent colour a put may find every pixel it writes
        // already so.)
        if (mask != GFX_PUT_TRANSPARENT) {
          EXPECT_NE(pixel_bytes_of(sp.twin), before) << "action " << action << " mask " << mask;
        }
        ASSERT_EQ(pixel_bytes_of(sp.shown), pixel_bytes_of(sp.twin))
            << "action " << action << " mask " << mask;
      }
  }
}

// ---- failures -------------------------------------------------------------------------------------

TEST_F(RectTransferTest, FailuresChangeNeitherArrayNorImage) {
  struct Case {
    const char* name;
    int32_t mode;
    bool is_get;
    float x1, y1, x2, y2;
    Bytes array;  // for puts; gets use an array of the given size
    size_t get_size;
    int32_t mask;
  };
  const Case cases[] = {
      {"get_corner_left_of_image", 13, true, -1, 0, 3, 3, {}, 64, 0},
      {"get_corner_below_image", 13, true, 0, 0, 3, 8, {}, 64, 0},
      {"get_array_one_byte_short", 13, true, 0, 0, 3, 3, {}, 4 + 16 - 1, 0},
      {"get_32bit_array_short", 32, true, 0, 0, 1, 1, {}, 4 + 16 - 1, 0},
      {"put_header_cut", 13, false, 0, 0, 0, 0, {8, 0, 1}, 0, 0},
      {"put_8bit_field_not_multiple_of_8", 13, false, 0, 0, 0, 0, {12, 0, 1, 0, 1, 2}, 0, 0},
      {"put_2bit_field_odd", 1, false, 0, 0, 0, 0, {3, 0, 1, 0, 0xFF}, 0, 0},
      {"put_data_short", 13, false, 0, 0, 0, 0, {16, 0, 2, 0, 1, 2, 3}, 0, 0},
      {"put_32bit_data_short", 32, false, 0, 0, 0, 0, {1, 0, 1, 0, 1, 2, 3}, 0, 0},
      {"put_past_right_edge", 13, false, 6, 0, 0, 0, {24, 0, 1, 0, 1, 2, 3}, 0, 0},
      {"put_above_top", 13, false, 0, -1, 0, 0, {8, 0, 1, 0, 1}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    image_table_init();
    ImageRecord* img = gfx_test_image(8, 8, c.mode);
    std::mt19937 rng(3);
    fill_random(img, rng);
    const Bytes pixels = pixel_bytes_of(img);
    if (c.is_get) {
      Bytes a(c.get_size, 0xEE);
      gfx_block_get(c.x1, c.y1, c.x2, c.y2, a.data(), int32_t(a.size()), 0, c.mask);
      EXPECT_EQ(take_error(), ERR_ILLEGAL_FUNCTION_CALL);
      EXPECT_EQ(a, Bytes(c.get_size, 0xEE));
    } else {
      Bytes a = c.array;
      gfx_block_put(c.x1, c.y1, a.data(), int32_t(a.size()), GFX_PUT_PSET, 0, c.mask);
      EXPECT_EQ(take_error(), ERR_ILLEGAL_FUNCTION_CALL);
    }
    EXPECT_EQ(pixel_bytes_of(img), pixels);
  }
}

TEST_F(RectTransferTest, TextImagesAndPendingErrors) {
  ImageRecord* text = gfx_test_image(10, 5, 0);
  Bytes a(64, 0);
  gfx_block_get(0, 0, 1, 1, a.data(), 64, 0, 0);
  EXPECT_EQ(take_error(), ERR_ILLEGAL_FUNCTION_CALL);
  a = {8, 0, 1, 0, 1};
  gfx_block_put(0, 0, a.data(), int32_t(a.size()), 1, 0, 0);
  EXPECT_EQ(take_error(), ERR_ILLEGAL_FUNCTION_CALL);
  (void)text;

  // While an error is pending nothing happens, not even the cursor.
  ImageRecord* img = gfx_test_image(4, 4, 13);
  error_raise(ERR_OVERFLOW);
  a = {8, 0, 1, 0, 9};
  gfx_block_put(1, 1, a.data(), int32_t(a.size()), 1, 0, GFX_PUT_RELATIVE);
  Bytes g(64, 0xEE);
  gfx_block_get(0, 0, 1, 1, g.data(), 64, 0, 0);
  EXPECT_EQ(take_error(), ERR_OVERFLOW);
  EXPECT_EQ(pic_pixel(img, 3, 3), 0u);
  EXPECT_EQ(g[0], 0xEE);
  EXPECT_EQ(img->gcursor_x, 2.0f);
}

// Corners anywhere (mask bit 4) make sizes that overflow 32 bits; the
// checked 64-bit size refuses them instead of letting a wrapped size pass.
TEST_F(RectTransferTest, HugeRectanglesAreRefusedNotWrapped) {
  struct Case {
    const char* name;
    int32_t mode;
    float x1, y1, x2, y2;
  };
  const Case cases[] = {
      // 4 x 2^16 x 2^16 = 2^34: wraps to 0 + 4 in 32 bits.
      {"32bit_65536_square", 32, 0, 0, 65535, 65535},
      // 2^32 x 2^32 pixels: even 64 bits overflow.
      {"32bit_whole_int_range", 32, -2147483648.0f, -2147483648.0f, 2147483520.0f, 2147483520.0f},
      {"8bit_whole_int_range", 13, -2147483648.0f, -2147483648.0f, 2147483520.0f, 2147483520.0f},
      {"1bit_far_corners", 2, -1e30f, -1e30f, 1e30f, 1e30f},
      {"nan_corner", 13, 0, 0, NAN, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    image_table_init();
    gfx_test_image(4, 4, c.mode);
    Bytes a(64, 0xEE);
    gfx_block_get(c.x1, c.y1, c.x2, c.y2, a.data(), int32_t(a.size()), 0, GFX_GET_OUTSIDE);
    EXPECT_EQ(take_error(), ERR_ILLEGAL_FUNCTION_CALL);
    EXPECT_EQ(a, Bytes(64, 0xEE));
  }
  EXPECT_EQ(block_array_size(32, int64_t(1) << 32, int64_t(1) << 32), -1);
  EXPECT_EQ(block_array_size(32, 65536, 65536), 4 + (int64_t(4) << 32));
  EXPECT_EQ(block_array_size(3, 1, 1), -1);
}

// A get wider than its 16-bit width field still writes every row in full;
// a put of that array reads only what the field describes and stays inside
// the array (the array here ends exactly at its last byte).
TEST_F(RectTransferTest, WidthFieldOverflowKeepsThePutInsideTheArray) {
  struct Case {
    const char* name;
    int32_t mode;
    int32_t width;        // pixels got
    int32_t field;        // low 16 bits of the width field
    int32_t put_pixels;   // pixels per row the put then draws
  };
  const Case cases[] = {
      {"8bit_8200", 13, 8200, (8200 * 8) & 0xFFFF, 8},
      {"2bit_32800", 1, 32800, (32800 * 2) & 0xFFFF, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    image_table_init();
    ImageRecord* src = gfx_test_image(c.width, 2, c.mode);
    std::mt19937 rng(5);
    fill_random(src, rng);
    const int64_t size = block_array_size(src->bits_per_pixel, c.width, 2);
    Bytes a(size_t(size), 0xEE);
    gfx_block_get(0, 0, float(c.width - 1), 1, a.data(), int32_t(a.size()), 0, 0);
    ASSERT_EQ(take_error(), 0);
    EXPECT_EQ(a[0] | a[1] << 8, c.field);
    EXPECT_NE(a.back(), 0xEE) << "the last row is written in full";
    // The put unpacks rows of field bits each, from the array's start.
    ImageRecord* dst = gfx_test_image(64, 2, c.mode);
    gfx_block_put(0, 0, a.data(), int32_t(a.size()), GFX_PUT_PSET, 0, 0);
    ASSERT_EQ(take_error(), 0);
    const int32_t row_bytes = (c.field + 7) / 8;
    for (int32_t x = 0; x < 64; ++x) {
      uint32_t want0 = x < c.put_pixels ? pic_pixel(src, x, 0) : 0;
      EXPECT_EQ(pic_pixel(dst, x, 0), want0) << x;
      // The second row is read right after the first field-sized row.
      uint32_t want1 = 0;
      if (x < c.put_pixels) {
        int32_t bit = row_bytes * 8 + x * src->bits_per_pixel;
        // Row 1 of the put starts inside row 0 of the get: source pixel at
        // bit offset `bit` of row 0.
        want1 = pic_pixel(src, bit / src->bits_per_pixel, 0);
      }
      EXPECT_EQ(pic_pixel(dst, x, 1), want1) << x;
    }
  }
}

// ---- relative points and the cursor ----------------------------------------------------------------

TEST_F(RectTransferTest, RelativeCornersFollowTheGraphicsCursor) {
  ImageRecord* img = gfx_test_image(20, 20, 13);
  for (int32_t i = 0; i < 400; ++i) pic_set(img, i % 20, i / 20, uint32_t(i % 251));
  img->gcursor_x = 3;
  img->gcursor_y = 4;
  // First corner 2,1 relative to the cursor: (5, 5); second corner 2,3
  // relative to the first: (7, 8).
  Bytes a(size_t(block_array_size(8, 3, 4)), 0);
  gfx_block_get(2, 1, 2, 3, a.data(), int32_t(a.size()), 0,
                GFX_GET_FIRST_RELATIVE | GFX_GET_SECOND_RELATIVE);
  ASSERT_EQ(take_error(), 0);
  EXPECT_EQ(a[4], uint8_t(5 + 5 * 20));
  EXPECT_EQ(a.back(), uint8_t(7 + 8 * 20));
  EXPECT_EQ(img->gcursor_x, 7.0f);
  EXPECT_EQ(img->gcursor_y, 8.0f);
  // A relative put moves the cursor by the point and draws there.
  ImageRecord* dst = gfx_test_image(20, 20, 13);
  dst->gcursor_x = 1;
  dst->gcursor_y = 2;
  gfx_block_put(10, 10, a.data(), int32_t(a.size()), GFX_PUT_PSET, 0, GFX_PUT_RELATIVE);
  ASSERT_EQ(take_error(), 0);
  EXPECT_EQ(dst->gcursor_x, 11.0f);
  EXPECT_EQ(dst->gcursor_y, 12.0f);
  EXPECT_EQ(pic_pixel(dst, 11, 12), uint32_t(5 + 5 * 20));
  EXPECT_EQ(pic_pixel(dst, 13, 15), uint32_t(7 + 8 * 20));
  // A plain put leaves the cursor where it is; with a view origin the point
  // is view-relative.
  gfx_view_set(4, 4, 19, 19, 0, 0, GFX_VIEW_COORDS);
  pic_set(dst, 4, 4, 0);
  gfx_block_put(0, 0, a.data(), int32_t(a.size()), GFX_PUT_PSET, 0, 0);
  ASSERT_EQ(take_error(), 0);
  EXPECT_EQ(dst->gcursor_x, 11.0f);
  EXPECT_EQ(pic_pixel(dst, 4, 4), uint32_t(5 + 5 * 20));
}

// ---- palettes from arrays ------------------------------------------------------------------------

Bytes elements16(const std::vector<int16_t>& v) {
  Bytes b(v.size() * 2);
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}
Bytes elements32(const std::vector<int32_t>& v) {
  Bytes b(v.size() * 4);
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

TEST_F(RectTransferTest, PaletteFromArraySetsEachEntryLikeThePaletteStatement) {
  // Mode 12: 16 entries, 32-bit elements. The oracle is palette_set on a twin.
  ImageRecord* twin = gfx_test_image(2, 2, 12);
  ImageRecord* img = gfx_test_image(2, 2, 12);
  std::vector<int32_t> values(16, -1);
  values[0] = 0x3F0000;
  values[3] = 0x00003F;
  values[15] = 0x102030;
  Bytes a = elements32(values);
  palette_set_from_array(a.data(), int32_t(a.size()), 32);
  ASSERT_EQ(take_error(), 0);
  image_dest = twin;
  for (int32_t i : {0, 3, 15}) palette_set(i, values[size_t(i)], 1);
  ASSERT_EQ(take_error(), 0);
  EXPECT_EQ(palette_of(img), palette_of(twin));
  EXPECT_NE(img->palette.load(0), 0u);
}

TEST_F(RectTransferTest, PaletteFromArrayRefusals) {
  struct Case {
    const char* name;
    int32_t mode;
    Bytes array;
    int32_t bits;
    int32_t error;
    int32_t entries_changed;  // entries 0.. that the failing call set first
  };
  const Case cases[] = {
      {"all_minus_one_changes_nothing", 12, elements32(std::vector<int32_t>(16, -1)), 32, 0, 0},
      {"minus_two_stops_after_the_entries_before", 12,
       elements32({0x3F, 0x3F00, -2, 0x3F, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}), 32,
       ERR_ILLEGAL_FUNCTION_CALL, 2},
      {"array_one_element_short", 12, elements32(std::vector<int32_t>(15, 1)), 32,
       ERR_ILLEGAL_FUNCTION_CALL, 0},
      {"16bit_refused_in_mode_13", 13, elements16(std::vector<int16_t>(256, -1)), 16,
       ERR_ILLEGAL_FUNCTION_CALL, 0},
      {"16bit_sign_extended_in_mode_9", 9, elements16({-1, 5, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                                       -1, -1, -1, -1}),
       16, 0, 0},
      {"32bit_destination", 32, elements32(std::vector<int32_t>(256, -1)), 32,
       ERR_ILLEGAL_FUNCTION_CALL, 0},
      {"bad_colour_from_palette_statement", 12,
       elements32({0x3F, 0x40, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}), 32,
       ERR_ILLEGAL_FUNCTION_CALL, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    image_table_init();
    ImageRecord* img = gfx_test_image(2, 2, c.mode);
    const std::vector<uint32_t> before = palette_of(img);
    palette_set_from_array(c.array.data(), int32_t(c.array.size()), c.bits);
    EXPECT_EQ(take_error(), c.error);
    if (!img->palette) continue;
    for (int32_t i = 0; i < 16; ++i) {
      bool changed = img->palette.load(size_t(i)) != before[size_t(i)];
      if (i < c.entries_changed) {
        EXPECT_TRUE(changed) << "entry " << i;
      } else if (!(c.mode == 9 && i == 1)) {
        EXPECT_FALSE(changed) << "entry " << i;
      }
    }
    if (c.mode == 9) {
      // 16-bit element 5 set entry 1 to EGA colour 5, as the palette statement does.
      ImageRecord* twin = gfx_test_image(2, 2, 9);
      palette_set(1, 5, 1);
      EXPECT_EQ(img->palette.load(1), twin->palette.load(1));
    }
  }
}

}  // namespace

TEST_F(RectTransferTest, ANullByteViewIsAnEmptyArray) {
  gfx_test_image(8, 8, 256);
  gfx_block_put(0, 0, static_cast<const ByteElement*>(nullptr), GFX_PUT_PSET, 0, 0);
  EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
  error_state_reset();
  gfx_block_get(0, 0, 1, 1, static_cast<const ByteElement*>(nullptr), 0, 0);
  EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
  error_state_reset();
  palette_set_from_array(static_cast<const ByteElement*>(nullptr), 32);
  EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
}
