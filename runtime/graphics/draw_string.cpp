// The drawing mini-language (see draw_string.h).
#include "runtime/graphics/draw_string.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/numeric.h"
#include "runtime/core/string_engine.h"
#include "runtime/graphics/circle.h"
#include "runtime/graphics/flood_fill.h"
#include "runtime/graphics/line_box.h"
#include "runtime/screen/image.h"

#if defined(__FAST_MATH__) || (defined(__FLT_EVAL_METHOD__) && __FLT_EVAL_METHOD__ != 0)
#error "the drawing language needs IEEE arithmetic without fast-math or wider intermediates"
#endif

// The one interpreter record; draw_execute reloads every field from the image each time, so only
// the image's draw angle, draw scale, last colour and graphics cursor carry over between
// statements.
DrawInterpreter draw_state;

namespace {

DrawInterpreter& S = draw_state;

// pi / 180, to turn the TA angle in degrees into radians for cos and sin.
constexpr double kDegreesToRadians = 0.0174532925199433;

// With an empty or null command string the length is 0, so this is true at once and data is never
// read.
bool at_end() { return S.position >= S.length; }

void skip_blanks() {
  while (!at_end() && (S.data[S.position] == ' ' || S.data[S.position] == '\t')) ++S.position;
}

// ---- references into the conventional string area ------------------------------------------

// The size bytes of the area from offset, as plain bytes: the string area is
// program-only memory (cmem_private), and an offset up to 0xFFFF with up to
// 0xFFFF bytes after it stays far below the video memory. Null while the
// conventional memory does not exist.
const uint8_t* area_at(uint32_t offset, uint32_t size) {
  // Both reference readers rely on this: variable_read checks for null, and command_x refuses the
  // X command before calling here when the memory is absent.
  if (!conventional_memory) return nullptr;
  return cmem_private(CMEM_STRING_AREA + offset, size);
}

// The number of type T stored at p (any alignment), as a double.
template <class T>
double stored_number(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return double(v);
}

// The value of the variable a reference names; false for an unknown type.
bool variable_read(uint8_t type, uint16_t offset, double* value) {
  // One read of 10 bytes serves every type; narrower types use only the leading bytes.
  const uint8_t* p = area_at(offset, 10);  // the widest type: an extended number
  if (p == nullptr) return false;
  switch (type) {
    case DRAW_VAR_INT8: *value = stored_number<int8_t>(p); return true;
    case DRAW_VAR_UINT8: *value = stored_number<uint8_t>(p); return true;
    case DRAW_VAR_INT16: *value = stored_number<int16_t>(p); return true;
    case DRAW_VAR_UINT16: *value = stored_number<uint16_t>(p); return true;
    case DRAW_VAR_INT32: *value = stored_number<int32_t>(p); return true;
    case DRAW_VAR_UINT32: *value = stored_number<uint32_t>(p); return true;
    case DRAW_VAR_INT64: *value = stored_number<int64_t>(p); return true;
    case DRAW_VAR_UINT64: *value = stored_number<uint64_t>(p); return true;
    case DRAW_VAR_SINGLE: *value = stored_number<float>(p); return true;
    case DRAW_VAR_DOUBLE: *value = stored_number<double>(p); return true;
    case DRAW_VAR_EXTENDED: {
      static_assert(LDBL_MANT_DIG == 64, "extended variables are the 80-bit x87 format");
      // Zero-initialised so any bytes of long double beyond the 10 copied stay zero.
      long double v = 0;
      std::memcpy(&v, p, 10);
      *value = double(v);
      return true;
    }
    default: return false;
  }
}

// ---- pen geometry -----------------------------------------------------------------------

void vector_set(double* v, double x, double y, double c, double s) {
  // Turns (x, y) by the angle whose cosine and sine are c and s; e.g. at 90 degrees (c 0, s 1) up
  // (0, -1) becomes (-1, 0), pointing left.
  v[0] = x * c + y * s;
  v[1] = y * c - x * s;
}

// The base vectors for the current angle, from scratch (angles are absolute).
void vectors_set() {
  // The aspect sits in the x part of the right-going vectors; command_move and command_m divide dx
  // by it, so at angle 0 horizontal moves come out unscaled.
  double a = S.aspect;
  double t = S.angle * kDegreesToRadians;
  double c = std::cos(t), s = std::sin(t);
  vector_set(S.up, 0.0, -1.0, c, s);
  vector_set(S.right, a, 0.0, c, s);
  vector_set(S.up_right, a, -1.0, c, s);
  vector_set(S.down_right, a, 1.0, c, s);
}

// The pen position back in the destination's coordinates.
void position_to_cursor(const ImageRecord* img, float* cx, float* cy) {
  // Inverts the mapping draw_execute applies to the graphics cursor; in window mode a zero scale
  // gives the window's first world coordinate instead of a division by zero.
  double x = S.x, y = S.y;
  switch (img->coord_mode) {
    case COORD_PLAIN: break;
    case COORD_VIEW:
      x -= img->view_origin_x;
      y -= img->view_origin_y;
      break;
    default:
      x = img->window_scale_x == 0.0f
              ? double(img->world_x1)
              : (x - img->view_origin_x - img->window_offset_x) / double(img->window_scale_x);
      y = img->window_scale_y == 0.0f
              ? double(img->world_y1)
              : (y - img->view_origin_y - img->window_offset_y) / double(img->window_scale_y);
      break;
  }
  *cx = float(x);
  *cy = float(y);
}

// Moves the pen to (tx, ty), drawing unless B came before, staying unless N
// came before; then both prefixes are cleared.
void pen_move_to(double tx, double ty) {
  // The line is drawn before the position changes, so with N the segment is still drawn but the
  // pen stays put.
  if (!S.no_draw)
    line_plot_device(round_double_to_int32(S.x), round_double_to_int32(S.y),
                     round_double_to_int32(tx), round_double_to_int32(ty), S.colour);
  if (!S.no_move) {
    S.x = tx;
    S.y = ty;
  }
  // Both prefixes end here whether or not they were used, so B or N applies to one move only.
  S.no_draw = 0;
  S.no_move = 0;
}

// ---- commands -------------------------------------------------------------------------------

bool fail(int32_t n) {
  // Raises the error and returns false so commands can end with return fail(n).
  error_raise(n);
  return false;
}

// A number a command requires.
bool number_required(double* v) {
  *v = draw_number_parse();
  // A lone sign or point (incomplete) fails as well as a missing number.
  return !S.incomplete && !S.nothing_read;
}

// A colour or fill value: a whole number from -2^31 to 2^32 - 1, as its
// 32-bit pattern.
bool whole_colour(double v, uint32_t* out) {
  // Written as a negated range test so NaN fails too; the int64_t step makes negatives wrap, e.g.
  // -1 becomes 0xFFFFFFFF.
  if (!(v >= -2147483648.0 && v <= 4294967295.0) || std::trunc(v) != v) return false;
  *out = uint32_t(int64_t(v));
  return true;
}

// U D L R E F G H: n units along the vector (sign -1 for the opposite one).
bool command_move(const double* vector, double sign) {
  double n = draw_number_parse();
  if (S.incomplete) return fail(ERR_ILLEGAL_FUNCTION_CALL);
  // No number means one unit, but a sign or point without digits is an error.
  if (S.nothing_read) n = 1.0;
  // Example at angle 90 with aspect 5/6: up is (-1, 0), so U10 gives dx = -10 / (5/6) = -12 and dy
  // = 0.
  double dx = n * (sign * vector[0]) / S.aspect;
  double dy = n * (sign * vector[1]);
  pen_move_to(S.x + dx * S.scale, S.y + dy * S.scale);
  return true;
}

bool command_m() {
  skip_blanks();
  if (at_end()) return fail(ERR_ILLEGAL_FUNCTION_CALL);
  // Relative or absolute is decided by the first non-blank character, before the number reader
  // consumes the sign.
  bool relative = S.data[S.position] == '+' || S.data[S.position] == '-';
  double mx, my;
  if (!number_required(&mx)) return fail(ERR_ILLEGAL_FUNCTION_CALL);
  // Blanks before the comma are already skipped by the number reader, which skips blanks after
  // digits.
  if (at_end() || S.data[S.position] != ',') return fail(ERR_ILLEGAL_FUNCTION_CALL);
  ++S.position;
  if (!number_required(&my)) return fail(ERR_ILLEGAL_FUNCTION_CALL);
  if (!relative) {
    // An absolute M goes straight to the pixel, neither rotated nor scaled.
    pen_move_to(mx, my);
    return true;
  }
  // Example at angle 0, aspect 1: right (1, 0), up (0, -1), so M+3,2 gives dx = 3, dy = 2.
  double dx = (S.right[0] * mx - S.up[0] * my) / S.aspect;
  double dy = S.right[1] * mx - S.up[1] * my;
  pen_move_to(S.x + dx * S.scale, S.y + dy * S.scale);
  return true;
}

void angle_set(ImageRecord* img, double angle) {
  S.angle = angle;
  img->draw_angle = angle;
  // The base vectors depend only on the angle and aspect, so they must be rebuilt after every
  // angle change.
  vectors_set();
}

bool command_a(ImageRecord* img) {
  double n;
  if (!number_required(&n)) return fail(ERR_ILLEGAL_FUNCTION_CALL);
  // Exact comparison, so 1.5 or -1 are refused.
  if (n != 0.0 && n != 1.0 && n != 2.0 && n != 3.0) return fail(ERR_ILLEGAL_FUNCTION_CALL);
  angle_set(img, n * 90.0);
  return true;
}

bool command_t(ImageRecord* img) {
  skip_blanks();
  if (at_end() || (S.data[S.position] != 'A' && S.data[S.position] != 'a'))
    return fail(ERR_ILLEGAL_FUNCTION_CALL);
  ++S.position;
  double n;
  if (!number_required(&n)) return fail(ERR_ILLEGAL_FUNCTION_CALL);
  // Unlike A, any angle is taken here, including negative ones and ones above 360.
  angle_set(img, n);
  return true;
}

bool command_c(ImageRecord* img) {
  double n;
  uint32_t colour;
  if (!number_required(&n) || !whole_colour(n, &colour)) return fail(ERR_ILLEGAL_FUNCTION_CALL);
  S.colour = colour;
  img->last_color = colour;
  return true;
}

bool command_s(ImageRecord* img) {
  double n;
  // !(n >= 0) refuses NaN as well as negatives; S0 makes every directional move zero length.
  if (!number_required(&n) || !(n >= 0.0)) return fail(ERR_ILLEGAL_FUNCTION_CALL);
  // S4 gives scale 1, one pixel per unit.
  S.scale = n / 4.0;
  img->draw_scale = S.scale;
  return true;
}

bool command_p(ImageRecord* img) {
  double f, b;
  uint32_t fill, border;
  if (!number_required(&f) || !whole_colour(f, &fill)) return fail(ERR_ILLEGAL_FUNCTION_CALL);
  if (at_end() || S.data[S.position] != ',') return fail(ERR_ILLEGAL_FUNCTION_CALL);
  ++S.position;
  if (!number_required(&b) || !whole_colour(b, &border)) return fail(ERR_ILLEGAL_FUNCTION_CALL);
  float cx, cy;
  // gfx_paint maps its point from the destination's coordinates itself, so the pen is converted
  // back first.
  position_to_cursor(img, &cx, &cy);
  gfx_paint(cx, cy, int32_t(fill), int32_t(border), 0, GFX_PAINT_FILL | GFX_PAINT_BORDER);
  // gfx_paint reports failure only through the pending error.
  if (error_is_pending()) return false;
  S.colour = fill;
  return true;
}

bool command_x() {
  // Needs the reference marker plus its two offset bytes; checking the memory here also guarantees
  // area_at below returns a record.
  if (S.length - S.position < 3 || S.data[S.position] != DRAW_STRING_REFERENCE ||
      !conventional_memory)
    return fail(ERR_ILLEGAL_FUNCTION_CALL);
  // Error 6 before anything is pushed, leaving the stack intact.
  if (S.depth >= DRAW_STACK_DEPTH) return fail(ERR_OVERFLOW);
  uint32_t record_offset = uint32_t(S.data[S.position + 1]) | uint32_t(S.data[S.position + 2]) << 8;
  // The saved position is past the 3-byte reference, so the caller resumes after it.
  S.stack[S.depth++] = DrawFrame{S.data, S.length, S.position + 3};
  const uint8_t* record = area_at(record_offset, 4);
  // The record holds a little-endian u16 length, then a u16 text offset.
  uint32_t length = uint32_t(record[0]) | uint32_t(record[1]) << 8;
  uint32_t text = uint32_t(record[2]) | uint32_t(record[3]) << 8;
  S.data = area_at(text, length);
  S.length = length;
  S.position = 0;
  return true;
}

// Runs one command; false after an error.
bool command_run(ImageRecord* img) {
  // The command byte is consumed first; every command reads its arguments from the next position.
  uint8_t ch = S.data[S.position++];
  // Only ASCII letters are folded to upper case.
  if (ch >= 'a' && ch <= 'z') ch = uint8_t(ch - 'a' + 'A');
  switch (ch) {
    case 'U': return command_move(S.up, 1.0);
    case 'D': return command_move(S.up, -1.0);
    case 'L': return command_move(S.right, -1.0);
    case 'R': return command_move(S.right, 1.0);
    case 'E': return command_move(S.up_right, 1.0);
    case 'F': return command_move(S.down_right, 1.0);
    case 'G': return command_move(S.up_right, -1.0);
    case 'H': return command_move(S.down_right, -1.0);
    case 'M': return command_m();
    // B and N only set flags; the next move consumes them.
    case 'B': S.no_draw = 1; return true;
    case 'N': S.no_move = 1; return true;
    case 'A': return command_a(img);
    case 'T': return command_t(img);
    case 'C': return command_c(img);
    case 'S': return command_s(img);
    case 'P': return command_p(img);
    case 'X': return command_x();
    case ' ':
    case '\t':
    case ';': return true;
    default: return fail(ERR_ILLEGAL_FUNCTION_CALL);
  }
}

}  // namespace

