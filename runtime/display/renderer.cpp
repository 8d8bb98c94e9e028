/*
 * Turns drawing commands into fixed-function OpenGL calls. Each draw picks its target, then the
 * 2-D or 3-D projection, then the texture, blend, depth and cull state, and appends its vertices
 * to the client-side batch in gl_renderer. Every state setter compares against the cache in
 * gl_renderer.state and flushes the batch before it changes anything, so queued triangles are
 * drawn with the state they were added under. A render mode change also flushes, so a batch holds
 * only 2-D or only 3-D vertices, which is how gl_batch_flush tells the vertex size apart. Storing
 * -1 in a cache marks the GL state unknown, so the next setter applies it again.
 */
#include "runtime/display/renderer.h"

#include <GL/glew.h>
#include <GL/glu.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "runtime/core/alert.h"
#include "runtime/core/error.h"
#include "runtime/core/saturate.h"
#include "runtime/display/display_geometry.h"
#include "runtime/display/hardware_image.h"

// The one renderer instance; its cached state and its batch are shared by every function below on
// the window thread.
GlRenderer gl_renderer;

void (*hardware_command_draw)(const HardwareCommand*) = hardware_command_draw_gl;
void hardware_command_draw_reset() { hardware_command_draw = hardware_command_draw_gl; }

// ---- renderer state -------------------------------------------------------------------------------

void gl_renderer_state_reset() {
  gl_renderer.state = GlRendererState{};
  gl_renderer.vertex_count = 0;
  gl_renderer.tex_count = 0;
}

bool gl_renderer_glew_start() {
  GLenum result = glewInit();
  if (result != GLEW_OK) {
    alert_text(reinterpret_cast<const char*>(glewGetErrorString(result)));
    // With GLEW failed the flag stays 0, so no EXT framebuffer call or separate blend function is
    // attempted anywhere below.
    gl_renderer.framebuffer_objects = 0;
    return false;
  }
  gl_renderer.framebuffer_objects = glewIsSupported("GL_EXT_framebuffer_object") ? 1 : 0;
  return true;
}

void gl_batch_flush() {
  // With no texture coordinates queued there is nothing to draw; vertex_count is zeroed too so
  // both counts restart together.
  if (gl_renderer.tex_count == 0) {
    gl_renderer.vertex_count = 0;
    return;
  }
  // 2-D draws add 2 vertex floats and 2 texture floats per vertex, and 3-D draws add 3 and 2, so
  // equal counts mean 2-D; one 3-D triangle gives 9 against 6, hence 3.
  GLint dims = gl_renderer.vertex_count == gl_renderer.tex_count ? 2 : 3;
  glVertexPointer(dims, GL_FLOAT, 0, gl_renderer.vertices);
  glTexCoordPointer(2, GL_FLOAT, 0, gl_renderer.tex_coords);
  // tex_count / 2 is the vertex count: two quads queue 24 texture floats, drawn as 12 vertices.
  glDrawArrays(GL_TRIANGLES, 0, GLsizei(gl_renderer.tex_count / 2));
  gl_renderer.vertex_count = 0;
  gl_renderer.tex_count = 0;
}

namespace {

// Makes room for `vertex_floats` and `tex_floats` more floats in the batch
// (the arrays grow to 2 x capacity + the room asked for).
void batch_reserve(int64_t vertex_floats, int64_t tex_floats) {
  if (gl_renderer.vertex_capacity - gl_renderer.vertex_count < vertex_floats) {
    // Twice the capacity plus the request keeps growth rare: from empty, a quad's 12 floats give
    // capacity 12, and the next quad gives 2 x 12 + 12 = 36.
    int64_t cap = 2 * gl_renderer.vertex_capacity + vertex_floats;
    // realloc keeps the floats already queued, so the batch survives the move; on failure the old
    // pointer is left in place.
    float* grown = static_cast<float*>(realloc(gl_renderer.vertices, size_t(cap) * sizeof(float)));
    if (!grown) error_critical(ERR_CRITICAL_OUT_OF_MEMORY);
    gl_renderer.vertices = grown;
    gl_renderer.vertex_capacity = cap;
  }
  if (gl_renderer.tex_capacity - gl_renderer.tex_count < tex_floats) {
    int64_t cap = 2 * gl_renderer.tex_capacity + tex_floats;
    float* grown = static_cast<float*>(realloc(gl_renderer.tex_coords, size_t(cap) * sizeof(float)));
    if (!grown) error_critical(ERR_CRITICAL_OUT_OF_MEMORY);
    gl_renderer.tex_coords = grown;
    gl_renderer.tex_capacity = cap;
  }
}

}  // namespace

