// Hardware images and the render-command chain (the OpenGL renderer they are
// drawn through is renderer.cpp).
#include "runtime/display/hardware_image.h"
#include "runtime/display/renderer.h"

#include <GL/glew.h>
#include <GL/glu.h>

#include <cstdlib>
#include <cstring>

#include "runtime/core/handle_list.h"
#include "runtime/core/alert.h"
#include "runtime/display/frame_state.h"
#include "runtime/screen/image.h"
#include "runtime/screen/palette.h"

// Null until hardware_image_init runs; hardware_image_at and command_at answer null while a list
// is missing.
HandleList* hardware_image_list = nullptr;
HandleList* hardware_command_list = nullptr;
HardwareCommandChain hardware_commands;

namespace {

// Fills level 0 of whichever texture is bound; the caller reads glGetError afterwards to learn
// whether the driver took this size.
void texture_upload_gl(int32_t width, int32_t height, const void* pixels) {
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
}

}  // namespace

// Every upload of the ladder goes through this pointer, so a test can swap in a refusing driver.
void (*hardware_texture_upload)(int32_t, int32_t, const void*) = texture_upload_gl;
void hardware_texture_upload_reset() { hardware_texture_upload = texture_upload_gl; }

// ---- small helpers ------------------------------------------------------------------------------

HardwareImage* hardware_image_at(int32_t index) {
  // Index 0 means "none" in the chain and the list's first entry is 1, so anything not positive is
  // rejected before the lookup.
  if (!hardware_image_list || index <= 0) return nullptr;
  return static_cast<HardwareImage*>(list_get(hardware_image_list, index));
}

namespace {

HardwareCommand* command_at(int32_t index) {
  if (!hardware_command_list || index <= 0) return nullptr;
  return static_cast<HardwareCommand*>(list_get(hardware_command_list, index));
}

// Empties OpenGL's error flags so that the next test sees only what follows.
// Bounded: without a context some implementations keep answering an error.
void gl_errors_clear() {
  // Stops at the first GL_NO_ERROR, or after 64 reads when the implementation keeps reporting
  // errors.
  for (int i = 0; i < 64 && glGetError() != GL_NO_ERROR; i++) {
  }
}

}  // namespace

// ---- the statements' side and init ---------------------------------------------------------------

bool hardware_image_blend_set(int32_t handle, int32_t blend_off) {
  // hardware_image_get rejects handles outside the hardware range and records whose valid flag a
  // free request has cleared.
  HardwareImage* r = hardware_image_get(handle);
  if (!r) return false;
  r->blending_off = blend_off;
  return true;
}

bool hardware_image_size_get(int32_t handle, int32_t* width, int32_t* height) {
  HardwareImage* r = hardware_image_get(handle);
  if (!r) return false;
  *width = r->width;
  *height = r->height;
  return true;
}

void hardware_image_init() {
  if (hardware_image_list) {
    // Kept pixels are separate malloc blocks that list_free does not release, so every index up to
    // the highest is visited first; removed entries give null.
    for (int64_t i = 1; i <= hardware_image_list->highest.load(); i++) {
      HardwareImage* r = hardware_image_at(static_cast<int32_t>(i));
      if (r) free(r->kept_pixels);
    }
    list_free(hardware_image_list);
  }
  if (hardware_command_list) list_free(hardware_command_list);
  // Only the image list is locked, because both the program thread and the window thread add to
  // it; the command list has a single writer.
  hardware_image_list = list_new_locked(sizeof(HardwareImage));
  hardware_command_list = list_new(sizeof(HardwareCommand));
  // Index 0 in all four words marks an empty chain with nothing rendered or kept.
  hardware_commands.first.store(0);
  hardware_commands.last.store(0);
  hardware_commands.last_rendered.store(0);
  hardware_commands.oldest_kept.store(0);
}

int32_t hardware_image_copy_from(const ImageRecord* source) {
  // Only 32-bit records can be copied; palette and text pages answer -1.
  if (!source || source->bytes_per_pixel != 4 || !source->pixels) return -1;
  // The program thread copies pixels it writes itself (the source may be
  // the shown page), and the new record takes the copy over.
  const size_t bytes = size_t(source->width) * size_t(source->height) * 4;
  auto* copy = static_cast<uint32_t*>(malloc(bytes));
  if (!copy) return -1;
  shared_read_by_writer(copy, source->pixels, bytes);
  // DEFERRED without COPY makes the record take the buffer over, so the copy is freed here only
  // when no record was made; index 1 gives handle 1 - 16777216 = -16777215.
  int32_t index = hardware_image_new(source->width, source->height, copy, HARDWARE_IMAGE_DEFERRED);
  if (!index) free(copy);
  return index ? index - HARDWARE_INDEX_BIAS : -1;
}

