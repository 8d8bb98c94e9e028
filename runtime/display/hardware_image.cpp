// Hardware images, the render-command chain and the OpenGL renderer.
#include "runtime/display/hardware_image.h"

#include <GL/glew.h>
#include <GL/glu.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "runtime/core/error.h"
#include "runtime/core/handle_list.h"
#include "runtime/core/numeric.h"
#include "runtime/core/alert.h"
#include "runtime/display/display.h"
#include "runtime/display/frame_builder.h"
#include "runtime/screen/image.h"
#include "runtime/screen/palette.h"

HandleList* hardware_image_list = nullptr;
HandleList* hardware_command_list = nullptr;
HardwareCommandChain hardware_commands;
GlRenderer gl_renderer = {0, -1, -1, nullptr, -1, -1, -1, 0, nullptr, 0, 0, nullptr, 0, 0, nullptr, 0};

static void texture_upload_gl(int32_t width, int32_t height, const void* pixels) {
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
}

void (*hardware_texture_upload)(int32_t, int32_t, const void*) = texture_upload_gl;
void hardware_texture_upload_reset() { hardware_texture_upload = texture_upload_gl; }

void (*hardware_command_draw)(const HardwareCommand*) = hardware_command_draw_gl;
void hardware_command_draw_reset() { hardware_command_draw = hardware_command_draw_gl; }

// ---- small helpers ------------------------------------------------------------------------------

static HardwareImage* image_at(int32_t index) {
  if (!hardware_image_list || index <= 0) return nullptr;
  return static_cast<HardwareImage*>(list_get(hardware_image_list, index));
}

static HardwareCommand* command_at(int32_t index) {
  if (!hardware_command_list || index <= 0) return nullptr;
  return static_cast<HardwareCommand*>(list_get(hardware_command_list, index));
}

// Truncation toward zero into a range that later integer arithmetic cannot
// overflow (coordinates come from program values).
static int32_t trunc_clamped(double v) {
  if (!(v > -1073741824.0)) return v != v ? 0 : -1073741824;
  if (!(v < 1073741824.0)) return 1073741824;
  return static_cast<int32_t>(v);
}

static int32_t round_clamped(double v) {
  if (!(v > -1073741824.0)) return v != v ? 0 : -1073741824;
  if (!(v < 1073741824.0)) return 1073741824;
  return round_double_to_int32(v);
}

// Empties OpenGL's error flags so that the next test sees only what follows.
// Bounded: without a context some implementations keep answering an error.
static void gl_errors_clear() {
  for (int i = 0; i < 64 && glGetError() != GL_NO_ERROR; i++) {
  }
}

// ---- init and the statements' hooks ---------------------------------------------------------------

static bool hook_blend(int32_t handle, int32_t blend_off) {
  HardwareImage* r = hardware_image_get(handle);
  if (!r) return false;
  r->blending_off = blend_off;
  return true;
}

static bool hook_size(int32_t handle, int32_t* width, int32_t* height) {
  HardwareImage* r = hardware_image_get(handle);
  if (!r) return false;
  *width = r->width;
  *height = r->height;
  return true;
}

void hardware_image_init() {
  if (hardware_image_list) {
    for (int64_t i = 1; i <= hardware_image_list->highest.load(); i++) {
      HardwareImage* r = image_at(static_cast<int32_t>(i));
      if (r) free(r->kept_pixels);
    }
    list_free(hardware_image_list);
  }
  if (hardware_command_list) list_free(hardware_command_list);
  hardware_image_list = list_new_locked(sizeof(HardwareImage));
  hardware_command_list = list_new(sizeof(HardwareCommand));
  hardware_commands.first.store(0);
  hardware_commands.last.store(0);
  hardware_commands.last_rendered.store(0);
  hardware_commands.oldest_kept.store(0);
  image_hardware_copy_hook = hardware_image_copy_from;
  image_hardware_free_hook = hardware_image_free_request;
  image_attr_hardware_blend_hook = hook_blend;
  image_attr_hardware_size_hook = hook_size;
}