// The blend cache is compared as given; 1 also chooses the blend functions.
void gl_blend_mode_set(int32_t mode) {
  if (mode == gl_renderer.state.blend) return;
  gl_batch_flush();
  if (mode == 0) {
    glDisable(GL_BLEND);
  } else if (mode == 1) {
    glEnable(GL_BLEND);
    // The separate form blends colour by source alpha but adds source and destination alpha; it is
    // used only with framebuffer objects and a loaded entry point.
    if (gl_renderer.framebuffer_objects && glBlendFuncSeparateEXT)
      glBlendFuncSeparateEXT(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE);
    else
      glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  }
  // Values other than 0 and 1, such as -1, change no GL state but are stored, so the next 0 or 1
  // is applied in full.
  gl_renderer.state.blend = mode;
}

void gl_depth_mode_set(int32_t mode) {
  if (mode == gl_renderer.state.depth) return;
  gl_batch_flush();
  if (mode == 0) {
    glDisable(GL_DEPTH_TEST);
    glDepthMask(GL_TRUE);  // later depth clears must not be masked off
    // The alpha test may still be enabled from mode 1; GL_ALWAYS makes it pass every fragment
    // instead of disabling it.
    glAlphaFunc(GL_ALWAYS, 0.0f);
  } else if (mode == 1) {
    glEnable(GL_DEPTH_TEST);
    glDepthMask(GL_TRUE);
    // Fragments with alpha at or below 0.001 are discarded, so fully transparent texels write no
    // depth and cannot hide what is drawn behind them later.
    glAlphaFunc(GL_GREATER, 0.001f);
    glEnable(GL_ALPHA_TEST);
  } else if (mode == 2) {
    glEnable(GL_DEPTH_TEST);
    // Mode 2 tests against the existing depth but writes none.
    glDepthMask(GL_FALSE);
    glAlphaFunc(GL_ALWAYS, 0.0f);
  }
  gl_renderer.state.depth = mode;
}

void gl_cull_mode_set(int32_t mode) {
  if (mode == gl_renderer.state.cull) return;
  gl_batch_flush();
  // GL_CULL_FACE is enabled only when coming from off or unknown; switching between 1 and 2 just
  // changes the winding.
  bool was_on = gl_renderer.state.cull == 1 || gl_renderer.state.cull == 2;
  if (mode == 0) {
    glDisable(GL_CULL_FACE);
  } else if (mode == 1 || mode == 2) {
    // With glCullFace(GL_BACK) from the drawing set-up, mode 1 culls counter-clockwise triangles
    // and mode 2 clockwise ones, as seen after projection.
    glFrontFace(mode == 1 ? GL_CW : GL_CCW);
    if (!was_on) glEnable(GL_CULL_FACE);
  }
  gl_renderer.state.cull = mode;
}

namespace {

// Colour white, no material or lighting, blending as mode 1, texturing and
// the client arrays on, back faces named for culling.
void drawing_state_setup() {
  glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
  glDisable(GL_COLOR_MATERIAL);
  glDisable(GL_LIGHTING);
  // Goes through the blend cache so state.blend stays in step with GL.
  gl_blend_mode_set(1);
  glEnable(GL_TEXTURE_2D);
  glEnableClientState(GL_VERTEX_ARRAY);
  glEnableClientState(GL_TEXTURE_COORD_ARRAY);
  glCullFace(GL_BACK);
}

}  // namespace

