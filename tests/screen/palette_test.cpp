// Palettes, colour values and image attributes.

#include "runtime/screen/palette.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "runtime/core/error.h"
#include "runtime/host/host.h"
#include "runtime/screen/font.h"
#include "runtime/screen/image.h"
#include "runtime/screen/screen_hooks.h"
#include "runtime/screen/screen_mode.h"
#include "tests/support/runtime_setup.h"

namespace {

// ---- default tables ------------------------------------------------------------------------

TEST(PaletteTables, VgaSpotValuesOfThePublishedTable) {
  // Each spot holds only the 24-bit colour, and the loop below adds a full alpha byte before it
  // compares, so every table entry must also be opaque.
  struct Spot {
    int index;
    uint32_t rgb;
  };
  // The spots sample the first sixteen colours, the grey run from 16 to 31, later colour blocks,
  // and the tail from 248 to 255, which is expected to be black.
  const Spot spots[] = {
      {0, 0x000000},   {1, 0x0000AA},   {6, 0xAA5500},   {7, 0xAAAAAA},   {8, 0x555555},
      {15, 0xFFFFFF},  {16, 0x000000},  {17, 0x141414},  {19, 0x2C2C2C},  {21, 0x454545},
      {29, 0xCBCBCB},  {30, 0xE3E3E3},  {31, 0xFFFFFF},  {32, 0x0000FF},  {33, 0x4100FF},
      {36, 0xFF00FF},  {40, 0xFF0000},  {44, 0xFFFF00},  {48, 0x00FF00},  {52, 0x00FFFF},
      {55, 0x0041FF},  {56, 0x7D7DFF},  {57, 0x9E7DFF},  {80, 0xB6B6FF},  {81, 0xC7B6FF},
      {104, 0x000071}, {105, 0x1C0071}, {128, 0x383871}, {152, 0x515171}, {176, 0x000041},
      {200, 0x202041}, {224, 0x2C2C41}, {247, 0x2C3041}, {248, 0x000000}, {255, 0x000000},
  };
  // The message names the index, so a failing spot shows which entry is wrong and not only the two
  // values.
  for (const Spot& s : spots)
    EXPECT_EQ(palette_vga_default[s.index], 0xFF000000u | s.rgb) << "entry " << s.index;
}

TEST(PaletteTables, EgaSpotValuesAndBitRule) {
  struct Spot {
    int index;
    uint32_t rgb;
  };
  // Colours 0, 1, 2, 4 and 7 match the VGA spots above, while 8 and 56 differ from each other, so
  // EGA numbering is not a copy of the first sixteen VGA entries.
  const Spot spots[] = {{0, 0x000000},  {1, 0x0000AA},  {2, 0x00AA00},  {4, 0xAA0000},
                        {7, 0xAAAAAA},  {8, 0x000055},  {20, 0xAA5500}, {36, 0xFF0000},
                        {56, 0x555555}, {57, 0x5555FF}, {62, 0xFFFF55}, {63, 0xFFFFFF}};
  for (const Spot& s : spots)
    EXPECT_EQ(palette_ega64[s.index], 0xFF000000u | s.rgb) << "colour " << s.index;
}

TEST(PaletteTables, VgaFirstSixteenAreTheEgaColoursOfTheStandardMapping) {
  // The 16 default colours are EGA colours 0-5, 20, 7, 56-63.
  const int ega_of[16] = {0, 1, 2, 3, 4, 5, 20, 7, 56, 57, 58, 59, 60, 61, 62, 63};
  // Worked case: VGA entry 6 must equal EGA colour 20, and both spot tables give 0xAA5500 for
  // these, so the two tables agree at that point.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(palette_vga_default[i], palette_ega64[ega_of[i]]) << i;
}

// Entries 16 to 31 are treated as a grey ramp: red, green and blue are equal, and each entry is
// strictly brighter than the one before it.
TEST(PaletteTables, GreyRampRisesAndEveryEntryIsOpaque) {
  for (int i = 16; i < 32; ++i) {
    const uint32_t e = palette_vga_default[i];
    EXPECT_EQ((e >> 16) & 0xFF, e & 0xFF) << i;
    EXPECT_EQ((e >> 8) & 0xFF, e & 0xFF) << i;
    // Entry 16 has no ramp entry before it, so the rising check starts at 17.
    if (i > 16) {
      EXPECT_GT(e & 0xFF, palette_vga_default[i - 1] & 0xFF) << i;
    }
  }
  // The alpha check covers all 256 VGA entries and all 64 EGA entries, not only the spots.
  for (int i = 0; i < 256; ++i) EXPECT_EQ(palette_vga_default[i] >> 24, 0xFFu) << i;
  for (int i = 0; i < 64; ++i) EXPECT_EQ(palette_ega64[i] >> 24, 0xFFu) << i;
}

// ---- statements on images ----------------------------------------------------------------------

class PaletteTest : public ::testing::Test {
 protected:
  // The later tests show the four kinds: img32 has 4-byte pixels, img8 and img16 hold palette
  // indices of 256 and 16 colours, and text is a 10 by 2 text image with pixel size 0.
  void SetUp() override {
    runtime_reset();
    img32 = image_alloc(4, 3, 32);
    img8 = image_alloc(4, 3, 256);
    img16 = image_alloc(4, 3, 12);
    text = image_alloc(10, 2, 0);
    // A zero slot means the allocation failed, so each ASSERT stops the test before a bad slot
    // reaches a statement.
    ASSERT_NE(img32, 0);
    ASSERT_NE(img8, 0);
    ASSERT_NE(img16, 0);
    ASSERT_NE(text, 0);
    // img8 is both destination and source, so calls that name no image act on it unless a test
    // selects another.
    image_select_dest(img8);
    image_select_source(img8);
  }
  // Resetting again keeps images, errors and hook settings from carrying into the next test.
  void TearDown() override { runtime_reset(); }