int32_t hardware_image_copy_from(const ImageRecord* source) {
  if (!source || source->bytes_per_pixel != 4 || !source->pixels) return -1;
  int32_t index = hardware_image_new(source->width, source->height,
                                     reinterpret_cast<uint32_t*>(source->pixels),
                                     HARDWARE_IMAGE_DEFERRED | HARDWARE_IMAGE_COPY);
  return index ? index - HARDWARE_INDEX_BIAS : -1;
}

bool hardware_image_free_request(int32_t handle) {
  HardwareImage* r = hardware_image_get(handle);
  if (!r) return false;
  r->valid.store(0, std::memory_order_release);
  hardware_command_prune();
  HardwareCommand* c = nullptr;
  int32_t index = hardware_command_new(&c);
  c->kind = HARDWARE_CMD_FREE_REQUEST;
  c->source = hardware_image_index(handle);
  c->order = hardware_command_serial();
  hardware_command_append(index);
  return true;
}

// ---- images ----------------------------------------------------------------------------------------

// Pixel count of an image, 0 when the size is not positive or too large to
// address (the ladder and copies work in 32-bit sizes).
static size_t pixel_count(int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return 0;
  uint64_t n = uint64_t(width) * uint64_t(height);
  if (n > (uint64_t(1) << 32)) return 0;
  return size_t(n);
}

static void upload_ladder(HardwareImage* r, const uint32_t* pixels);

int32_t hardware_image_new(int32_t width, int32_t height, uint32_t* pixels, int32_t flags) {
  size_t count = pixel_count(width, height);
  if (count == 0 || !hardware_image_list) return 0;
  uint32_t* kept = nullptr;
  if (flags & HARDWARE_IMAGE_DEFERRED) {
    if (!pixels) {
      kept = static_cast<uint32_t*>(calloc(count, 4));  // a blank picture
      if (!kept) return 0;
    } else if (flags & HARDWARE_IMAGE_COPY) {
      kept = static_cast<uint32_t*>(malloc(count * 4));
      if (!kept) return 0;
      memcpy(kept, pixels, count * 4);
    } else {
      kept = pixels;
    }
  }
  int32_t index = static_cast<int32_t>(list_add(hardware_image_list));
  HardwareImage* r = image_at(index);
  r->width = width;
  r->height = height;
  r->depth_mode = 1;
  r->mag_filter = -1;
  r->min_filter = -1;
  r->wrap = -1;
  r->upload_mode = HARDWARE_UPLOAD_EXACT;
  r->texture_width = width;
  r->texture_height = height;
  r->kept_pixels = kept;
  if (!(flags & HARDWARE_IMAGE_DEFERRED)) {
    if (pixels) {
      upload_ladder(r, pixels);
    } else {
      uint32_t* blank = static_cast<uint32_t*>(calloc(count, 4));
      if (blank) upload_ladder(r, blank);
      free(blank);
    }
    gl_renderer.bound_image = -1;
    gl_renderer.bound_record = nullptr;
  }
  r->valid.store(1, std::memory_order_release);
  return index;
}

int32_t hardware_pad_side(int32_t side) {
  int32_t p = 1;
  while (p < side && p < (1 << 30)) p <<= 1;
  return p;
}

const uint32_t* hardware_pixels_pad(const uint32_t* pixels, int32_t width, int32_t height,
                                    int32_t* padded_width, int32_t* padded_height) {
  int32_t pw = hardware_pad_side(width);
  int32_t ph = hardware_pad_side(height);
  *padded_width = pw;
  *padded_height = ph;
  if (pw == width && ph == height) return pixels;
  size_t need = pixel_count(pw, ph);
  if (need == 0) return nullptr;
  if (int64_t(need) > gl_renderer.scratch_capacity) {
    uint32_t* grown = static_cast<uint32_t*>(realloc(gl_renderer.scratch, need * 4));
    if (!grown) return nullptr;
    gl_renderer.scratch = grown;
    gl_renderer.scratch_capacity = int64_t(need);
  }
  uint32_t* out = gl_renderer.scratch;
  for (int32_t y = 0; y < height; y++) {
    uint32_t* row = out + size_t(y) * pw;
    memcpy(row, pixels + size_t(y) * width, size_t(width) * 4);
    if (pw > width) row[width] = row[width - 1];
  }
  if (ph > height) {
    int32_t copy = pw > width ? width + 1 : width;
    memcpy(out + size_t(height) * pw, out + size_t(height - 1) * pw, size_t(copy) * 4);
  }
  return out;
}