void gl_render_mode_set(int32_t mode) {
  if (mode == gl_renderer.state.render_mode) return;
  gl_batch_flush();
  int32_t previous = gl_renderer.state.render_mode;
  const DisplayGeometry& g = display_geometry;
  // The projection depends on the current target, so gl_render_target_set must run first; a window
  // or unknown target (0 or -1) uses the window geometry.
  HardwareImage* target = gl_renderer.state.render_target > 0 ? hardware_image_at(gl_renderer.state.render_target) : nullptr;
  switch (mode) {
    // Puts GL back to its defaults, unbinds framebuffer and texture, then marks every cache
    // unknown so the next draw re-applies everything.
    case 3:
      glDisable(GL_TEXTURE_2D);
      glDisable(GL_ALPHA_TEST);
      glDisable(GL_BLEND);
      glDisable(GL_COLOR_MATERIAL);
      glDisable(GL_DEPTH_TEST);
      glDisable(GL_LIGHTING);
      glDepthMask(GL_TRUE);
      glFrontFace(GL_CCW);
      glCullFace(GL_BACK);
      glDisable(GL_CULL_FACE);
      glDisableClientState(GL_VERTEX_ARRAY);
      glDisableClientState(GL_TEXTURE_COORD_ARRAY);
      glAlphaFunc(GL_ALWAYS, 0.0f);
      if (gl_renderer.framebuffer_objects) glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
      glBindTexture(GL_TEXTURE_2D, 0);
      glClear(GL_DEPTH_BUFFER_BIT);
      glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
      glMatrixMode(GL_PROJECTION);
      glLoadIdentity();
      glMatrixMode(GL_MODELVIEW);
      glLoadIdentity();
      gl_renderer.state.blend = gl_renderer.state.depth = gl_renderer.state.cull = -1;
      gl_renderer.state.bound_image = -1;
      gl_renderer.state.bound_record = nullptr;
      gl_renderer.state.render_target = -1;
      // Returning here leaves render_mode at 0, not 3, so the next 1 or 2 runs the full drawing
      // set-up again.
      gl_renderer.state.render_mode = 0;
      return;
    case 1: {
      // Modes 1 and 2 share the drawing state, so switching between them only rebuilds the
      // matrices and viewport.
      if (previous != 2) drawing_state_setup();
      glMatrixMode(GL_PROJECTION);
      glLoadIdentity();
      if (target) {
        // Images get a plain bottom-up projection in image pixels, with no flip in y.
        gluOrtho2D(0.0, target->width, 0.0, target->height);
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        glViewport(0, 0, target->width, target->height);
      } else {
        // Sizes of 0 or less become 1 so the projection is never degenerate.
        int32_t cw = g.client_width > 0 ? g.client_width : 1;
        int32_t ch = g.client_height > 0 ? g.client_height : 1;
        glOrtho(0.0, cw, 0.0, ch, -1.0, 1.0);
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        // Flips y so window y grows downwards: with ch = 400, y = 0 maps to 400 (the top) and y =
        // 400 to 0.
        glScalef(1.0f, -1.0f, 1.0f);
        glTranslatef(0.0f, -float(ch), 0.0f);
        glViewport(0, 0, cw, ch);
      }
      break;
    }
    case 2: {
      if (previous != 1) drawing_state_setup();
      glMatrixMode(GL_PROJECTION);
      glLoadIdentity();
      if (target) {
        glViewport(0, 0, target->width, target->height);
        // This flip in y is why gl_draw_triangle_3d swaps the cull modes for image targets.
        glScalef(1.0f, -1.0f, 1.0f);
        double fov = 90.0;
        // gluPerspective takes a vertical angle; for wide images it is narrowed to height / width
        // x 90, so 800 x 400 gives 45 degrees.
        if (target->width > target->height) fov = double(target->height) / target->width * 90.0;
        gluPerspective(fov, double(target->width) / target->height, 0.1, 10000.0);
      } else {
        double cw = g.client_width > 0 ? g.client_width : 1;
        double ch = g.client_height > 0 ? g.client_height : 1;
        double dw = g.width > 0 ? g.width : 1;
        double dh = g.height > 0 ? g.height : 1;
        glViewport(0, 0, GLsizei(cw), GLsizei(ch));
        // A 640 x 400 frame shown in a 1280 x 800 client gives (800 / 1280) x (1280 / 640) x 90 =
        // 112.5 degrees; a frame not wider than tall uses client height over frame height x 90.
        double fov = g.width > g.height ? (ch / cw) * ((cw / dw) * 90.0) : (ch / dh) * 90.0;
        gluPerspective(fov, cw / ch, 0.1, 10000.0);
      }
      glMatrixMode(GL_MODELVIEW);
      glLoadIdentity();
      break;
    }
    // Mode 0 and unknown values change no GL state; the value is still stored.
    default:
      break;
  }
  gl_renderer.state.render_mode = mode;
}