  // The error a statement left, cleared for the next one.
  static int32_t take_error() {
    // The pending code is read before the reset, so 0 comes back only when the statement raised
    // nothing.
    const int32_t e = error_pending.load();
    error_state_reset();
    return e;
  }
  static ImageRecord* rec(int32_t slot) { return image_record(slot); }
  static SharedMem<uint32_t> pixels32(int32_t slot) { return image_pixels32(rec(slot)); }

  // These stay 0 until SetUp fills them, and SetUp's ASSERTs turn a 0 into a failed test.
  int32_t img32 = 0, img8 = 0, img16 = 0, text = 0;
};

// Images are passed as the negated slot, with a last argument of 1 to say an image is given; with
// 0 the destination is used.
TEST_F(PaletteTest, ColourConstructorsByImageKind) {
  // 32-bit: the value is the pixel; components are clamped first.
  EXPECT_EQ(color_rgb(300, -5, 128, -img32, 1), 0xFFFF0080u);
  // Alpha 999 is clamped to 0xFF, so the result is the same as the opaque form.
  EXPECT_EQ(color_rgba(1, 2, 3, 999, -img32, 1), 0xFF010203u);
  EXPECT_EQ(color_rgba(1, 2, 3, 0x40, -img32, 1), 0x40010203u);
  // Palette images: the nearest palette index.
  EXPECT_EQ(color_rgb(0xAA, 0x55, 0x00, -img16, 1), 6u);
  EXPECT_EQ(color_rgb(255, 255, 255, -img8, 1), 15u);  // exact match stops at the first holder
  // 0x7D7DFF is an exact copy of VGA entry 56, so the search can stop there.
  EXPECT_EQ(color_rgb(0x7D, 0x7D, 0xFF, -img8, 1), 56u);
  // The distance is the sum of per-channel differences: 3 + 3 + 3 = 9 from entry 56, and no other
  // entry comes closer.
  EXPECT_EQ(color_rgb(0x80, 0x7A, 0xFC, -img8, 1), 56u);  // nearest, distance 9
  // The destination when no image is given.
  EXPECT_EQ(color_rgb(0, 0, 0xAA, 0, 0), 1u);
  // None of the constructors above may leave an error, not even the clamped ones.
  EXPECT_EQ(take_error(), 0);
}

TEST_F(PaletteTest, NearestPrefersLowestIndexAndTextImagesSearchSixteen) {
  const SharedMem<uint32_t> p = rec(img16)->palette;
  // The same colour is stored at 3 and at 9, so the result shows which holder wins.
  p.store(3, 0x00102030);
  p.store(9, 0x00102030);
  EXPECT_EQ(color_rgb(0x10, 0x20, 0x30, -img16, 1), 3u);
  // Equal distance (1) from entries 4 and 5: the lower wins.
  p.store(4, 0x00505050);
  // The blue values 0x50 and 0x52 sit one step either side of the 0x51 that is asked for.
  p.store(5, 0x00505052);
  EXPECT_EQ(color_rgb(0x50, 0x50, 0x51, -img16, 1), 4u);
  // Entry 20 of a text image holds the exact colour, but only 0-15 count.
  rec(text)->palette.store(20, 0x00123456);
  EXPECT_LT(color_rgb(0x12, 0x34, 0x56, -text, 1), 16u);
  // A 16-colour image never answers an index beyond its colour mask.
  rec(img16)->palette.store(200, 0x00ABCDEF);
  EXPECT_LT(color_rgb(0xAB, 0xCD, 0xEF, -img16, 1), 16u);
  EXPECT_EQ(take_error(), 0);
}

TEST_F(PaletteTest, ColourWithAlphaZeroGivesTheClearColour) {
  // The clear colour is set to 4 on img16, the image that the alpha-zero form below asks about.
  image_clear_color_set(4, -img16, CLEAR_COLOR_COLOUR_GIVEN | CLEAR_COLOR_IMAGE_GIVEN);
  ASSERT_EQ(take_error(), 0);
  // With alpha 0 the colour components play no part: white still comes back as the clear colour 4.
  EXPECT_EQ(color_rgba(255, 255, 255, 0, -img16, 1), 4u);
  // Any alpha other than zero, even 1, falls back to the plain nearest search, which gives 15 for
  // white.
  EXPECT_EQ(color_rgba(255, 255, 255, 1, -img16, 1), 15u);
  // Without a clear colour alpha plays no part.
  EXPECT_EQ(color_rgba(255, 255, 255, 0, -img8, 1), 15u);
}

TEST_F(PaletteTest, ColourComponentsByImageKind) {
  // On a 32-bit image the value itself is the colour, split as alpha, red, green and blue bytes
  // from high to low.
  EXPECT_EQ(color_alpha(0x80112233, -img32, 1), 0x80);
  EXPECT_EQ(color_red(0x80112233, -img32, 1), 0x11);
  EXPECT_EQ(color_green(0x80112233, -img32, 1), 0x22);
  EXPECT_EQ(color_blue(0x80112233, -img32, 1), 0x33);
  // On a palette image the value is an index, so colour 6 reads through entry 6, which is
  // 0xAA5500.
  EXPECT_EQ(color_red(6, -img16, 1), 0xAA);
  EXPECT_EQ(color_green(6, -img16, 1), 0x55);
  // A palette colour reads as opaque unless it is the image's clear colour, which then reads as
  // alpha 0.
  EXPECT_EQ(color_alpha(6, -img16, 1), 255);
  image_clear_color_set(6, -img16, CLEAR_COLOR_COLOUR_GIVEN | CLEAR_COLOR_IMAGE_GIVEN);
  EXPECT_EQ(color_alpha(6, -img16, 1), 0);
  EXPECT_EQ(color_blue(255, -img8, 1), 0);  // entry 255 is black
  EXPECT_EQ(take_error(), 0);
}

TEST_F(PaletteTest, ColourValueBeyondTheColourMaskIsRefused) {
  struct Case {
    const char* what;
    int32_t slot_member;  // 0 img16, 1 img8, 2 text
    uint32_t value;
    int32_t error;
  };
  // The limit depends on the kind: 15 for 16 colours, 255 for 256 colours and 31 for text, where
  // 16 to 31 are blinking forms; 0xFFFFFFFF stands for a negative value.
  const Case cases[] = {
      {"16-colour image, 15", 0, 15, 0},  {"16-colour image, 16", 0, 16, 5},
      {"256-colour image, 255", 1, 255, 0}, {"256-colour image, 256", 1, 256, 5},
      {"text image, 31 (blinking white)", 2, 31, 0}, {"text image, 32", 2, 32, 5},
      {"text image, 0xFFFF", 2, 0xFFFF, 5}, {"negative value", 1, 0xFFFFFFFFu, 5},
  };
  for (const Case& c : cases) {
    // slot_member picks the fixture image, because the cases cannot hold fixture members directly.
    const int32_t slot = c.slot_member == 0 ? img16 : (c.slot_member == 1 ? img8 : text);
    const int32_t red = color_red(c.value, -slot, 1);
    EXPECT_EQ(take_error(), c.error) << c.what;
    // A refused value must return 0, not a component read from past the mask.
    if (c.error != 0) {
      EXPECT_EQ(red, 0) << c.what;
    }
  }
  // A blinking text colour has the colour of its steady form.
  EXPECT_EQ(color_red(20, -text, 1), color_red(4, -text, 1));
  // Colour 20 reads as colour 4, and the VGA spot for 4 is 0xAA0000, so red is 0xAA.
  EXPECT_EQ(color_red(20, -text, 1), 0xAA);
}

TEST_F(PaletteTest, NearestSearchesRefuseImagesWithoutPaletteAndBadSlots) {
  // A 32-bit destination has no palette, so the search returns 0 and raises 5.
  image_select_dest(img32);
  EXPECT_EQ(palette_nearest_dest(1, 2, 3), 0);
  EXPECT_EQ(take_error(), 5);
  image_select_dest(img16);
  // 0xAAAAAA is an exact copy of entry 7 in the 16-colour image's palette.
  EXPECT_EQ(palette_nearest_dest(0xAA, 0xAA, 0xAA), 7);
  EXPECT_EQ(take_error(), 0);

  // palette_nearest takes a plain positive slot, not the negated handle form that the statements
  // use.
  EXPECT_EQ(palette_nearest(0xAA, 0xAA, 0xAA, img16), 7);
  EXPECT_EQ(palette_nearest(0xFF, 0x7D, 0x7D, img8), 64);
  EXPECT_EQ(take_error(), 0);

  // img8 is freed here, so the next loop can test a slot that was valid a moment ago.
  image_release(img8);  // a freed slot
  // The slots tried are 0, 1, a negated handle, the freed slot, an unused slot and a huge number;
  // each gives 0 and error 258.
  const int32_t bad_slots[] = {0, 1, -img16, img8, 4095, 1 << 30};
  for (int32_t slot : bad_slots) {
    EXPECT_EQ(palette_nearest(1, 2, 3, slot), 0) << slot;
    EXPECT_EQ(take_error(), 258) << slot;
  }
  // A valid slot without a palette raises 5 instead, so the slot is checked before the palette.
  EXPECT_EQ(palette_nearest(1, 2, 3, img32), 0);
  EXPECT_EQ(take_error(), 5);
}

TEST_F(PaletteTest, HugeComponentsDoNotOverflowTheDistance) {
  // With components far outside 0 to 255 the call must still return an index, here 0, and must
  // raise nothing.
  EXPECT_EQ(palette_nearest(INT32_MIN, INT32_MAX, INT32_MIN, img8), 0);
  EXPECT_EQ(take_error(), 0);
}

TEST_F(PaletteTest, BlendSwitch) {
  // Blending reads as -1 when on and 0 when off, and a new 32-bit image starts with it on.
  EXPECT_EQ(image_blend_get(-img32, 1), -1);
  image_blend_off(-img32, 1);
  EXPECT_EQ(image_blend_get(-img32, 1), 0);
  // The off state is stored as blend_off 1 in the image record.
  EXPECT_EQ(rec(img32)->blend_off, 1);
  image_blend_on(-img32, 1);
  EXPECT_EQ(image_blend_get(-img32, 1), -1);
  EXPECT_EQ(take_error(), 0);

  image_blend_off(-img8, 1);  // silent on a palette image
  EXPECT_EQ(take_error(), 0);
  // A palette image never stores the flag and always reads as off.
  EXPECT_EQ(rec(img8)->blend_off, 0);
  EXPECT_EQ(image_blend_get(-img8, 1), 0);
  image_blend_on(-img8, 1);
  // Turning blending on for a palette image is refused with 5, even though turning it off was
  // silent.
  EXPECT_EQ(take_error(), 5);
}

TEST_F(PaletteTest, ClearColourByImageKind) {
  const int32_t R = CLEAR_COLOR_REMOVE, C = CLEAR_COLOR_COLOUR_GIVEN, I = CLEAR_COLOR_IMAGE_GIVEN;
  struct Case {
    const char* what;
    int kind;  // 0 text, 1 16-colour, 2 256-colour
    uint32_t colour;
    int32_t given;
    int32_t error;
    int32_t stored;  // clear colour read back afterwards
  };
  // In short, a text image refuses every form except a bare remove, palette images take colours up
  // to 255 even beyond the mask, and remove with a colour is refused.
  const Case cases[] = {
      {"text, remove", 0, 0, R | I, 0, -1},
      {"text, colour", 0, 3, C | I, 5, -1},
      {"text, remove with colour", 0, 3, R | C | I, 5, -1},
      {"16 colours, colour 15", 1, 15, C | I, 0, 15},
      {"16 colours, colour 16 (beyond the mask, below 256)", 1, 16, C | I, 0, 16},
      {"16 colours, colour 255", 1, 255, C | I, 0, 255},
      {"16 colours, colour 256", 1, 256, C | I, 5, -1},
      {"16 colours, remove with colour", 1, 3, R | C | I, 5, -1},
      {"16 colours, nothing given", 1, 3, I, 5, -1},
      {"256 colours, colour 255", 2, 255, C | I, 0, 255},
      {"256 colours, colour 256", 2, 256, C | I, 5, -1},
  };
  for (const Case& c : cases) {
    const int32_t slot = c.kind == 0 ? text : (c.kind == 1 ? img16 : img8);
    // The reset before each case makes stored reflect that case alone, including the refused ones.
    rec(slot)->clear_color = -1;
    image_clear_color_set(c.colour, -slot, c.given);
    EXPECT_EQ(take_error(), c.error) << c.what;
    EXPECT_EQ(rec(slot)->clear_color, c.stored) << c.what;
    // A text image always reports -1, whatever its record holds.
    EXPECT_EQ(image_clear_color_get(-slot, 1), c.kind == 0 ? -1 : c.stored) << c.what;
  }
  // Remove without a colour on a palette image forgets the clear colour.
  image_clear_color_set(0, -img16, C | I);
  // The colour is set first so that the remove has something to forget.
  image_clear_color_set(0, -img16, R | I);
  EXPECT_EQ(image_clear_color_get(-img16, 1), -1);
  EXPECT_EQ(take_error(), 0);
}

TEST_F(PaletteTest, ClearColourOnA32BitImageChangesExistingPixelsOnly) {
  const SharedMem<uint32_t> p = pixels32(img32);
  p.store(0, 0xFF123456);
  p.store(1, 0x80123456);
  p.store(2, 0xFF123457);
  // Pixels match on red, green and blue alone: pixels 0 and 1 both become 0x00123456 despite their
  // different alpha, while pixel 2 is one step off in blue and stays.
  image_clear_color_set(0xFF123456, -img32, CLEAR_COLOR_COLOUR_GIVEN | CLEAR_COLOR_IMAGE_GIVEN);
  EXPECT_EQ(take_error(), 0);
  EXPECT_EQ(p.load(0), 0x00123456u);
  EXPECT_EQ(p.load(1), 0x00123456u);
  EXPECT_EQ(p.load(2), 0xFF123457u);
  // On a 32-bit image the getter gives 0, because only the pixels were changed.
  EXPECT_EQ(image_clear_color_get(-img32, 1), 0);
  p.store(3, 0xFF123456);  // drawn later: keeps its alpha
  EXPECT_EQ(p.load(3), 0xFF123456u);

  // A bare remove is accepted on a 32-bit image, but remove together with a colour is refused with
  // 5.
  image_clear_color_set(0, -img32, CLEAR_COLOR_REMOVE | CLEAR_COLOR_IMAGE_GIVEN);
  EXPECT_EQ(take_error(), 0);
  image_clear_color_set(0, -img32,
                        CLEAR_COLOR_REMOVE | CLEAR_COLOR_COLOUR_GIVEN | CLEAR_COLOR_IMAGE_GIVEN);
  EXPECT_EQ(take_error(), 5);
}

TEST_F(PaletteTest, AlphaSetForms) {
  const SharedMem<uint32_t> p = pixels32(img32);
  // Each form starts from the same twelve pixels, so one form's changes cannot hide another's.
  auto fill = [&] {
    const uint32_t start[12] = {0xFF000000, 0xFF102030, 0xFF204060, 0xFF306090, 0x80102030,
                                0xFF102031, 0xFF000000, 0xFF000000, 0xFF000000, 0xFF000000,
                                0xFF000000, 0xFF000000};
    shared_copy(p, start, sizeof start);
  };
  // One colour: exact 32-bit matches only.
  fill();
  // Only exact 32-bit matches change: pixel 4 differs in alpha and pixel 5 in blue, so both keep
  // their alpha.
  image_alpha_set(0x11, 0xFF102030, 0, -img32, ALPHA_SET_COLOUR1_GIVEN | ALPHA_SET_IMAGE_GIVEN);
  EXPECT_EQ(p.load(1), 0x11102030u);
  EXPECT_EQ(p.load(4), 0x80102030u);
  EXPECT_EQ(p.load(5), 0xFF102031u);
  // Colour 2 equal to colour 1 acts as the single-colour form.
  fill();
  image_alpha_set(0x22, 0xFF102030, 0xFF102030, -img32,
                  ALPHA_SET_COLOUR1_GIVEN | ALPHA_SET_COLOUR2_GIVEN | ALPHA_SET_IMAGE_GIVEN);
  EXPECT_EQ(p.load(1), 0x22102030u);
  EXPECT_EQ(p.load(5), 0xFF102031u);
  // A range, given high to low: bytes are ordered into bounds per channel.
  fill();
  // Bounds per channel: alpha 0x80 to 0xFF, red 0x10 to 0x30, green 0x20 to 0x60, blue 0x30 to
  // 0x90. Pixel 0 fails because its red 0 is below 0x10, while pixel 5's blue 0x31 lies inside.
  image_alpha_set(0x33, 0xFF306090, 0x80102030, -img32,
                  ALPHA_SET_COLOUR1_GIVEN | ALPHA_SET_COLOUR2_GIVEN | ALPHA_SET_IMAGE_GIVEN);
  EXPECT_EQ(p.load(0), 0xFF000000u);
  EXPECT_EQ(p.load(1), 0x33102030u);
  EXPECT_EQ(p.load(2), 0x33204060u);
  EXPECT_EQ(p.load(3), 0x33306090u);
  EXPECT_EQ(p.load(4), 0x33102030u);
  EXPECT_EQ(p.load(5), 0x33102031u);
  // No colour: every pixel.
  fill();
  // With no colour given, every pixel takes the alpha and keeps its colour bytes.
  image_alpha_set(0, 0, 0, -img32, ALPHA_SET_IMAGE_GIVEN);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(p.load(i) >> 24, 0u) << i;
  EXPECT_EQ(p.load(3), 0x00306090u);
  EXPECT_EQ(take_error(), 0);

  fill();
  // An alpha of 256 or -1 falls outside one byte and is refused, and so is any alpha on a palette
  // image.
  image_alpha_set(256, 0, 0, -img32, ALPHA_SET_IMAGE_GIVEN);
  EXPECT_EQ(take_error(), 5);
  image_alpha_set(-1, 0, 0, -img32, ALPHA_SET_IMAGE_GIVEN);
  EXPECT_EQ(take_error(), 5);
  image_alpha_set(10, 0, 0, -img8, ALPHA_SET_IMAGE_GIVEN);
  EXPECT_EQ(take_error(), 5);
  // The refused calls left the freshly filled pixel 1 untouched.
  EXPECT_EQ(p.load(1), 0xFF102030u);
}

// The whole-image forms of the clear colour and the alpha statement over an
// image whose pixel count is no multiple of a vector: the same pixels come
// out on an image nobody else reads (plain stores) and on one made the
// screen (shared stores), and each pixel follows the rule written out here
// pixel by pixel.
TEST_F(PaletteTest, WholeImageFormsOnPrivateAndSharedImages) {
  // 37 by 5 gives 185 pixels, an odd count, so the tail after the last full vector gets tested.
  const int32_t slot = image_alloc(37, 5, 32);
  ASSERT_NE(slot, 0);
  ImageRecord* r = rec(slot);
  const size_t n = 37 * 5;
  const SharedMem<uint32_t> p = pixels32(slot);
  // Pixels that meet each rule, that miss it by one byte, one that has the
  // alpha already, and others.
  const uint32_t kinds[] = {0xFF123456, 0x80123456, 0xFF123457, 0xFF102030,
                            0x80102030, 0xFF306090, 0xFF204060, 0xFF102031,
                            0x00000000, 0xFF0F2030, 0x44ABCDEF};
  constexpr uint32_t kind_count = sizeof kinds / sizeof kinds[0];
  std::vector<uint32_t> start(n);
  // A fixed seed makes the sequence repeat from run to run. Every seventh pixel takes the raw
  // seed, and the rest pick a kind from bits 16 and up.
  uint32_t seed = 12345;
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    start[i] = i % 7 == 6 ? seed : kinds[(seed >> 16) % kind_count];
  }
  // The box test orders each byte pair into bounds, the same per-channel rule as in AlphaSetForms,
  // so a high-to-low range counts too.
  auto inside_box = [](uint32_t v, uint32_t c1, uint32_t c2) {
    for (int k = 0; k < 4; ++k) {
      const uint32_t a = (c1 >> (8 * k)) & 0xFF, b = (c2 >> (8 * k)) & 0xFF, c = (v >> (8 * k)) & 0xFF;
      if (c < std::min(a, b) || c > std::max(a, b)) return false;
    }
    return true;
  };
  struct Form {
    const char* what;
    std::function<void(int32_t handle)> run;
    std::function<uint32_t(uint32_t pixel)> rule;
  };
  const Form forms[] = {
      {"clear colour",
       [](int32_t h) {
         image_clear_color_set(0xFF123456, h, CLEAR_COLOR_COLOUR_GIVEN | CLEAR_COLOR_IMAGE_GIVEN);
       },
       [](uint32_t v) { return (v & 0xFFFFFF) == 0x123456 ? 0x00123456u : v; }},
      {"alpha of one colour",
       [](int32_t h) {
         image_alpha_set(0x11, 0xFF102030, 0, h, ALPHA_SET_COLOUR1_GIVEN | ALPHA_SET_IMAGE_GIVEN);
       },
       [](uint32_t v) { return v == 0xFF102030 ? 0x11102030u : v; }},
      {"alpha of a box",
       [](int32_t h) {
         image_alpha_set(0x33, 0xFF306090, 0x80102030, h,
                         ALPHA_SET_COLOUR1_GIVEN | ALPHA_SET_COLOUR2_GIVEN | ALPHA_SET_IMAGE_GIVEN);
       },
       [&](uint32_t v) {
         return inside_box(v, 0xFF306090, 0x80102030) ? (v & 0xFFFFFF) | 0x33000000u : v;
       }},
      {"alpha of every pixel", [](int32_t h) { image_alpha_set(0x44, 0, 0, h, ALPHA_SET_IMAGE_GIVEN); },
       [](uint32_t v) { return (v & 0xFFFFFF) | 0x44000000u; }},
  };
  // The loop runs the private pass first, then sets the flag for the shared pass.
  for (bool shared : {false, true}) {
    // The flag a screen change sets on a program image made the screen.
    if (shared) r->flags |= IMAGE_SCREEN_PAGE;
    else r->flags &= ~uint32_t(IMAGE_SCREEN_PAGE);
    ASSERT_EQ(image_is_shared(r), shared);
    for (const Form& f : forms) {
      SCOPED_TRACE(testing::Message() << f.what << (shared ? ", shared" : ", private"));
      // Each form starts again from the same pixels, so the forms are tested independently.
      shared_copy(p, start.data(), n * 4);
      f.run(-slot);
      ASSERT_EQ(take_error(), 0);
      size_t changed = 0;
      for (size_t i = 0; i < n; ++i) {
        // The message gives the index and the start value in hex, so a mismatch can be traced back
        // to its kind.
        ASSERT_EQ(p.load(i), f.rule(start[i])) << "pixel " << i << " was " << std::hex << start[i];
        changed += p.load(i) != start[i];
      }
      EXPECT_GT(changed, 0u);
      // The 0x44ABCDEF kind already holds alpha 0x44, so even the every-pixel form leaves some
      // pixels unchanged.
      EXPECT_LT(changed, n) << "every pixel changed: no pixel tried the rule's other side";
    }
  }
  // The flag is cleared again so the image leaves the test private, as it was allocated.
  r->flags &= ~uint32_t(IMAGE_SCREEN_PAGE);
}