// A texture without mipmaps is complete (usable as a framebuffer attachment
// and for sampling) only with a filter that needs none; the draws set their
// own filters through the cache afterwards.
static void texture_complete(HardwareImage* r) {
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  r->min_filter = r->mag_filter = 0;
}

// Texture from pixels: exact, else padded to powers of two, else mipmaps.
static void upload_ladder(HardwareImage* r, const uint32_t* pixels) {
  GLuint name = 0;
  glGenTextures(1, &name);
  r->texture = name;
  glBindTexture(GL_TEXTURE_2D, name);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  gl_errors_clear();
  hardware_texture_upload(r->width, r->height, pixels);
  if (glGetError() == GL_NO_ERROR) {
    texture_complete(r);
    r->upload_mode = HARDWARE_UPLOAD_EXACT;
    r->texture_width = r->width;
    r->texture_height = r->height;
    return;
  }
  int32_t pw = 0, ph = 0;
  const uint32_t* padded = hardware_pixels_pad(pixels, r->width, r->height, &pw, &ph);
  if (padded) {
    gl_errors_clear();
    hardware_texture_upload(pw, ph, padded);
    if (glGetError() == GL_NO_ERROR) {
      texture_complete(r);
      r->upload_mode = HARDWARE_UPLOAD_PADDED;
      r->texture_width = pw;
      r->texture_height = ph;
      return;
    }
  }
  gl_errors_clear();
  r->upload_mode = HARDWARE_UPLOAD_MIPMAPPED;
  r->texture_width = r->width;
  r->texture_height = r->height;
  GLint result = gluBuild2DMipmaps(GL_TEXTURE_2D, GL_RGBA, r->width, r->height, GL_BGRA,
                                   GL_UNSIGNED_BYTE, pixels);
  if (result != 0) {
    alert_text("gluBuild2DMipmaps failed");
    alert_number(result);
  }
}

void hardware_image_upload(int32_t index) {
  HardwareImage* r = image_at(index);
  if (!r || r->texture != 0 || !r->kept_pixels) return;
  upload_ladder(r, r->kept_pixels);
  free(r->kept_pixels);
  r->kept_pixels = nullptr;
  gl_renderer.bound_image = -1;
  gl_renderer.bound_record = nullptr;
}

void hardware_image_depth_ensure(HardwareImage* image) {
  if (!image || image->depth_texture != 0 || !gl_renderer.framebuffer_objects) return;
  GLuint name = 0;
  glGenTextures(1, &name);
  image->depth_texture = name;
  glBindTexture(GL_TEXTURE_2D, name);
  // The depth attachment must have the colour attachment's size: the texture
  // size, which is the padded size for padded uploads.
  glTexImage2D(GL_TEXTURE_2D, 0, GL_DEPTH_COMPONENT24, image->texture_width,
               image->texture_height, 0, GL_DEPTH_COMPONENT, GL_UNSIGNED_INT, nullptr);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_DEPTH_TEXTURE_MODE, GL_INTENSITY);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_MODE, GL_COMPARE_R_TO_TEXTURE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_FUNC, GL_LEQUAL);
  glFramebufferTexture2DEXT(GL_FRAMEBUFFER_EXT, GL_DEPTH_ATTACHMENT_EXT, GL_TEXTURE_2D, name, 0);
  glDepthMask(GL_TRUE);
  gl_renderer.depth = -1;
  glClear(GL_DEPTH_BUFFER_BIT);
  gl_renderer.bound_image = -1;
  gl_renderer.bound_record = nullptr;
}

