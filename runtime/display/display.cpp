// The display callback: puts the newest ready frame and the layers on the
// window.
#include "runtime/display/display.h"
#include "runtime/display/display_callback_state.h"

#include <GL/glew.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "runtime/core/alert.h"
#include "runtime/core/handle_list.h"
#include "runtime/core/program.h"
#include "runtime/display/display_commands.h"
#include "runtime/display/display_toolkit.h"
#include "runtime/display/display_window_size.h"
#include "runtime/display/frame_builder.h"
#include "runtime/display/hardware_image.h"
#include "runtime/display/renderer.h"
#include "runtime/display/window_state.h"

DisplayCallbackState display_callback_state;

namespace {

// Layer that a hardware-layer pass runs for when neither hardware layer is
// drawn: it matches no window destination, so only image destinations and
// frees run, and the chain keeps moving.
constexpr int32_t NO_WINDOW_LAYER = INT32_MIN;

}  // namespace

void display_init() {
  display_geometry_reset();
  display_layers_reset();
  display_toolkit_reset();
  display_window_size_reset();
  display_commands_state = DisplayCommandsState{};
  free(display_callback_state.shown_pixels);
  free(display_callback_state.read_pixels);
  display_callback_state = DisplayCallbackState{};
  display_redisplay_reset();
}

namespace {

void texture_update_gl(uint32_t texture, int32_t width, int32_t first_row, int32_t rows,
                       const uint32_t* pixels) {
  glBindTexture(GL_TEXTURE_2D, texture);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, first_row, width, rows, GL_BGRA, GL_UNSIGNED_BYTE,
                  pixels + int64_t(first_row) * width);
}

}  // namespace

void (*display_texture_update)(uint32_t texture, int32_t width, int32_t first_row, int32_t rows,
                               const uint32_t* pixels) = texture_update_gl;

void display_texture_update_reset() { display_texture_update = texture_update_gl; }