bool gl_render_target_set(int32_t target) {
  // -1 only forgets the target and leaves the framebuffer bound; render mode 0 makes the next
  // gl_render_mode_set rebuild the projection.
  if (target == -1) {
    gl_batch_flush();
    gl_renderer.state.render_target = -1;
    gl_renderer.state.render_mode = 0;
    return true;
  }
  if (target == gl_renderer.state.render_target) return true;
  HardwareImage* r = nullptr;
  if (target > 0) {
    r = hardware_image_at(target);
    // Images are drawn into through framebuffer objects only; without them
    // commands for image destinations draw nothing.
    if (!r || !gl_renderer.framebuffer_objects) return false;
  }
  gl_batch_flush();
  // Each target has its own size, so the render mode is forgotten and the next gl_render_mode_set
  // rebuilds projection and viewport.
  gl_renderer.state.render_mode = 0;
  if (target == 0) {
    if (gl_renderer.framebuffer_objects) glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
  } else {
    // The image is uploaded first so there is a texture to attach; if it still has none,
    // state.render_target is left unchanged.
    hardware_image_upload(target);
    if (r->texture == 0) return false;
    // The framebuffer object is made once per image and kept in its record; later switches to that
    // image only rebind it.
    if (r->framebuffer == 0) {
      GLuint fb = 0;
      glGenFramebuffersEXT(1, &fb);
      r->framebuffer = fb;
      glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, fb);
      glFramebufferTexture2DEXT(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, GL_TEXTURE_2D,
                                r->texture, 0);
      glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
      // The binding cache is dropped, so the next gl_texture_bind_image binds again even for the
      // same index.
      gl_renderer.state.bound_image = -1;
      gl_renderer.state.bound_record = nullptr;
    } else {
      glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, r->framebuffer);
    }
  }
  gl_renderer.state.render_target = target;
  return true;
}

bool gl_texture_bind_image(int32_t index) {
  if (index == -1) {
    gl_batch_flush();
    gl_renderer.state.bound_image = -1;
    gl_renderer.state.bound_record = nullptr;
    return true;
  }
  // A cache hit needs the record as well as the index.
  if (index == gl_renderer.state.bound_image && gl_renderer.state.bound_record) return true;
  HardwareImage* r = hardware_image_at(index);
  if (!r) return false;
  gl_batch_flush();
  // The upload runs on every bind that is not a cache hit; a texture of 0 afterwards means the
  // image cannot be drawn.
  hardware_image_upload(index);
  if (r->texture == 0) return false;
  glBindTexture(GL_TEXTURE_2D, r->texture);
  gl_renderer.state.bound_image = index;
  gl_renderer.state.bound_record = r;
  // Without framebuffer objects the filter cache is marked unknown, so the next
  // gl_texture_filter_set always sets the texture parameters.
  if (!gl_renderer.framebuffer_objects) r->min_filter = r->mag_filter = -1;
  return true;
}

void gl_texture_filter_set(int32_t min, int32_t mag) {
  // Filter and wrap caches live in the image record because GL keeps these parameters per texture
  // object; with nothing bound the call does nothing.
  HardwareImage* r = gl_renderer.state.bound_record;
  if (!r || (min == r->min_filter && mag == r->mag_filter)) return;
  gl_batch_flush();
  // Mipmapped uploads get GL_LINEAR even where nearest is asked for.
  GLint nearest = r->upload_mode == HARDWARE_UPLOAD_MIPMAPPED ? GL_LINEAR : GL_NEAREST;
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, min ? GL_LINEAR : nearest);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, mag ? GL_LINEAR : nearest);
  r->min_filter = min;
  r->mag_filter = mag;
}

void gl_texture_wrap_set(int32_t wrap) {
  HardwareImage* r = gl_renderer.state.bound_record;
  if (!r || wrap == r->wrap) return;
  gl_batch_flush();
  GLint mode = wrap ? GL_REPEAT : GL_CLAMP_TO_EDGE;
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, mode);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, mode);
  r->wrap = wrap;
}

// ---- drawing ------------------------------------------------------------------------------------------

void gl_quad_tex_range(float s1, float s2, float size, float* t1, float* t2) {
  // A size that is zero, negative or NaN is treated as 1.
  if (!(size > 0.0f)) size = 1.0f;
  // For s1 = 0, s2 = 63 and size 64: t1 = 0.01 / 64 and t2 = 63.99 / 64, just inside the first and
  // last texel; with s1 = 63, s2 = 0 the results swap, mirroring the image.
  if (s1 <= s2) {
    *t1 = (0.01f + s1) / size;
    *t2 = (0.99f + s2) / size;
  } else {
    *t1 = (0.99f + s1) / size;
    *t2 = (0.01f + s2) / size;
  }
}