HardwareImage* hardware_image_get(int32_t handle) {
  if (!image_handle_is_hardware(handle)) return nullptr;
  HardwareImage* r = image_at(hardware_image_index(handle));
  if (!r || r->valid.load(std::memory_order_acquire) == 0) return nullptr;
  return r;
}

void free_hardware_img(int32_t index) {
  HardwareImage* r = image_at(index);
  if (!r) {
    alert_text("free_hardware_img: image does not exist");
    return;
  }
  // A pending batch may still sample this texture or target its framebuffer.
  gl_batch_flush();
  if (gl_renderer.bound_image == index) {
    gl_renderer.bound_image = -1;
    gl_renderer.bound_record = nullptr;
  }
  if (gl_renderer.render_target == index) {
    gl_renderer.render_target = -1;  // deleting a bound framebuffer binds 0
    gl_renderer.render_mode = 0;
  }
  if (r->framebuffer && gl_renderer.framebuffer_objects) {
    GLuint fb = r->framebuffer;
    glDeleteFramebuffersEXT(1, &fb);
  }
  if (r->depth_texture) {
    GLuint t = r->depth_texture;
    glDeleteTextures(1, &t);
  }
  if (r->texture) {
    GLuint t = r->texture;
    glDeleteTextures(1, &t);
  }
  r->framebuffer = r->depth_texture = r->texture = 0;
  free(r->kept_pixels);
  r->kept_pixels = nullptr;
  r->valid.store(0, std::memory_order_release);
  list_remove(hardware_image_list, index);
}

// ---- the command chain --------------------------------------------------------------------------

int64_t hardware_command_serial() { return frame_ring.next_serial.load(std::memory_order_acquire); }

int32_t hardware_command_new(HardwareCommand** command) {
  int32_t index = static_cast<int32_t>(list_add(hardware_command_list));
  *command = command_at(index);
  return index;
}

void hardware_command_append(int32_t index) {
  HardwareCommand* c = command_at(index);
  if (!c) return;
  c->next.store(0, std::memory_order_relaxed);
  int32_t last = hardware_commands.last.load(std::memory_order_relaxed);
  HardwareCommand* tail = command_at(last);
  if (tail) tail->next.store(index, std::memory_order_release);
  hardware_commands.last.store(index, std::memory_order_release);
  if (!tail) hardware_commands.first.store(index, std::memory_order_release);
}

void hardware_command_prune() {
  int32_t kept = hardware_commands.oldest_kept.load(std::memory_order_acquire);
  int32_t rendered = hardware_commands.last_rendered.load(std::memory_order_acquire);
  if (kept == 0 || rendered == 0) return;
  HardwareCommand* last_rendered = command_at(rendered);
  if (!last_rendered) return;
  int64_t limit = last_rendered->order;
  for (;;) {
    HardwareCommand* c = command_at(kept);
    if (!c) break;
    int32_t next = c->next.load(std::memory_order_acquire);
    HardwareCommand* n = command_at(next);
    if (!n || n->order >= limit) break;
    if (c->kind == HARDWARE_CMD_FREE_REQUEST) {
      HardwareCommand* f = nullptr;
      int32_t fi = hardware_command_new(&f);
      c = command_at(kept);  // the list never moves elements; re-read for clarity
      f->kind = HARDWARE_CMD_FREE;
      f->source = c->source;
      f->order = hardware_command_serial();
      hardware_command_append(fi);
    }
    list_remove(hardware_command_list, kept);
    kept = next;
    hardware_commands.oldest_kept.store(kept, std::memory_order_release);
    hardware_commands.first.store(kept, std::memory_order_release);
  }
}

// ---- renderer state -------------------------------------------------------------------------------