// ---- the number reader ------------------------------------------------------------------------

double draw_number_parse() {
  // weight is the place value of the next fraction digit; e.g. "1.25" gives 1, then 1 + 0.2, then
  // 1.2 + 0.05.
  double value = 0.0, sign = 1.0, weight = 0.1;
  bool fraction = false, sign_seen = false;
  S.nothing_read = 1;
  S.incomplete = 0;
  while (!at_end()) {
    uint8_t ch = S.data[S.position];
    if (ch == ' ' || ch == '\t') {
      ++S.position;
    } else if (ch >= '0' && ch <= '9') {
      double digit = double(ch - '0');
      if (fraction) {
        value = value + digit * weight;
        weight = weight / 10.0;
      } else {
        value = value * 10.0 + digit;
      }
      S.nothing_read = 0;
      S.incomplete = 0;
      ++S.position;
    } else if (ch == '-' || ch == '+') {
      // A sign after a digit or point ends the number unread; repeated leading signs combine, so
      // "--3" is 3.
      if (!S.nothing_read || fraction) break;
      if (ch == '-') sign = -sign;
      sign_seen = true;
      S.incomplete = 1;
      ++S.position;
    } else if (ch == '.') {
      if (fraction) break;
      fraction = true;
      // A leading point alone is incomplete until a digit follows; "5." is complete.
      if (S.nothing_read) S.incomplete = 1;
      ++S.position;
    } else if (ch == '=') {
      // A reference is allowed only as the whole number, never after a sign, digit or point.
      if (!S.nothing_read || sign_seen || fraction) {
        S.incomplete = 1;
        return 0.0;
      }
      ++S.position;
      uint32_t left = S.length - S.position;
      // "=" at the very end leaves nothing_read set, so the number counts as absent.
      if (left == 0) return 0.0;  // nothing read
      if (left < 3) {
        S.incomplete = 1;
        return 0.0;
      }
      uint8_t type = S.data[S.position];
      uint16_t offset = uint16_t(S.data[S.position + 1] | S.data[S.position + 2] << 8);
      S.position += 3;
      double v;
      if (!variable_read(type, offset, &v)) {
        S.incomplete = 1;
        return 0.0;
      }
      S.nothing_read = 0;
      S.incomplete = 0;
      return v;
    } else {
      // Any other character ends the number and is left for the next command.
      break;
    }
  }
  // The sign is applied once, after all digits.
  return sign * value;
}