namespace {

// Appends a quad from (x1, y1) to (x2e, y2e) (pixel edges) sampling the
// bound image between (u1, v1) and (u2, v2).
void batch_quad(float x1, float y1, float x2e, float y2e, float u1, float v1, float u2,
                float v2) {
  batch_reserve(12, 12);
  float* v = gl_renderer.vertices + gl_renderer.vertex_count;
  float* t = gl_renderer.tex_coords + gl_renderer.tex_count;
  // Two triangles, (x1, y1)-(x2e, y1)-(x2e, y2e) and (x1, y1)-(x2e, y2e)-(x1, y2e), written into
  // both arrays after room for 12 floats each was reserved.
  const float xs[6] = {x1, x2e, x2e, x1, x2e, x1};
  const float ys[6] = {y1, y1, y2e, y1, y2e, y2e};
  const float us[6] = {u1, u2, u2, u1, u2, u1};
  const float vs[6] = {v1, v1, v2, v1, v2, v2};
  for (int i = 0; i < 6; i++) {
    v[2 * i] = xs[i];
    v[2 * i + 1] = ys[i];
    t[2 * i] = us[i];
    t[2 * i + 1] = vs[i];
  }
  gl_renderer.vertex_count += 12;
  gl_renderer.tex_count += 12;
}

// Binds the source and sets the rectangle state; false when the source cannot be drawn.
bool quad_state(int32_t source, int32_t blend, int32_t smoothing) {
  // Binding comes first because the filter and wrap setters act on the bound image's record.
  if (!gl_texture_bind_image(source)) return false;
  int32_t f = smoothing ? 1 : 0;
  gl_texture_filter_set(f, f);
  gl_blend_mode_set(blend ? 1 : 0);
  gl_depth_mode_set(0);
  gl_cull_mode_set(0);
  // Rectangles clamp to the edge, while triangles repeat.
  gl_texture_wrap_set(0);
  return true;
}

void quad_emit(float x1, float y1, float x2e, float y2e, float sx1, float sy1, float sx2,
               float sy2) {
  // Only called after quad_state succeeded, so bound_record is set.
  HardwareImage* r = gl_renderer.state.bound_record;
  float u1, u2, v1, v2;
  gl_quad_tex_range(sx1, sx2, float(r->texture_width), &u1, &u2);
  gl_quad_tex_range(sy1, sy2, float(r->texture_height), &v1, &v2);
  batch_quad(x1, y1, x2e, y2e, u1, v1, u2, v2);
}

}  // namespace

void gl_draw_image_quad(float dx1, float dy1, float dx2, float dy2, int32_t source,
                        int32_t destination, float sx1, float sy1, float sx2, float sy2,
                        int32_t blend, int32_t smoothing) {
  // Negative destinations mean the window.
  if (destination < 0) destination = 0;
  // Swapping the source with the destination keeps the destination ascending while still
  // mirroring: dx1 = 9, dx2 = 0 with sx1 = 0, sx2 = 63 becomes 0..9 sampling 63..0.
  if (dx2 < dx1) {
    std::swap(dx1, dx2);
    std::swap(sx1, sx2);
  }
  if (dy2 < dy1) {
    std::swap(dy1, dy2);
    std::swap(sy1, sy2);
  }
  // A missing source draws nothing and changes no state.
  if (!hardware_image_at(source)) return;
  if (!gl_render_target_set(destination)) return;
  // This comes after the target, because the projection is chosen from the target's size.
  gl_render_mode_set(1);
  // Corners are inclusive pixels, so 1 is added to reach the far edge: dx1 = 0, dx2 = 9 covers 10
  // pixels.
  float x1 = dx1, y1 = dy1, x2e = dx2 + 1.0f, y2e = dy2 + 1.0f;
  if (destination == 0) {
    DisplayRect m = display_map_rect(dx1, dy1, dx2, dy2);
    x1 = float(m.x1);
    y1 = float(m.y1);
    x2e = float(m.x2) + 1.0f;
    y2e = float(m.y2) + 1.0f;
  }
  if (!quad_state(source, blend, smoothing)) return;
  quad_emit(x1, y1, x2e, y2e, sx1, sy1, sx2, sy2);
}