void gl_renderer_state_reset() {
  gl_renderer.render_mode = 0;
  gl_renderer.render_target = -1;
  gl_renderer.bound_image = -1;
  gl_renderer.bound_record = nullptr;
  gl_renderer.blend = -1;
  gl_renderer.depth = -1;
  gl_renderer.cull = -1;
  gl_renderer.vertex_count = 0;
  gl_renderer.tex_count = 0;
}

bool gl_renderer_glew_start() {
  GLenum result = glewInit();
  if (result != GLEW_OK) {
    alert_text(reinterpret_cast<const char*>(glewGetErrorString(result)));
    gl_renderer.framebuffer_objects = 0;
    return false;
  }
  gl_renderer.framebuffer_objects = glewIsSupported("GL_EXT_framebuffer_object") ? 1 : 0;
  return true;
}

void gl_batch_flush() {
  if (gl_renderer.tex_count == 0) {
    gl_renderer.vertex_count = 0;
    return;
  }
  GLint dims = gl_renderer.vertex_count == gl_renderer.tex_count ? 2 : 3;
  glVertexPointer(dims, GL_FLOAT, 0, gl_renderer.vertices);
  glTexCoordPointer(2, GL_FLOAT, 0, gl_renderer.tex_coords);
  glDrawArrays(GL_TRIANGLES, 0, GLsizei(gl_renderer.tex_count / 2));
  gl_renderer.vertex_count = 0;
  gl_renderer.tex_count = 0;
}