namespace {

// Rows of the frame drawn by a display: all of them, or the span that
// differs from the frame the back buffer holds (none when first > last).
struct FrameRows {
  int32_t first, last;
};

// The first and last row where the frame differs from the one the back
// buffer holds (same size), found by comparing them: for frames whose
// changes the ring does not know.
FrameRows frame_rows_changed(const DisplayFrame* frame) {
  const DisplayCallbackState& st = display_callback_state;
  const size_t row_bytes = size_t(frame->width) * 4;
  auto row_same = [&](int32_t y) {
    size_t at = size_t(y) * size_t(frame->width);
    return memcmp(frame->pixels + at, st.shown_pixels + at, row_bytes) == 0;
  };
  FrameRows rows{0, frame->height - 1};
  while (rows.first <= rows.last && row_same(rows.first)) rows.first++;
  while (rows.last >= rows.first && row_same(rows.last)) rows.last--;
  return rows;
}

// Keeps the rows of the frame that the back buffer now holds.
void frame_rows_keep(const DisplayFrame* frame, FrameRows rows) {
  DisplayCallbackState& st = display_callback_state;
  const int64_t pixels = int64_t(frame->width) * frame->height;
  if (st.shown_capacity < pixels) {
    free(st.shown_pixels);
    st.shown_pixels = static_cast<uint32_t*>(malloc(size_t(pixels) * 4));
    st.shown_capacity = st.shown_pixels ? pixels : 0;
    rows = {0, frame->height - 1};  // a new buffer holds nothing yet
  }
  if (!st.shown_pixels) {
    st.back_holds_frame = 0;
    return;
  }
  st.shown_width = frame->width;
  st.shown_height = frame->height;
  if (rows.first > rows.last) return;
  const size_t at = size_t(rows.first) * size_t(frame->width);
  memcpy(st.shown_pixels + at, frame->pixels + at,
         size_t(rows.last - rows.first + 1) * size_t(frame->width) * 4);
}

// Shows `count` rows of the back buffer from window row `top` (rows counted
// from the top) on the window and keeps the back buffer: they are read back
// (a multisampled buffer is resolved for these rows only, where a swap
// resolves all of it) and put on the window. False when they cannot be:
// the caller swaps.
bool back_rows_present(int32_t top, int32_t count) {
  DisplayCallbackState& st = display_callback_state;
  const int32_t width = display_geometry.client_width;
  const int32_t height = display_geometry.client_height;
  if (!display_toolkit.put_pixels || width <= 0 || top < 0 || count <= 0 || top + count > height)
    return false;
  const int64_t pixels = int64_t(width) * count;
  if (st.read_capacity < pixels) {
    free(st.read_pixels);
    st.read_pixels = static_cast<uint32_t*>(malloc(size_t(pixels) * 4));
    st.read_capacity = st.read_pixels ? pixels : 0;
    if (!st.read_pixels) return false;
  }
  gl_render_target_set(0);
  glReadBuffer(GL_BACK);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glReadPixels(0, height - top - count, width, count, GL_BGRA, GL_UNSIGNED_BYTE, st.read_pixels);
  // OpenGL reads the bottom row first.
  uint32_t* rows = st.read_pixels;
  for (int32_t a = 0, b = count - 1; a < b; a++, b--)
    std::swap_ranges(rows + int64_t(a) * width, rows + int64_t(a + 1) * width, rows + int64_t(b) * width);
  return display_toolkit.put_pixels(0, top, width, count, rows);
}

// Draws rows `rows` of the frame (the others are not touched). Answers
// whether the frame was drawn.
bool draw_software_frame(const DisplayFrame* frame, bool new_slot, int32_t position,
                         FrameRows rows) {
  DisplayCallbackState& st = display_callback_state;
  if (!frame->pixels || frame->width <= 0 || frame->height <= 0) return false;
  if (new_slot && st.frame_texture != 0) {
    // A frame of the same size goes into the texture that holds the last
    // one: no texture is made and freed for every frame.
    HardwareImage* r = hardware_image_at(st.frame_texture);
    if (r && r->texture != 0 && r->upload_mode == HARDWARE_UPLOAD_EXACT && r->framebuffer == 0 &&
        r->width == frame->width && r->height == frame->height) {
      if (rows.first <= rows.last)
        display_texture_update(r->texture, frame->width, rows.first, rows.last - rows.first + 1,
                               frame->pixels);
      gl_renderer.state.bound_image = -1;  // the binding changed behind the cache
      new_slot = false;
    } else {
      free_hardware_img(st.frame_texture);
      st.frame_texture = 0;
    }
  }
  if (new_slot || st.frame_texture == 0) {
    st.frame_texture = hardware_image_new(frame->width, frame->height, frame->pixels, 0);
    if (st.frame_texture == 0) {
      alert_text("Invalid software_screen_hardware_frame!!");
      return false;
    }
  }
  if (!list_get(hardware_image_list, st.frame_texture)) {
    alert_text("Invalid software_screen_hardware_frame!");
    st.frame_texture = 0;
    return false;
  }
  if (rows.first > rows.last) return true;
  const bool some_rows = rows.first > 0 || rows.last < frame->height - 1;
  if (some_rows) {
    // Only where the frame rows fall (drawn one to one: frame row y is window row y).
    glEnable(GL_SCISSOR_TEST);
    glScissor(0, display_geometry.client_height - 1 - rows.last, display_geometry.client_width,
              rows.last - rows.first + 1);
  }
  // The frame is a rectangle on whole pixels: every sample of a pixel gets
  // the same colour with or without multisampling, and without it the
  // software rasteriser does less work.
  glDisable(GL_MULTISAMPLE);
  gl_draw_image_quad(0.0f, 0.0f, float(frame->width - 1), float(frame->height - 1), st.frame_texture,
                     0, 0.0f, 0.0f, float(frame->width - 1), float(frame->height - 1),
                     position > 1 ? 1 : 0, display_geometry.smoothing);
  gl_batch_flush();
  glEnable(GL_MULTISAMPLE);
  if (some_rows) glDisable(GL_SCISSOR_TEST);
  HardwareImage* drawn = hardware_image_at(st.frame_texture);
  return drawn && drawn->texture != 0;
}

// True when the frame, drawn first and opaque, leaves no pixel of the window
// to the clear colour: its rectangle is the whole client area, or the bars
// (drawn last, opaque) cover what it leaves.
bool frame_covers_window(const DisplayFrame* frame, int32_t software_position) {
  const DisplayGeometry& g = display_geometry;
  if (software_position != 1 || !frame->pixels || frame->width <= 0 || frame->height <= 0)
    return false;
  if (g.bar_side != 0) return true;
  return g.x1 <= 0 && g.y1 <= 0 && g.x2 >= g.client_width - 1 && g.y2 >= g.client_height - 1;
}

void colour_clear() {
  glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
  glClear(GL_COLOR_BUFFER_BIT);
}

void draw_bars() {
  DisplayCallbackState& st = display_callback_state;
  DisplayRect bars[2];
  int32_t n = display_bar_rects(&bars[0], &bars[1]);
  if (n == 0) return;
  if (st.bar_texture == 0) {
    uint32_t black = 0x00000000u;
    st.bar_texture = hardware_image_new(1, 1, &black, 0);
    if (st.bar_texture == 0) return;
  }
  for (int32_t i = 0; i < n; i++)
    gl_draw_window_quad(bars[i].x1, bars[i].y1, bars[i].x2, bars[i].y2, st.bar_texture, 0.0f, 0.0f,
                        0.0f, 0.0f, 0, 0);
  gl_batch_flush();
}

// Answers whether an overlay was drawn.
bool draw_overlay(int32_t frame_width, int32_t frame_height) {
  int32_t handle = display_overlay_image.load();
  if (handle == 0) return false;
  HardwareImage* r = hardware_image_get(handle);
  if (!r) return false;  // names no live hardware image: nothing to draw
  gl_draw_image_quad(0.0f, 0.0f, float(frame_width - 1), float(frame_height - 1),
                     hardware_image_index(handle), 0, 0.0f, 0.0f, float(r->width - 1),
                     float(r->height - 1), 1, 0);
  gl_batch_flush();
  return true;
}

bool window_gone() { return display_toolkit.window_gone && display_toolkit.window_gone(); }

}  // namespace

