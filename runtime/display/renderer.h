// The OpenGL renderer: the small state machine the hardware images and the
// display are drawn through, on the window thread with the GL context
// current. Render target (the window or an image through a framebuffer
// object), texture binding and filters, blend, depth and cull modes, all
// filtered through caches, and one client-side vertex batch that collects
// triangles until a state change. The display callback runs the queued
// render commands (hardware_image.h, display_commands.h) through
// hardware_command_draw; window destinations are mapped with the display
// geometry (display_geometry.h).
//
// Threads: everything here belongs to the window thread, except the pure
// helpers at the end.
#pragma once

#include <cstdint>

struct HardwareImage;
struct HardwareCommand;

// What the renderer believes OpenGL's state to be; the start values are those
// of a context nothing has been drawn with yet.
struct GlRendererState {
  int32_t render_mode = 0;                // 0 none, 1 2-D, 2 3-D
  int32_t render_target = -1;             // -1 unknown, 0 window, > 0 image index
  int32_t bound_image = -1;               // -1 none
  HardwareImage* bound_record = nullptr;  // texture-state cache of the bound image (null: none)
  int32_t blend = -1;                     // caches, -1 unknown
  int32_t depth = -1;
  int32_t cull = -1;
  // The window's depth buffer holds nothing of this frame yet: it is cleared
  // by the first draw on the window that tests depth, so frames without one
  // never clear it.
  int32_t window_depth_stale = 1;
};

struct GlRenderer {
  GlRendererState state;
  int32_t framebuffer_objects = 0;  // GL_EXT_framebuffer_object is available
  float* vertices = nullptr;        // the vertex batch: 2 or 3 floats a vertex
  int64_t vertex_count = 0;         // floats used
  int64_t vertex_capacity = 0;      // floats allocated (only grows)
  float* tex_coords = nullptr;      // 2 floats a vertex
  int64_t tex_count = 0;
  int64_t tex_capacity = 0;
  uint32_t* scratch = nullptr;      // padding scratch buffer (only grows)
  int64_t scratch_capacity = 0;     // pixels
};

extern GlRenderer gl_renderer;

// At start-up: the state goes back to its start values (no destination or
// texture state; render target, bound image, blend, depth and cull unknown;
// render mode 0) and the batch is emptied. Keeps the batch and scratch
// buffers and the framebuffer-objects flag. No OpenGL call.
void gl_renderer_state_reset();

// Start-up, window thread, right after the window exists: glewInit (a
// failure is shown as an "Alert" box with GLEW's text and start-up goes on)
// and records whether "GL_EXT_framebuffer_object" is supported. Answers
// whether glewInit succeeded.
bool gl_renderer_glew_start();

void gl_render_mode_set(int32_t mode);      // 0 none, 1 2-D, 2 3-D, 3 reset
// -1 unknown, 0 window, > 0 image index. False when the target cannot be
// drawn to (an image that does not exist, or without framebuffer objects).
bool gl_render_target_set(int32_t target);
// -1 none. False when the image does not exist or has no texture to bind.
bool gl_texture_bind_image(int32_t index);
void gl_texture_filter_set(int32_t min, int32_t mag);  // 0 nearest, 1 linear
void gl_texture_wrap_set(int32_t wrap);                // 0 clamp to edge, 1 repeat
void gl_blend_mode_set(int32_t mode);                  // 0, 1, -1 unknown
void gl_depth_mode_set(int32_t mode);                  // 0, 1, 2, -1 unknown
void gl_cull_mode_set(int32_t mode);                   // 0, 1, 2, -1 unknown
void gl_batch_flush();

// Destination corners are frame pixels for the window (mapped through
// display_map_rect) and image pixels for an image; x2 < x1 mirrors.
void gl_draw_image_quad(float dx1, float dy1, float dx2, float dy2, int32_t source,
                        int32_t destination, float sx1, float sy1, float sx2, float sy2,
                        int32_t blend, int32_t smoothing);
// The same onto window pixels x1..x2, y1..y2 (inclusive, no mapping).
void gl_draw_window_quad(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t source,
                         float sx1, float sy1, float sx2, float sy2, int32_t blend,
                         int32_t smoothing);
// destination: x, y of three points; source: x, y of three points.
void gl_draw_triangle_2d(const float destination_xy[6], int32_t source, int32_t destination,
                         const float source_xy[6], int32_t blend, int32_t smoothing);
// destination: x, y, z of three vertices.
void gl_draw_triangle_3d(const float destination_xyz[9], int32_t source, int32_t destination,
                         const float source_xy[6], int32_t blend, int32_t smoothing,
                         int32_t cull_mode, int32_t depth_mode);
void gl_depth_clear(int32_t destination);

// Runs one drawing command (kinds 1, 4, 5, 6) through the functions above.
// A seam: tests that have no OpenGL context replace it with a recorder;
// hardware_command_draw_reset puts the real one back.
extern void (*hardware_command_draw)(const HardwareCommand* command);
void hardware_command_draw_gl(const HardwareCommand* command);
void hardware_command_draw_reset();

// ---- helpers (pure, also for tests) ---------------------------------------------------------

// Texture coordinates of a rectangle edge pair: the smaller source value
// samples from (0.01 + x) / size, the larger to (0.99 + x) / size; each
// destination edge takes the coordinate of its own source value.
void gl_quad_tex_range(float s1, float s2, float size, float* t1, float* t2);

// Widens three coordinates of one axis to cover whole pixels: with mn, mx the
// least and greatest truncated value, v -> round((v - mn) x g + mn),
// g = (mx - mn + 1) / (mx - mn) (1 when mx = mn). With window_scale > 0 the
// result is in window pixels: round(mn x scale + origin) + round(scale x (v - mn) x g).
void gl_triangle_widen(const float in[3], float window_scale, int32_t window_origin,
                       int32_t out[3]);