// Makes room for `vertex_floats` and `tex_floats` more floats in the batch
// (the arrays grow to 2 x capacity + the room asked for).
static void batch_reserve(int64_t vertex_floats, int64_t tex_floats) {
  if (gl_renderer.vertex_capacity - gl_renderer.vertex_count < vertex_floats) {
    int64_t cap = 2 * gl_renderer.vertex_capacity + vertex_floats;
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

// The blend cache is compared as given; 1 also chooses the blend functions.
void gl_blend_mode_set(int32_t mode) {
  if (mode == gl_renderer.blend) return;
  gl_batch_flush();
  if (mode == 0) {
    glDisable(GL_BLEND);
  } else if (mode == 1) {
    glEnable(GL_BLEND);
    if (gl_renderer.framebuffer_objects && glBlendFuncSeparateEXT)
      glBlendFuncSeparateEXT(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE);
    else
      glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  }
  gl_renderer.blend = mode;
}

void gl_depth_mode_set(int32_t mode) {
  if (mode == gl_renderer.depth) return;
  gl_batch_flush();
  if (mode == 0) {
    glDisable(GL_DEPTH_TEST);
    glDepthMask(GL_TRUE);  // later depth clears must not be masked off
    glAlphaFunc(GL_ALWAYS, 0.0f);
  } else if (mode == 1) {
    glEnable(GL_DEPTH_TEST);
    glDepthMask(GL_TRUE);
    glAlphaFunc(GL_GREATER, 0.001f);
    glEnable(GL_ALPHA_TEST);
  } else if (mode == 2) {
    glEnable(GL_DEPTH_TEST);
    glDepthMask(GL_FALSE);
    glAlphaFunc(GL_ALWAYS, 0.0f);
  }
  gl_renderer.depth = mode;
}

void gl_cull_mode_set(int32_t mode) {
  if (mode == gl_renderer.cull) return;
  gl_batch_flush();
  bool was_on = gl_renderer.cull == 1 || gl_renderer.cull == 2;
  if (mode == 0) {
    glDisable(GL_CULL_FACE);
  } else if (mode == 1 || mode == 2) {
    glFrontFace(mode == 1 ? GL_CW : GL_CCW);
    if (!was_on) glEnable(GL_CULL_FACE);
  }
  gl_renderer.cull = mode;
}

// Colour white, no material or lighting, blending as mode 1, texturing and
// the client arrays on, back faces named for culling.
static void drawing_state_setup() {
  glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
  glDisable(GL_COLOR_MATERIAL);
  glDisable(GL_LIGHTING);
  gl_blend_mode_set(1);
  glEnable(GL_TEXTURE_2D);
  glEnableClientState(GL_VERTEX_ARRAY);
  glEnableClientState(GL_TEXTURE_COORD_ARRAY);
  glCullFace(GL_BACK);
}

void gl_render_mode_set(int32_t mode) {
  if (mode == gl_renderer.render_mode) return;
  gl_batch_flush();
  int32_t previous = gl_renderer.render_mode;
  const DisplayGeometry& g = display_geometry;
  HardwareImage* target = gl_renderer.render_target > 0 ? image_at(gl_renderer.render_target) : nullptr;
  switch (mode) {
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
      gl_renderer.blend = gl_renderer.depth = gl_renderer.cull = -1;
      gl_renderer.bound_image = -1;
      gl_renderer.bound_record = nullptr;
      gl_renderer.render_target = -1;
      gl_renderer.render_mode = 0;
      return;
    case 1: {
      if (previous != 2) drawing_state_setup();
      glMatrixMode(GL_PROJECTION);
      glLoadIdentity();
      if (target) {
        gluOrtho2D(0.0, target->width, 0.0, target->height);
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        glViewport(0, 0, target->width, target->height);
      } else {
        int32_t cw = g.client_width > 0 ? g.client_width : 1;
        int32_t ch = g.client_height > 0 ? g.client_height : 1;
        glOrtho(0.0, cw, 0.0, ch, -1.0, 1.0);
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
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
        glScalef(1.0f, -1.0f, 1.0f);
        double fov = 90.0;
        if (target->width > target->height) fov = double(target->height) / target->width * 90.0;
        gluPerspective(fov, double(target->width) / target->height, 0.1, 10000.0);
      } else {
        double cw = g.client_width > 0 ? g.client_width : 1;
        double ch = g.client_height > 0 ? g.client_height : 1;
        double dw = g.width > 0 ? g.width : 1;
        double dh = g.height > 0 ? g.height : 1;
        glViewport(0, 0, GLsizei(cw), GLsizei(ch));
        double fov = g.width > g.height ? (ch / cw) * ((cw / dw) * 90.0) : (ch / dh) * 90.0;
        gluPerspective(fov, cw / ch, 0.1, 10000.0);
      }
      glMatrixMode(GL_MODELVIEW);
      glLoadIdentity();
      break;
    }
    default:
      break;
  }
  gl_renderer.render_mode = mode;
}

bool gl_render_target_set(int32_t target) {
  if (target == -1) {
    gl_batch_flush();
    gl_renderer.render_target = -1;
    gl_renderer.render_mode = 0;
    return true;
  }
  if (target == gl_renderer.render_target) return true;
  HardwareImage* r = nullptr;
  if (target > 0) {
    r = image_at(target);
    // Images are drawn into through framebuffer objects only; without them
    // commands for image destinations draw nothing.
    if (!r || !gl_renderer.framebuffer_objects) return false;
  }
  gl_batch_flush();
  gl_renderer.render_mode = 0;
  if (target == 0) {
    if (gl_renderer.framebuffer_objects) glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
  } else {
    hardware_image_upload(target);
    if (r->texture == 0) return false;
    if (r->framebuffer == 0) {
      GLuint fb = 0;
      glGenFramebuffersEXT(1, &fb);
      r->framebuffer = fb;
      glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, fb);
      glFramebufferTexture2DEXT(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, GL_TEXTURE_2D,
                                r->texture, 0);
      glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
      gl_renderer.bound_image = -1;
      gl_renderer.bound_record = nullptr;
    } else {
      glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, r->framebuffer);
    }
  }
  gl_renderer.render_target = target;
  return true;
}

bool gl_texture_bind_image(int32_t index) {
  if (index == -1) {
    gl_batch_flush();
    gl_renderer.bound_image = -1;
    gl_renderer.bound_record = nullptr;
    return true;
  }
  if (index == gl_renderer.bound_image && gl_renderer.bound_record) return true;
  HardwareImage* r = image_at(index);
  if (!r) return false;
  gl_batch_flush();
  hardware_image_upload(index);
  if (r->texture == 0) return false;
  glBindTexture(GL_TEXTURE_2D, r->texture);
  gl_renderer.bound_image = index;
  gl_renderer.bound_record = r;
  if (!gl_renderer.framebuffer_objects) r->min_filter = r->mag_filter = -1;
  return true;
}

