// Hardware images and the render commands.
//
// A hardware image is a 32-bit picture that lives as an OpenGL texture. The
// program thread never calls OpenGL: it makes images deferred (the pixels are
// kept until the window thread uploads them) and queues render commands
// (put an image rectangle, textured 2-D or 3-D triangle, depth clear, free)
// stamped with the frame serial current when they are queued. The display
// callback runs the commands of the frame it shows on the window thread
// (display_commands.h), through the OpenGL renderer (renderer.h).
//
// Handles: a program handle is list index - 16777216, so hardware handles lie
// in -16777216 <= h < -8388608 and the first image is -16777215.
//
// Threads:
//   - hardware_image_list is the one list with both mutexes: the program
//     thread adds deferred images, the window thread adds the display's frame
//     textures; only the window thread removes (free_hardware_img). Lookups
//     take no lock. A record's fields are written before its valid flag is
//     stored (release), and hardware_image_get reads valid with acquire.
//   - hardware_command_list has no mutexes: only the program thread adds and
//     removes commands. A command is filled in completely and only then
//     published by hardware_command_append (release store of the previous
//     command's next, or of the chain's first); the display reads the links
//     with acquire. The display only moves last_rendered forward and sets
//     oldest_kept once when it is still 0; the pruner removes only commands
//     strictly before the last rendered one.
//   - Everything named gl_* and every upload and deletion runs on the window
//     thread with the GL context current.
#pragma once

#include <atomic>
#include <cstdint>


struct HandleList;
struct ImageRecord;

// handle = list index - HARDWARE_INDEX_BIAS
constexpr int32_t HARDWARE_INDEX_BIAS = 16777216;

// Flags of hardware_image_new.
enum : int32_t {
  HARDWARE_IMAGE_DEFERRED = 1,  // no texture yet: keep the pixels for a later upload
  HARDWARE_IMAGE_COPY = 2,      // with DEFERRED: keep a private copy instead of taking the buffer over
};

// Upload modes of a texture.
enum : int32_t {
  HARDWARE_UPLOAD_EXACT = 0,     // width x height as given
  HARDWARE_UPLOAD_PADDED = 1,    // padded to powers of two (texture size = padded size)
  HARDWARE_UPLOAD_MIPMAPPED = 2  // gluBuild2DMipmaps (texture size = image size)
};

// One hardware image (element of hardware_image_list).
struct HardwareImage {
  int32_t width;               // pixels
  int32_t height;
  uint32_t texture;            // OpenGL texture name, 0 until uploaded
  uint32_t framebuffer;        // framebuffer-object name, 0 until first a render target
  uint32_t depth_texture;      // 0 until the image first needs a depth buffer
  uint32_t* kept_pixels;       // width x height pixels waiting for upload (owned), or null
  int32_t blending_off;        // written by the blend statements; commands carry their own blend
  int32_t depth_mode;          // 0 off, 1 test and write, 2 test only; starts 1
  std::atomic<int32_t> valid;  // 1 for a live record; cleared by a free request
  int32_t mag_filter;          // texture-state cache: 0 nearest, 1 linear, -1 unknown
  int32_t min_filter;
  int32_t wrap;                // 0 clamp to edge, 1 repeat, -1 unknown
  int32_t upload_mode;         // HARDWARE_UPLOAD_*
  int32_t texture_width;       // size the texture coordinates are computed against
  int32_t texture_height;
};

// Kinds of HardwareCommand.
enum : int64_t {
  HARDWARE_CMD_PUT_RECT = 1,      // image rectangle (gl_draw_image_quad)
  HARDWARE_CMD_FREE_REQUEST = 2,  // queued by image_free; turned into a FREE by the pruner
  HARDWARE_CMD_FREE = 3,          // free_hardware_img(source), run by the display
  HARDWARE_CMD_TRIANGLE_2D = 4,
  HARDWARE_CMD_TRIANGLE_3D = 5,
  HARDWARE_CMD_DEPTH_CLEAR = 6,
};

// Destination values of a command besides image list indices (> 0).
enum : int32_t {
  HARDWARE_DEST_LAYER = 0,          // the hardware layer of the window
  HARDWARE_DEST_SECOND_LAYER = -1,  // the second hardware layer of the window
};

// One queued render command (element of hardware_command_list).
struct HardwareCommand {
  int64_t order;                 // frame serial it belongs to (next frame serial when queued)
  std::atomic<int32_t> next;     // next command of the chain, 0 at the end (published with release)
  int64_t kind;                  // HARDWARE_CMD_*
  int32_t source;                // hardware_image_list index of the source (of the image to free)
  int32_t destination;           // 0 layer, -1 second layer, > 0 image list index
  float source_xy[6];            // x1, y1, x2, y2, x3, y3 (a rectangle uses the first four)
  float destination_xyz[9];      // three vertices x, y, z (a rectangle uses x, y of the first two)
  int32_t smoothing;             // 0 none, 1 both linear, 2 minification only, 3 magnification only
  int32_t cull_mode;             // 0 none, 1 GL_CW front faces, 2 GL_CCW front faces
  int32_t depth_mode;            // 0 off, 1 test and write, 2 test only
  int32_t blend;                 // 0 or 1
  std::atomic<int32_t> rendered; // set when the display has run or dropped it
};