// ---- the statement ----------------------------------------------------------------------------

void draw_execute(const StringDescriptor* commands) {
  // A pending error skips the whole statement.
  if (error_is_pending()) return;
  ImageRecord* img = image_dest;
  if (image_is_text(img)) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }
  S.angle = img->draw_angle;
  S.scale = img->draw_scale;
  S.aspect = gfx_mode_aspect(img->mode);
  S.aspect_inverse = 1.0 / S.aspect;
  vectors_set();
  // The pen starts at the graphics cursor mapped to device pixels, the inverse of
  // position_to_cursor.
  switch (img->coord_mode) {
    case COORD_PLAIN:
      S.x = img->gcursor_x;
      S.y = img->gcursor_y;
      break;
    case COORD_VIEW:
      S.x = double(img->view_origin_x) + double(img->gcursor_x);
      S.y = double(img->view_origin_y) + double(img->gcursor_y);
      break;
    default: {
      // Window mapping is done in float before widening to double.
      float x = float(img->view_origin_x) + img->gcursor_x * img->window_scale_x;
      float y = float(img->view_origin_y) + img->gcursor_y * img->window_scale_y;
      S.x = x + img->window_offset_x;
      S.y = y + img->window_offset_y;
      break;
    }
  }
  S.colour = img->last_color;
  S.no_draw = 0;
  S.no_move = 0;
  S.depth = 0;
  // A null or empty string leaves length 0, so the loop ends at once and the cursor is rewritten
  // from the unchanged pen.
  bool have = commands != nullptr && commands->data != nullptr && commands->length > 0;
  S.data = have ? commands->data : nullptr;
  S.length = have ? uint32_t(commands->length) : 0;
  S.position = 0;

  for (;;) {
    if (at_end()) {
      // The end of a sub-string pops back to its caller; only the end of the top-level string
      // stops the loop.
      if (S.depth == 0) break;
      const DrawFrame& f = S.stack[--S.depth];
      S.data = f.data;
      S.length = f.length;
      S.position = f.position;
      continue;
    }
    // On error the statement stops here: what was drawn stays and the graphics cursor keeps its
    // old value.
    if (!command_run(img)) return;
  }
  position_to_cursor(img, &img->gcursor_x, &img->gcursor_y);
}