void gl_texture_filter_set(int32_t min, int32_t mag) {
  HardwareImage* r = gl_renderer.bound_record;
  if (!r || (min == r->min_filter && mag == r->mag_filter)) return;
  gl_batch_flush();
  GLint nearest = r->upload_mode == HARDWARE_UPLOAD_MIPMAPPED ? GL_LINEAR : GL_NEAREST;
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, min ? GL_LINEAR : nearest);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, mag ? GL_LINEAR : nearest);
  r->min_filter = min;
  r->mag_filter = mag;
}

void gl_texture_wrap_set(int32_t wrap) {
  HardwareImage* r = gl_renderer.bound_record;
  if (!r || wrap == r->wrap) return;
  gl_batch_flush();
  GLint mode = wrap ? GL_REPEAT : GL_CLAMP_TO_EDGE;
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, mode);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, mode);
  r->wrap = wrap;
}

// ---- drawing ------------------------------------------------------------------------------------------

void gl_quad_tex_range(float s1, float s2, float size, float* t1, float* t2) {
  if (!(size > 0.0f)) size = 1.0f;
  if (s1 <= s2) {
    *t1 = (0.01f + s1) / size;
    *t2 = (0.99f + s2) / size;
  } else {
    *t1 = (0.99f + s1) / size;
    *t2 = (0.01f + s2) / size;
  }
}