bool hardware_image_free_request(int32_t handle) {
  HardwareImage* r = hardware_image_get(handle);
  if (!r) return false;
  // Clearing valid first makes every later lookup of this handle fail, while the texture itself
  // lives on until the display runs the FREE command.
  r->valid.store(0, std::memory_order_release);
  hardware_command_prune();
  HardwareCommand* c = nullptr;
  int32_t index = hardware_command_new(&c);
  // The request carries the list index, not the handle, because the FREE that replaces it calls
  // free_hardware_img with that index.
  c->kind = HARDWARE_CMD_FREE_REQUEST;
  c->source = hardware_image_index(handle);
  c->order = hardware_command_serial();
  hardware_command_append(index);
  return true;
}

// ---- images ----------------------------------------------------------------------------------------

namespace {

// Pixel count of an image, 0 when the size is not positive or too large to
// address (the ladder and copies work in 32-bit sizes).
size_t pixel_count(int32_t width, int32_t height) {
  // Example: 65536 x 65536 is exactly 2^32 and passes; 65537 x 65536 exceeds it and answers 0.
  if (width <= 0 || height <= 0) return 0;
  uint64_t n = uint64_t(width) * uint64_t(height);
  if (n > (uint64_t(1) << 32)) return 0;
  return size_t(n);
}

void upload_ladder(HardwareImage* r, const uint32_t* pixels);

}  // namespace

int32_t hardware_image_new(int32_t width, int32_t height, uint32_t* pixels, int32_t flags) {
  size_t count = pixel_count(width, height);
  if (count == 0 || !hardware_image_list) return 0;
  uint32_t* kept = nullptr;
  // Three cases for a deferred image: a zeroed blank when no pixels are given, a private copy with
  // COPY, or else the caller's buffer taken over as is.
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
  HardwareImage* r = hardware_image_at(index);
  r->width = width;
  r->height = height;
  // Caches at -1 force the first draw to set filters and wrap, since their real state is not yet
  // known.
  r->depth_mode = 1;
  r->mag_filter = -1;
  r->min_filter = -1;
  r->wrap = -1;
  r->upload_mode = HARDWARE_UPLOAD_EXACT;
  r->texture_width = width;
  r->texture_height = height;
  r->kept_pixels = kept;
  // Immediate images are uploaded now; with no pixels a zeroed buffer stands in, and that buffer
  // is freed as soon as the upload has read it.
  if (!(flags & HARDWARE_IMAGE_DEFERRED)) {
    if (pixels) {
      upload_ladder(r, pixels);
    } else {
      uint32_t* blank = static_cast<uint32_t*>(calloc(count, 4));
      if (blank) upload_ladder(r, blank);
      free(blank);
    }
    // upload_ladder called glBindTexture, so the renderer's record of the bound image no longer
    // matches OpenGL.
    gl_renderer.state.bound_image = -1;
    gl_renderer.state.bound_record = nullptr;
  }
  // Stored last with release, so a reader that acquires valid 1 also sees every field written
  // above.
  r->valid.store(1, std::memory_order_release);
  return index;
}

// Example: 300 gives 512, 1 gives 1; the loop stops at 2^30 so the shift cannot overflow, which
// means sides above 2^30 answer 2^30.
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
  // Both sides already powers of two: no copy is made and the caller's buffer is returned.
  if (pw == width && ph == height) return pixels;
  size_t need = pixel_count(pw, ph);
  if (need == 0) return nullptr;
  // Scratch capacity counts pixels; the buffer is only ever grown, and it is shared by every
  // padding call.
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
    // The edge column is repeated once so that sampling just past the right edge meets the edge
    // colour rather than unwritten padding.
    if (pw > width) row[width] = row[width - 1];
  }
  if (ph > height) {
    // Example: 300 x 200 pads to 512 x 256; each of rows 0-199 gets 300 pixels plus one copy at x
    // = 300, then row 200 receives row 199's 301 pixels.
    int32_t copy = pw > width ? width + 1 : width;
    memcpy(out + size_t(height) * pw, out + size_t(height - 1) * pw, size_t(copy) * 4);
  }
  return out;
}

namespace {

// A texture without mipmaps is complete (usable as a framebuffer attachment
// and for sampling) only with a filter that needs none; the draws set their
// own filters through the cache afterwards.
void texture_complete(HardwareImage* r) {
  // Filter caches become 0 (nearest) to match what was just set, so later draws change the filters
  // only when they need another one.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  r->min_filter = r->mag_filter = 0;
}

// Texture from pixels: exact, else padded to powers of two, else mipmaps.
void upload_ladder(HardwareImage* r, const uint32_t* pixels) {
  GLuint name = 0;
  glGenTextures(1, &name);
  r->texture = name;
  glBindTexture(GL_TEXTURE_2D, name);
  // Rows of 32-bit pixels are always a multiple of 4 bytes, so alignment 4 never inserts row
  // padding.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  // Errors left over from earlier calls would otherwise make a successful exact upload look
  // refused.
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
  // Padding fails (null) when the padded size is too large or the scratch buffer cannot grow; both
  // cases fall through to mipmaps.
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
  // The last rung keeps the image's own size for texture coordinates; gluBuild2DMipmaps does the
  // rescaling itself.
  gl_errors_clear();
  r->upload_mode = HARDWARE_UPLOAD_MIPMAPPED;
  r->texture_width = r->width;
  r->texture_height = r->height;
  GLint result = gluBuild2DMipmaps(GL_TEXTURE_2D, GL_RGBA, r->width, r->height, GL_BGRA,
                                   GL_UNSIGNED_BYTE, pixels);
  // A non-zero result is a GLU error code, shown in the alert after the text; the record keeps its
  // texture name either way.
  if (result != 0) {
    alert_text("gluBuild2DMipmaps failed");
    alert_number(result);
  }
}

}  // namespace

