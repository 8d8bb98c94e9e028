// The drawing mini-language: the draw statement's interpreter of command
// strings, and the reader of its numbers.
//
// A command string moves a pen in device pixels of image_dest, starting at
// the graphics cursor and drawing solid lines (line_plot_device) in the pen
// colour (the drawing colour):
//
//   U D L R E F G H n   move n units (1 when no number follows) up, down,
//                       left, right, up-right, down-right, down-left, up-left
//   M x,y               move to pixel (x, y); with a sign before x, by (x, y)
//   B / N               prefix: the next move does not draw / does not move
//   A n                 angle 0, 90, 180 or 270 degrees for n = 0..3
//   TA n                angle n degrees
//   C n                 pen colour n
//   S n                 scale n / 4 (units per unit)
//   P f,b               flood fill at the pen with colour f up to border b
//   X + reference       run the string a 3-byte string reference names
//   blank, tab, ";"     ignored
//
// Letters count in either case. Moves of the eight directions use base
// vectors rotated by the angle and scaled by the pixel aspect of the
// destination's mode (gfx_mode_aspect); angle and scale live in the image
// (draw_angle, draw_scale) and are written back at once when A, TA or S
// change them. The pen position is a pair of unrounded doubles; line ends
// are rounded to the nearest pixel with round_double_to_int32, so a position
// that is NaN or beyond 32 bits becomes its defined pattern 0x80000000.
//
// Numbers may be a reference to a numeric variable: "=" followed by a type
// code and a 16-bit little-endian offset from the start of the conventional
// string area (emulated address 0x500). A string reference (command X) is
// the byte 3 and a 16-bit offset of the string's 4-byte record (u16 length,
// u16 text offset) in that area. Every reference reads inside the emulated
// conventional memory, whatever its offset.
//
// Sub-strings nest up to DRAW_STACK_DEPTH levels (error 6 beyond). The stack
// keeps full 32-bit lengths and positions, so a top-level string longer
// than 65,535 bytes resumes exactly where its X command ended.
//
// Errors: 5 for a text destination, unknown commands, missing or incomplete
// numbers, a missing ",", A outside 0..3, a negative (or NaN) scale, T
// without A, malformed references, and C and P values that are not whole
// numbers from -2^31 to 2^32 - 1 (NaN and infinities included); 6 for too
// deep sub-strings. An error ends the statement at once: what was drawn
// stays and the graphics cursor is not updated.
//
// The command string is only read; a temporary argument is left to the
// statement boundary. Program thread only: the interpreter's state is the
// module-level record draw_state.
#pragma once

#include <cstdint>

struct StringDescriptor;

constexpr int32_t DRAW_STACK_DEPTH = 8192;

// Type codes of a variable reference (bit 7 set = unsigned).
enum DrawVariableType : uint8_t {
  DRAW_VAR_INT8 = 1,
  DRAW_VAR_UINT8 = 129,
  DRAW_VAR_INT16 = 2,
  DRAW_VAR_UINT16 = 130,
  DRAW_VAR_INT32 = 20,
  DRAW_VAR_UINT32 = 148,
  DRAW_VAR_INT64 = 5,
  DRAW_VAR_UINT64 = 133,
  DRAW_VAR_SINGLE = 4,
  DRAW_VAR_DOUBLE = 8,
  DRAW_VAR_EXTENDED = 6,
};

constexpr uint8_t DRAW_STRING_REFERENCE = 3;  // the byte after X

// A caller's place while a sub-string runs.
struct DrawFrame {
  const uint8_t* data;
  uint32_t length;
  uint32_t position;  // just after the X reference
};

// The interpreter's state for one draw statement.
struct DrawInterpreter {
  double x, y;                // pen position, device pixels
  uint32_t colour;            // pen colour
  double angle, scale;        // copies of the image's draw angle and scale
  double aspect, aspect_inverse;
  double up[2], right[2], up_right[2], down_right[2];  // base vectors (x, y)
  uint8_t no_draw, no_move;   // prefixes B and N, cleared after every move
  const uint8_t* data;        // the string being read
  uint32_t length;
  uint32_t position;
  DrawFrame stack[DRAW_STACK_DEPTH];
  int32_t depth;
  // Flags of the last draw_number_parse: nothing_read (no digit and no
  // variable), incomplete (a sign or point without a digit after it, or a
  // malformed reference).
  uint8_t nothing_read;
  uint8_t incomplete;
};

extern DrawInterpreter draw_state;

// The draw statement: runs `commands` on image_dest (a null string counts as
// empty). On success the pen position, converted back to the destination's
// coordinates, becomes the graphics cursor.
void draw_execute(const StringDescriptor* commands);

// Reads a number from draw_state's string at its position and leaves the
// position after it: blanks and tabs are skipped anywhere (also between
// digits); leading "+" and "-" signs (each sets incomplete, "-" flips the
// sign); digits with at most one decimal point; or a variable reference
// right at the start. Sets draw_state.nothing_read and .incomplete.
double draw_number_parse();