TEST_F(PaletteTest, PaletteEntries) {
  palette_entry_set(5, 0x00ABCDEF, -img8, 1);
  EXPECT_EQ(rec(img8)->palette.load(5), 0x00ABCDEFu);  // stored as given
  // The getter reports entry 5 with a full alpha byte, although the record keeps the 0 that was
  // given.
  EXPECT_EQ(palette_entry_get(5, -img8, 1), 0xFFABCDEFu);
  palette_entry_set(6, 0x12ABCDEF, -img8, 1);
  EXPECT_EQ(rec(img8)->palette.load(6), 0x12ABCDEFu);
  EXPECT_EQ(take_error(), 0);

  // Indices -1 and 256 fall just outside 0 to 255. Each gives 0 and error 5 for both get and set.
  const int32_t bad_indices[] = {-1, 256};
  for (int32_t i : bad_indices) {
    EXPECT_EQ(palette_entry_get(i, -img8, 1), 0u);
    EXPECT_EQ(take_error(), 5);
    palette_entry_set(i, 0, -img8, 1);
    EXPECT_EQ(take_error(), 5);
  }
  // A 32-bit image has no palette, so both the get and the set are refused with 5.
  EXPECT_EQ(palette_entry_get(0, -img32, 1), 0u);
  EXPECT_EQ(take_error(), 5);
  palette_entry_set(0, 0, -img32, 1);
  EXPECT_EQ(take_error(), 5);
}