// Appends a quad from (x1, y1) to (x2e, y2e) (pixel edges) sampling the
// bound image between (u1, v1) and (u2, v2).
static void batch_quad(float x1, float y1, float x2e, float y2e, float u1, float v1, float u2,
                       float v2) {
  batch_reserve(12, 12);
  float* v = gl_renderer.vertices + gl_renderer.vertex_count;
  float* t = gl_renderer.tex_coords + gl_renderer.tex_count;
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
static bool quad_state(int32_t source, int32_t blend, int32_t smoothing) {
  if (!gl_texture_bind_image(source)) return false;
  int32_t f = smoothing ? 1 : 0;
  gl_texture_filter_set(f, f);
  gl_blend_mode_set(blend ? 1 : 0);
  gl_depth_mode_set(0);
  gl_cull_mode_set(0);
  gl_texture_wrap_set(0);
  return true;
}

static void quad_emit(float x1, float y1, float x2e, float y2e, float sx1, float sy1, float sx2,
                      float sy2) {
  HardwareImage* r = gl_renderer.bound_record;
  float u1, u2, v1, v2;
  gl_quad_tex_range(sx1, sx2, float(r->texture_width), &u1, &u2);
  gl_quad_tex_range(sy1, sy2, float(r->texture_height), &v1, &v2);
  batch_quad(x1, y1, x2e, y2e, u1, v1, u2, v2);
}

void gl_draw_image_quad(float dx1, float dy1, float dx2, float dy2, int32_t source,
                        int32_t destination, float sx1, float sy1, float sx2, float sy2,
                        int32_t blend, int32_t smoothing) {
  if (destination < 0) destination = 0;
  if (dx2 < dx1) {
    std::swap(dx1, dx2);
    std::swap(sx1, sx2);
  }
  if (dy2 < dy1) {
    std::swap(dy1, dy2);
    std::swap(sy1, sy2);
  }
  if (!image_at(source)) return;
  if (!gl_render_target_set(destination)) return;
  gl_render_mode_set(1);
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
  if (x2 < x1 || y2 < y1 || !image_at(source)) return;
  if (!gl_render_target_set(0)) return;
  gl_render_mode_set(1);
  if (!quad_state(source, blend, smoothing)) return;
  quad_emit(float(x1), float(y1), float(x2) + 1.0f, float(y2) + 1.0f, sx1, sy1, sx2, sy2);
}

void gl_triangle_widen(const float in[3], float window_scale, int32_t window_origin,
                       int32_t out[3]) {
  int32_t t[3];
  for (int i = 0; i < 3; i++) t[i] = trunc_clamped(in[i]);
  int32_t mn = std::min(t[0], std::min(t[1], t[2]));
  int32_t mx = std::max(t[0], std::max(t[1], t[2]));
  const double range = double(mx) - double(mn);
  const double g = mx == mn ? 1.0 : (range + 1.0) / range;
  for (int i = 0; i < 3; i++) {
    double span = (double(in[i]) - mn) * g;
    if (window_scale > 0.0f)
      out[i] = int32_t(std::clamp<int64_t>(
          int64_t(round_clamped(double(mn) * window_scale + window_origin)) +
              round_clamped(double(window_scale) * span),
          -1073741824, 1073741824));
    else
      out[i] = round_clamped(span + mn);
  }
}

// Filters of the triangle smoothing modes: 0 nearest, 1 linear, 2 min linear, 3 mag linear.
static void triangle_filters(int32_t smoothing) {
  int32_t min = smoothing == 1 || smoothing == 2 ? 1 : 0;
  int32_t mag = smoothing == 1 || smoothing == 3 ? 1 : 0;
  gl_texture_filter_set(min, mag);
}

static void triangle_tex(const float source_xy[6]) {
  HardwareImage* r = gl_renderer.bound_record;
  float tw = r->texture_width > 0 ? float(r->texture_width) : 1.0f;
  float th = r->texture_height > 0 ? float(r->texture_height) : 1.0f;
  float* t = gl_renderer.tex_coords + gl_renderer.tex_count;
  for (int i = 0; i < 3; i++) {
    t[2 * i] = (0.5f + source_xy[2 * i]) / tw;
    t[2 * i + 1] = (0.5f + source_xy[2 * i + 1]) / th;
  }
  gl_renderer.tex_count += 6;
}

void gl_draw_triangle_2d(const float destination_xy[6], int32_t source, int32_t destination,
                         const float source_xy[6], int32_t blend, int32_t smoothing) {
  if (destination < 0) destination = 0;
  if (!image_at(source)) return;
  if (!gl_render_target_set(destination)) return;
  gl_render_mode_set(1);
  const float xs[3] = {destination_xy[0], destination_xy[2], destination_xy[4]};
  const float ys[3] = {destination_xy[1], destination_xy[3], destination_xy[5]};
  int32_t wx[3], wy[3];
  const DisplayGeometry& g = display_geometry;
  bool window = destination == 0;
  gl_triangle_widen(xs, window ? g.scale_x : 0.0f, g.x1, wx);
  gl_triangle_widen(ys, window ? g.scale_y : 0.0f, g.y1, wy);
  if (!gl_texture_bind_image(source)) return;
  triangle_filters(smoothing);
  gl_texture_wrap_set(1);
  gl_blend_mode_set(blend ? 1 : 0);
  gl_depth_mode_set(0);
  gl_cull_mode_set(0);
  batch_reserve(9, 6);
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
  if (!image_at(source)) return;
  if (!gl_render_target_set(destination)) return;
  gl_render_mode_set(2);
  if (destination > 0) {
    hardware_image_depth_ensure(image_at(destination));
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
  memcpy(gl_renderer.vertices + gl_renderer.vertex_count, destination_xyz, 9 * sizeof(float));
  gl_renderer.vertex_count += 9;
  triangle_tex(source_xy);
}

void gl_depth_clear(int32_t destination) {
  gl_batch_flush();
  if (destination < 0) destination = 0;
  if (!gl_render_target_set(destination)) return;
  if (destination > 0) hardware_image_depth_ensure(image_at(destination));
  glDepthMask(GL_TRUE);
  gl_renderer.depth = -1;
  glClear(GL_DEPTH_BUFFER_BIT);
}

void hardware_command_draw_gl(const HardwareCommand* c) {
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
    default:
      break;
  }
}