void hardware_image_upload(int32_t index) {
  HardwareImage* r = hardware_image_at(index);
  // Runs at most once per image: after the first upload the texture exists and the kept pixels are
  // gone.
  if (!r || r->texture != 0 || !r->kept_pixels) return;
  upload_ladder(r, r->kept_pixels);
  free(r->kept_pixels);
  r->kept_pixels = nullptr;
  gl_renderer.state.bound_image = -1;
  gl_renderer.state.bound_record = nullptr;
}

void hardware_image_depth_ensure(HardwareImage* image) {
  // Needs framebuffer-object support; the non-zero depth_texture makes later calls return at once.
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
  // Attaches to whichever framebuffer is bound, so the caller must already have bound the image's
  // own framebuffer.
  glFramebufferTexture2DEXT(GL_FRAMEBUFFER_EXT, GL_DEPTH_ATTACHMENT_EXT, GL_TEXTURE_2D, name, 0);
  glDepthMask(GL_TRUE);
  // -1 marks the renderer's depth-state cache unknown, because glDepthMask was changed behind it.
  gl_renderer.state.depth = -1;
  glClear(GL_DEPTH_BUFFER_BIT);
  gl_renderer.state.bound_image = -1;
  gl_renderer.state.bound_record = nullptr;
}

HardwareImage* hardware_image_get(int32_t handle) {
  if (!image_handle_is_hardware(handle)) return nullptr;
  HardwareImage* r = hardware_image_at(hardware_image_index(handle));
  // This acquire pairs with the release stores of valid in hardware_image_new, free_hardware_img
  // and the free request.
  if (!r || r->valid.load(std::memory_order_acquire) == 0) return nullptr;
  return r;
}

void free_hardware_img(int32_t index) {
  HardwareImage* r = hardware_image_at(index);
  if (!r) {
    alert_text("free_hardware_img: image does not exist");
    return;
  }
  // A pending batch may still sample this texture or target its framebuffer.
  gl_batch_flush();
  if (gl_renderer.state.bound_image == index) {
    gl_renderer.state.bound_image = -1;
    gl_renderer.state.bound_record = nullptr;
  }
  if (gl_renderer.state.render_target == index) {
    gl_renderer.state.render_target = -1;  // deleting a bound framebuffer binds 0
    gl_renderer.state.render_mode = 0;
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
  // Names are zeroed and valid is cleared before list_remove, so a stale lookup of the same index
  // finds nothing to delete again.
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
  // The new end is terminated before it becomes reachable, so the display never follows a stale
  // link.
  c->next.store(0, std::memory_order_relaxed);
  int32_t last = hardware_commands.last.load(std::memory_order_relaxed);
  HardwareCommand* tail = command_at(last);
  // Link from the old tail first, then move last; first is set only when the chain was empty.
  if (tail) tail->next.store(index, std::memory_order_release);
  hardware_commands.last.store(index, std::memory_order_release);
  if (!tail) hardware_commands.first.store(index, std::memory_order_release);
}

void hardware_command_prune() {
  int32_t kept = hardware_commands.oldest_kept.load(std::memory_order_acquire);
  int32_t rendered = hardware_commands.last_rendered.load(std::memory_order_acquire);
  // Nothing is pruned until the display has set oldest_kept and rendered at least one command.
  if (kept == 0 || rendered == 0) return;
  HardwareCommand* last_rendered = command_at(rendered);
  if (!last_rendered) return;
  int64_t limit = last_rendered->order;
  for (;;) {
    HardwareCommand* c = command_at(kept);
    if (!c) break;
    int32_t next = c->next.load(std::memory_order_acquire);
    HardwareCommand* n = command_at(next);
    // Example: orders 5, 5, 6, 7 with the last rendered command at 7 removes both 5s and stops at
    // 6, whose successor is not below 7; the chain therefore keeps its last command before the
    // rendered frame.
    if (!n || n->order >= limit) break;
    // A removed free request is re-queued as a FREE with the current serial, so the texture is
    // deleted only after every command queued before the request.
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
    // Both words move together; the removed index is never read again through them.
    hardware_commands.oldest_kept.store(kept, std::memory_order_release);
    hardware_commands.first.store(kept, std::memory_order_release);
  }
}