TEST_F(PaletteTest, PaletteCopy) {
  palette_entry_set(200, 0x00010203, -img8, 1);
  // All PALETTE_ENTRIES entries are copied, and memcmp checks the whole block, not only entry 200.
  palette_copy(-img8, -img16, PALETTE_COPY_SOURCE_GIVEN | PALETTE_COPY_DEST_GIVEN);
  EXPECT_EQ(take_error(), 0);
  uint32_t from[PALETTE_ENTRIES], to[PALETTE_ENTRIES];
  shared_read(from, rec(img8)->palette, PALETTE_BYTES);
  shared_read(to, rec(img16)->palette, PALETTE_BYTES);
  EXPECT_EQ(std::memcmp(from, to, PALETTE_BYTES), 0);

  // Defaults: source image to destination image.
  image_select_source(img16);
  // With nothing given, the copy goes from the source img16 to the destination text, which carries
  // entry 200 over from img8.
  image_select_dest(text);
  palette_copy(0, 0, 0);
  EXPECT_EQ(rec(text)->palette.load(200), 0x00010203u);

  // Without a palette: the source is checked first, nothing changes.
  rec(img16)->palette.store(1, 0x00777777);
  // A 32-bit source or destination raises 5, and the check leaves img16's marker entry in place.
  palette_copy(-img32, -img16, PALETTE_COPY_SOURCE_GIVEN | PALETTE_COPY_DEST_GIVEN);
  EXPECT_EQ(take_error(), 5);
  palette_copy(-img8, -img32, PALETTE_COPY_SOURCE_GIVEN | PALETTE_COPY_DEST_GIVEN);
  EXPECT_EQ(take_error(), 5);
  EXPECT_EQ(rec(img16)->palette.load(1), 0x00777777u);
  // A copy onto itself leaves it as it was.
  palette_copy(-img16, -img16, PALETTE_COPY_SOURCE_GIVEN | PALETTE_COPY_DEST_GIVEN);
  EXPECT_EQ(rec(img16)->palette.load(1), 0x00777777u);
  EXPECT_EQ(take_error(), 0);
}