void on_glut_display() {
  DisplayCallbackState& st = display_callback_state;
  DisplayCommandsState& commands = display_commands_state;
  if (st.in_display) return;
  // A window another client destroyed takes no drawing: the renderer's
  // swap would put its picture onto a window that is gone. The program is
  // ending (the window layer reports the destroy to the event hook).
  if (window_gone()) return;
  st.in_display = 1;

  bool new_slot = false;
  int32_t slot = frame_ring_choose_for_display(&new_slot);
  if (slot < 0) {
    st.in_display = 0;
    return;
  }
  int64_t latest = frame_ring.latest_ready_serial.load(std::memory_order_acquire);
  if (frame_ring.last_presented_serial.load() == latest && !new_slot &&
      fullscreen_state.request.load() == -1 && window_state.redraw_request.load() == 0) {
    st.in_display = 0;
    return;
  }
  // A new serial with nothing new to show: the same frame, no render command
  // waiting, and none drawn on a window layer last time (those would have to
  // vanish now). The picture on the window is already this one, so the
  // serial is taken as presented without drawing and swapping it again.
  if (!new_slot && fullscreen_state.request.load() == -1 && window_state.redraw_request.load() == 0 &&
      commands.window_commands_drawn == 0 && st.frame_texture != 0 && !display_commands_waiting()) {
    frame_ring.last_presented_serial.store(latest);
    st.in_display = 0;
    return;
  }
  commands.window_commands_drawn = 0;
  const DisplayFrame* frame = &frame_ring.slots[slot];
  const int32_t fw = frame->width, fh = frame->height;
  const bool asked_full = window_state.redraw_request.load() != 0 || fullscreen_state.request.load() != -1;
  window_state.redraw_request.store(0);

  display_window_sync(fw, fh);

  display_geometry_sizes_set(fw, fh, window_state.client_width.load(),
                             window_state.client_height.load());
  display_geometry_update();
  // The window's projections follow the client size and the display
  // rectangle: set them up again when either moved.
  const bool geometry_moved = memcmp(&st.drawn_geometry, &display_geometry, sizeof(DisplayGeometry)) != 0;
  if (geometry_moved) {
    st.drawn_geometry = display_geometry;
    gl_render_mode_set(0);
  }

  commands.pass_count = 0;
  const int32_t software = display_layer_position(DISPLAY_LAYER_SOFTWARE);
  const int32_t hardware = display_layer_position(DISPLAY_LAYER_HARDWARE);
  const int32_t second = display_layer_position(DISPLAY_LAYER_SECOND_HARDWARE);
  // Clearing a multisampled window costs the software rasteriser more than
  // drawing the frame: the colour is cleared only where the frame will not
  // cover it, the depth only when a draw of this frame tests it.
  const bool covered = frame_covers_window(frame, software);
  // A frame shown one to one over the one the back buffer holds: only the
  // rows that differ are drawn and shown.
  const DisplayGeometry& g = display_geometry;
  const bool one_to_one = covered && g.bar_side == 0 && g.x1 == 0 && g.y1 == 0 &&
                          fw == g.client_width && fh == g.client_height;
  const bool rows_only = one_to_one && st.back_holds_frame && !asked_full && !geometry_moved &&
                         st.shown_pixels && st.shown_width == fw && st.shown_height == fh;
  const FrameRows all_rows{0, fh - 1};
  const int64_t frame_serial = frame->order.load(std::memory_order_acquire);
  FrameRows rows = all_rows;
  if (rows_only && !frame_rows_changed_between(st.shown_serial, frame_serial, &rows.first, &rows.last))
    rows = frame_rows_changed(frame);
  if (rows.last > fh - 1) rows.last = fh - 1;
  st.rows_drawn = rows.first <= rows.last ? rows.last - rows.first + 1 : 0;
  bool frame_drawn = false;
  for (int32_t position = 0; position <= 5; position++) {
    if (position == 0) {
      gl_render_target_set(0);
      gl_renderer.state.window_depth_stale = 1;
      if (!covered) colour_clear();
      continue;
    }
    if (position == software) {
      frame_drawn = draw_software_frame(frame, new_slot, position, rows);
      if (!frame_drawn && covered) {
        gl_render_target_set(0);
        colour_clear();
      }
    }
    if (position == hardware) {
      display_commands_run(HARDWARE_DEST_LAYER, latest);
      gl_batch_flush();
    }
    if (position == second) {
      display_commands_run(HARDWARE_DEST_SECOND_LAYER, latest);
      gl_batch_flush();
    }
    if (position == 5 && display_geometry.bar_side != 0) draw_bars();
  }
  if (commands.pass_count == 0) {
    // Neither hardware layer is drawn: commands for images and frees still
    // run, and the chain moves on so the pruner can release it.
    display_commands_run(NO_WINDOW_LAYER, latest);
    gl_batch_flush();
  }
  const bool overlay_drawn = draw_overlay(fw, fh);

  frame_ring.last_presented_serial.store(latest);
  // A picture of the frame alone is shown by putting the rows read back on
  // the window, which keeps the back buffer: the next display then draws and
  // shows only the rows that changed. Anything else is swapped.
  const bool frame_alone = one_to_one && frame_drawn && commands.window_commands_drawn == 0 && !overlay_drawn;
  bool kept = false;
  // Asked again just before showing: a destroy that arrived while the frame
  // was drawn leaves the picture in the back buffer.
  if (!program_paused.load() && !window_gone()) {
    if (frame_alone && rows_only)
      kept = rows.first > rows.last || back_rows_present(rows.first, rows.last - rows.first + 1);
    else if (frame_alone)
      kept = back_rows_present(0, g.client_height);
    if (!kept) display_toolkit.swap_buffers();
  }
  st.back_holds_frame = kept && frame_alone ? 1 : 0;
  if (st.back_holds_frame) {
    frame_rows_keep(frame, rows_only ? rows : all_rows);
    st.shown_serial = frame_serial;
  }
  st.in_display = 0;
}