// The command chain in queue order (indices into hardware_command_list, 0 = none).
struct HardwareCommandChain {
  std::atomic<int32_t> first;          // written by the program thread (append, prune)
  std::atomic<int32_t> last;           // program thread
  std::atomic<int32_t> last_rendered;  // window thread
  std::atomic<int32_t> oldest_kept;    // program thread (prune); window thread sets it once from 0
};

extern HandleList* hardware_image_list;     // of HardwareImage, with both mutexes
extern HandleList* hardware_command_list;   // of HardwareCommand, no mutexes
extern HardwareCommandChain hardware_commands;

// Creates both lists (dropping earlier ones: tests) and empties the chain.
// Start-up calls it once, on the first thread, before any other thread runs (the
// step that creates the handle lists). Makes no OpenGL call.
void hardware_image_init();

// ---- images --------------------------------------------------------------------------

// Adds a record (valid 1, depth mode 1, caches -1, upload mode exact) and
// answers its list index, 0 when the size is not positive or a pixel copy
// cannot be had. With HARDWARE_IMAGE_DEFERRED (program thread): no texture
// yet, the pixels are kept (copied with HARDWARE_IMAGE_COPY, else taken over:
// they must come from malloc). Without it (window thread only): the texture
// is made now with the upload ladder, nothing is kept, the bound image is
// reset; the caller keeps its pixels.
int32_t hardware_image_new(int32_t width, int32_t height, uint32_t* pixels, int32_t flags);

// Window thread: an image without a texture gets one from its kept pixels
// (upload ladder), and the kept pixels are freed. Nothing when the texture
// exists or nothing is kept.
void hardware_image_upload(int32_t index);

// Window thread, once per image: a depth texture attached as the depth
// attachment of the bound framebuffer; clears the depth buffer and resets
// the bound image.
void hardware_image_depth_ensure(HardwareImage* image);

// The live record of a hardware handle, null when the handle is out of range,
// names no list entry or the image's valid flag is cleared.
HardwareImage* hardware_image_get(int32_t handle);

inline int32_t hardware_image_index(int32_t handle) { return handle + HARDWARE_INDEX_BIAS; }

// Window thread: the record at a list index, valid or not; null for an index
// that names no list entry.
HardwareImage* hardware_image_at(int32_t index);

// Window thread: deletes the framebuffer, depth texture and texture, frees
// the kept pixels and removes the list entry. A missing record shows the
// "Alert" box "free_hardware_img: image does not exist" and nothing else.
void free_hardware_img(int32_t index);

// ---- statements' hooks (program thread) --------------------------------------------

// image_copy to mode 33: a deferred image with a private copy of the 32-bit
// record's pixels; the hardware handle, or -1 when memory could not be had.
int32_t hardware_image_copy_from(const ImageRecord* source);

// image_free of a hardware handle: clears valid, prunes and queues a free
// request stamped with the next frame serial. False when the handle names no
// live hardware image.
bool hardware_image_free_request(int32_t handle);

// The image statements' side (screen_hooks): sets (1) or clears (0) the
// blending-off flag of a hardware image, or answers its width and height;
// false when the handle names no hardware image.
bool hardware_image_blend_set(int32_t handle, int32_t blend_off);
bool hardware_image_size_get(int32_t handle, int32_t* width, int32_t* height);

// ---- the command chain (program thread) ----------------------------------------------

// A new zeroed command (not yet in the chain): its index, and its address in
// *command. The caller fills it in and then calls hardware_command_append.
int32_t hardware_command_new(HardwareCommand** command);

// Publishes a filled-in command at the end of the chain (release).
void hardware_command_append(int32_t index);

// Removes commands that are older than the last rendered frame's commands;
// a removed free request becomes a free command stamped with the next frame
// serial at the end of the chain. Called by every producer before it queues.
void hardware_command_prune();

// The next frame serial of the frame ring: the stamp of a command queued now.
int64_t hardware_command_serial();

// ---- helpers (pure, also for tests) ---------------------------------------------------------

// The smallest power of two not below side (side >= 1).
int32_t hardware_pad_side(int32_t side);

// The picture padded to powers of two: the pixels themselves when both sides
// already are, else the renderer's scratch buffer with each row's last pixel
// repeated once to the right and the last row repeated once below (the rest
// of the padding is not written). *padded_width, *padded_height get the size.
const uint32_t* hardware_pixels_pad(const uint32_t* pixels, int32_t width, int32_t height,
                                    int32_t* padded_width, int32_t* padded_height);

// The upload call of the ladder: glTexImage2D level 0, GL_RGBA from
// GL_BGRA / GL_UNSIGNED_BYTE into the bound texture. A seam for tests that
// need a driver refusing some sizes; hardware_texture_upload_reset puts the
// real one back.
extern void (*hardware_texture_upload)(int32_t width, int32_t height, const void* pixels);
void hardware_texture_upload_reset();