TEST_F(PaletteTest, AttributeQueries) {
  struct Case {
    int32_t slot;
    int32_t width, height, pixel_size;
    uint32_t fg, bg;
  };
  // Defaults: a 32-bit image has opaque white on opaque black, palette images have 15 on 0, and
  // the text image has 7 on 0 with pixel size 0.
  const Case cases[] = {
      {img32, 4, 3, 4, 0xFFFFFFFFu, 0xFF000000u},
      {img8, 4, 3, 1, 15, 0},
      {img16, 4, 3, 1, 15, 0},
      {text, 10, 2, 0, 7, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(image_width(-c.slot, 1), c.width) << c.slot;
    EXPECT_EQ(image_height(-c.slot, 1), c.height) << c.slot;
    EXPECT_EQ(image_pixel_size(-c.slot, 1), c.pixel_size) << c.slot;
    EXPECT_EQ(image_fg_color_get(-c.slot, 1), c.fg) << c.slot;
    EXPECT_EQ(image_bg_color_get(-c.slot, 1), c.bg) << c.slot;
  }
  image_select_dest(text);
  // With no image given, the width comes from the selected image, here the text image.
  EXPECT_EQ(image_width(0, 0), 10);
  EXPECT_EQ(take_error(), 0);
}

TEST_F(PaletteTest, BadHandlesAndPendingErrors) {
  const int32_t released = image_alloc(2, 2, 32);
  image_release(released);
  // The list holds a freed handle, unused handles and very large negative values. Each must give
  // width 0 and error 258 and refuse the blend statement.
  const int32_t bad[] = {-released, -9999, -1, -8388608, -16777216};
  for (int32_t h : bad) {
    EXPECT_EQ(image_width(h, 1), 0) << h;
    EXPECT_EQ(take_error(), 258) << h;
    image_blend_on(h, 1);
    EXPECT_EQ(take_error(), 258) << h;
  }
  // While an error is pending nothing happens and the getters give 0.
  error_raise(ERR_OVERFLOW);
  // The pending overflow makes every getter return 0, even color_rgb, which otherwise gives 15 for
  // white on img8.
  EXPECT_EQ(image_width(-img8, 1), 0);
  EXPECT_EQ(color_rgb(255, 255, 255, -img8, 1), 0u);
  palette_entry_set(1, 0x00FFFFFF, -img8, 1);
  EXPECT_EQ(error_pending.load(), ERR_OVERFLOW);
  error_state_reset();
  // The set was skipped, so entry 1 never took the new colour.
  EXPECT_NE(rec(img8)->palette.load(1), 0x00FFFFFFu);
}

// The points where the hardware-image and console layers plug in.
int32_t fake_hw_blend_off = -1;
// The fake claims only handle HARDWARE_HANDLE_LOW + 5 and returns false for the rest, so other
// handles fall through to the normal lookup.
bool fake_hw_blend(int32_t handle, int32_t blend_off) {
  if (handle != HARDWARE_HANDLE_LOW + 5) return false;
  fake_hw_blend_off = blend_off;
  return true;
}
bool fake_hw_size(int32_t handle, int32_t* w, int32_t* h) {
  if (handle != HARDWARE_HANDLE_LOW + 5) return false;
  *w = 123;
  *h = 45;
  return true;
}
// The console fake always answers 100 by 30, which differs from every fixture image.
bool fake_console_size(int32_t* w, int32_t* h) {
  *w = 100;
  *h = 30;
  return true;
}

TEST_F(PaletteTest, HardwareImagesAndConsoleAnswerThroughTheirLayers) {
  // Installing the three hooks sends hardware handles and the console image through the fakes.
  screen_hooks.image_attr_hardware_blend = fake_hw_blend;
  screen_hooks.image_attr_hardware_size = fake_hw_size;
  screen_hooks.console_size = fake_console_size;
  image_blend_off(HARDWARE_HANDLE_LOW + 5, 1);
  EXPECT_EQ(fake_hw_blend_off, 1);
  image_blend_on(HARDWARE_HANDLE_LOW + 5, 1);
  EXPECT_EQ(fake_hw_blend_off, 0);
  EXPECT_EQ(image_width(HARDWARE_HANDLE_LOW + 5, 1), 123);
  EXPECT_EQ(image_height(HARDWARE_HANDLE_LOW + 5, 1), 45);
  EXPECT_EQ(take_error(), 0);

  // Making the text image the console sends its size queries through the console hook, not the
  // image record.
  console_image = -text;
  EXPECT_EQ(image_width(-text, 1), 100);
  EXPECT_EQ(image_height(-text, 1), 30);
  image_select_source(text);
  EXPECT_EQ(image_width(0, 0), 100);   // the source decides when no image is given
  image_select_source(img8);
  EXPECT_EQ(image_width(0, 0), 4);     // destination img8
  EXPECT_EQ(take_error(), 0);

  // With the hooks removed, nobody claims the hardware handle, so the query gives 0 and 258.
  screen_hooks.image_attr_hardware_blend = nullptr;
  screen_hooks.image_attr_hardware_size = nullptr;
  screen_hooks.console_size = nullptr;
  EXPECT_EQ(image_width(HARDWARE_HANDLE_LOW + 5, 1), 0);
  EXPECT_EQ(take_error(), 258);
}

}  // namespace