void gl_draw_window_quad(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t source,
                         float sx1, float sy1, float sx2, float sy2, int32_t blend,
                         int32_t smoothing) {
  // Unlike gl_draw_image_quad, reversed corners are not mirrored; they draw nothing.
  if (x2 < x1 || y2 < y1 || !hardware_image_at(source)) return;
  if (!gl_render_target_set(0)) return;
  gl_render_mode_set(1);
  if (!quad_state(source, blend, smoothing)) return;
  quad_emit(float(x1), float(y1), float(x2) + 1.0f, float(y2) + 1.0f, sx1, sy1, sx2, sy2);
}

void gl_triangle_widen(const float in[3], float window_scale, int32_t window_origin,
                       int32_t out[3]) {
  int32_t t[3];
  for (int i = 0; i < 3; i++) t[i] = coord_trunc(in[i]);
  int32_t mn = std::min(t[0], std::min(t[1], t[2]));
  int32_t mx = std::max(t[0], std::max(t[1], t[2]));
  const double range = double(mx) - double(mn);
  // In = 0, 10, 4 with no window scale gives mn = 0, mx = 10, g = 1.1 and out = 0, 11, 4,
  // stretching the far vertex so the span covers whole pixels.
  const double g = mx == mn ? 1.0 : (range + 1.0) / range;
  for (int i = 0; i < 3; i++) {
    double span = (double(in[i]) - mn) * g;
    // With window_scale 2 and origin 100 the same input gives 100 plus round(2 x span) before
    // coord_hold: 100, 122, 109.
    if (window_scale > 0.0f)
      out[i] = coord_hold(int64_t(coord_round_double(double(mn) * window_scale + window_origin)) +
                          coord_round_double(double(window_scale) * span));
    else
      out[i] = coord_round_double(span + mn);
  }
}

namespace {

// Filters of the triangle smoothing modes: 0 nearest, 1 linear, 2 min linear, 3 mag linear.
void triangle_filters(int32_t smoothing) {
  int32_t min = smoothing == 1 || smoothing == 2 ? 1 : 0;
  int32_t mag = smoothing == 1 || smoothing == 3 ? 1 : 0;
  gl_texture_filter_set(min, mag);
}

void triangle_tex(const float source_xy[6]) {
  HardwareImage* r = gl_renderer.state.bound_record;
  float tw = r->texture_width > 0 ? float(r->texture_width) : 1.0f;
  float th = r->texture_height > 0 ? float(r->texture_height) : 1.0f;
  float* t = gl_renderer.tex_coords + gl_renderer.tex_count;
  for (int i = 0; i < 3; i++) {
    // Adding 0.5 samples texel centres: source x = 3 on a 64-wide texture gives 3.5 / 64. The
    // caller must have reserved 6 texture floats first.
    t[2 * i] = (0.5f + source_xy[2 * i]) / tw;
    t[2 * i + 1] = (0.5f + source_xy[2 * i + 1]) / th;
  }
  gl_renderer.tex_count += 6;
}

}  // namespace

void gl_draw_triangle_2d(const float destination_xy[6], int32_t source, int32_t destination,
                         const float source_xy[6], int32_t blend, int32_t smoothing) {
  if (destination < 0) destination = 0;
  if (!hardware_image_at(source)) return;
  if (!gl_render_target_set(destination)) return;
  gl_render_mode_set(1);
  const float xs[3] = {destination_xy[0], destination_xy[2], destination_xy[4]};
  const float ys[3] = {destination_xy[1], destination_xy[3], destination_xy[5]};
  int32_t wx[3], wy[3];
  const DisplayGeometry& g = display_geometry;
  bool window = destination == 0;
  // Window destinations are scaled into window pixels with the display geometry; images pass a
  // scale of 0, so their coordinates stay image pixels.
  gl_triangle_widen(xs, window ? g.scale_x : 0.0f, g.x1, wx);
  gl_triangle_widen(ys, window ? g.scale_y : 0.0f, g.y1, wy);
  if (!gl_texture_bind_image(source)) return;
  triangle_filters(smoothing);
  // Triangles repeat the texture instead of clamping.
  gl_texture_wrap_set(1);
  gl_blend_mode_set(blend ? 1 : 0);
  gl_depth_mode_set(0);
  gl_cull_mode_set(0);
  batch_reserve(9, 6);
  // Only x and y are stored, two floats per vertex, which keeps vertex and texture counts equal in
  // 2-D batches.
  float* v = gl_renderer.vertices + gl_renderer.vertex_count;
  for (int i = 0; i < 3; i++) {
    v[2 * i] = float(wx[i]);
    v[2 * i + 1] = float(wy[i]);
  }
  gl_renderer.vertex_count += 6;
  triangle_tex(source_xy);
}

void gl_draw_triangle_3d(const float destination_xyz[9], int32_t source, int32_t destination,
                         const float source_xy[6], int32_t blend, int32_t smoothing,
                         int32_t cull_mode, int32_t depth_mode) {
  if (destination < 0) destination = 0;
  if (!hardware_image_at(source)) return;
  if (!gl_render_target_set(destination)) return;
  gl_render_mode_set(2);
  // The first depth-testing draw on the window clears its depth: the batch is flushed so queued
  // triangles test the old depth, the mask is forced on so the clear works, and the cache is
  // marked unknown so gl_depth_mode_set re-applies the mask.
  if (destination == 0 && depth_mode != 0 && gl_renderer.state.window_depth_stale) {
    gl_batch_flush();
    glDepthMask(GL_TRUE);
    gl_renderer.state.depth = -1;
    glClear(GL_DEPTH_BUFFER_BIT);
    gl_renderer.state.window_depth_stale = 0;
  }
  if (destination > 0) {
    // An image target has hardware_image_depth_ensure run on it before drawing.
    hardware_image_depth_ensure(hardware_image_at(destination));
    // The image's projection is flipped in y, which turns the windings round.
    if (cull_mode == 1) cull_mode = 2;
    else if (cull_mode == 2) cull_mode = 1;
  }
  if (!gl_texture_bind_image(source)) return;
  triangle_filters(smoothing);
  gl_texture_wrap_set(1);
  gl_blend_mode_set(blend ? 1 : 0);
  gl_depth_mode_set(depth_mode);
  gl_cull_mode_set(cull_mode);
  batch_reserve(9, 6);
  // The caller's three x, y, z vertices are copied as given, with no window mapping in 3-D.
  memcpy(gl_renderer.vertices + gl_renderer.vertex_count, destination_xyz, 9 * sizeof(float));
  gl_renderer.vertex_count += 9;
  triangle_tex(source_xy);
}

void gl_depth_clear(int32_t destination) {
  // Flushing first draws the queued triangles before any depth is cleared, even if the target
  // switch then fails.
  gl_batch_flush();
  if (destination < 0) destination = 0;
  if (!gl_render_target_set(destination)) return;
  if (destination > 0) hardware_image_depth_ensure(hardware_image_at(destination));
  glDepthMask(GL_TRUE);
  gl_renderer.state.depth = -1;
  glClear(GL_DEPTH_BUFFER_BIT);
  // Clearing the window's depth also serves as the per-frame clear, so the next 3-D draw on the
  // window does not clear it again.
  if (destination == 0) gl_renderer.state.window_depth_stale = 0;
}

void hardware_command_draw_gl(const HardwareCommand* c) {
  // Destination coordinates are x, y, z triples: a rectangle takes its corners from d[0], d[1] and
  // d[3], d[4], and a 2-D triangle drops every z.
  const float* d = c->destination_xyz;
  const float* s = c->source_xy;
  switch (c->kind) {
    case HARDWARE_CMD_PUT_RECT:
      gl_draw_image_quad(d[0], d[1], d[3], d[4], c->source, c->destination, s[0], s[1], s[2],
                         s[3], c->blend, c->smoothing);
      break;
    case HARDWARE_CMD_TRIANGLE_2D: {
      const float xy[6] = {d[0], d[1], d[3], d[4], d[6], d[7]};
      gl_draw_triangle_2d(xy, c->source, c->destination, s, c->blend, c->smoothing);
      break;
    }
    case HARDWARE_CMD_TRIANGLE_3D:
      gl_draw_triangle_3d(d, c->source, c->destination, s, c->blend, c->smoothing, c->cull_mode,
                          c->depth_mode);
      break;
    case HARDWARE_CMD_DEPTH_CLEAR:
      gl_depth_clear(c->destination);
      break;
    // Other kinds are ignored.
    default:
      break;
  }
}
