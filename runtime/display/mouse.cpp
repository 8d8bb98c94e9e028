// The mouse: message queues, callbacks, queries, pointer shape and position.
// See mouse.h for the threading rules of the queues.
#include "runtime/display/mouse.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/core/error.h"
#include "runtime/core/handle_list.h"
#include "runtime/core/numeric.h"
#include "runtime/core/program.h"
#include "runtime/core/saturate.h"
#include "runtime/core/string_engine.h"
#include "runtime/display/display.h"
#include "runtime/display/frame_state.h"
#include "runtime/display/input_device.h"
#include "runtime/display/window.h"
#include "runtime/host/host.h"
#include "runtime/host/host_window.h"
#include "runtime/screen/font.h"
#include "runtime/screen/image.h"

HandleList* mouse_queues = nullptr;
std::atomic<int32_t> mouse_input_queue{0};
std::atomic<int32_t> mouse_read_queue{0};
std::atomic<int32_t> mouse_pointer_shape{MOUSE_CURSOR_DEFAULT};
void (*mouse_console_state_hook)(MouseConsoleState* out) = nullptr;

namespace {
void toolkit_cursor_set(int32_t cursor) { host_window_cursor_set(cursor); }
void toolkit_warp_pointer(int32_t x, int32_t y) { host_window_warp_pointer(x, y); }
}  // namespace

MouseToolkit mouse_toolkit = {toolkit_cursor_set, toolkit_warp_pointer};

void mouse_toolkit_reset() { mouse_toolkit = {toolkit_cursor_set, toolkit_warp_pointer}; }

// ---- message slots ------------------------------------------------------------------------
//
// The ring is a plain array of MouseMessages; every access of a slot that
// another thread may touch goes through atomic references, field by field.
// Stores release and loads acquire: a reader that sees any field of a new
// message also sees the read-index move the writer made before storing it
// (see mouse_queue_current).

namespace {

template <typename T>
T field_load(T& field) {
  return std::atomic_ref<T>(field).load(std::memory_order_acquire);
}

template <typename T>
void field_store(T& field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_release);
}

MouseMessage slot_load(MouseMessage& slot) {
  MouseMessage m;
  m.x = field_load(slot.x);
  m.y = field_load(slot.y);
  m.buttons = field_load(slot.buttons);
  m.dx = field_load(slot.dx);
  m.dy = field_load(slot.dy);
  return m;
}

void slot_store(MouseMessage& slot, const MouseMessage& m) {
  field_store(slot.x, m.x);
  field_store(slot.y, m.y);
  field_store(slot.buttons, m.buttons);
  field_store(slot.dx, m.dx);
  field_store(slot.dy, m.dy);
}

int32_t ring_next(const MouseQueue* q, int32_t index) { return index >= q->last ? 0 : index + 1; }

// Frees every queue's ring and the list itself.
void mouse_queues_free() {
  if (!mouse_queues) return;
  int64_t highest = mouse_queues->highest.load(std::memory_order_acquire);
  for (int64_t i = 1; i <= highest; ++i) {
    auto* q = static_cast<MouseQueue*>(list_get(mouse_queues, i));
    if (!q) continue;
    std::free(q->ring);
    q->~MouseQueue();
  }
  list_free(mouse_queues);
  mouse_queues = nullptr;
}

// Adds a queue with a zeroed ring; answers its number. Out of memory is
// critical (the process ends).
int32_t mouse_queue_add(int32_t parent) {
  auto* ring = static_cast<MouseMessage*>(std::calloc(MOUSE_QUEUE_SLOTS, sizeof(MouseMessage)));
  if (!ring) error_critical(ERR_CRITICAL_OUT_OF_MEMORY);
  int64_t number = list_add(mouse_queues);
  void* element = list_get(mouse_queues, number);
  auto* q = new (element) MouseQueue{};
  q->ring = ring;
  q->last = MOUSE_QUEUE_LAST;
  q->parent = parent;
  return int32_t(number);
}

void queue_lock(MouseQueue* q) {
  while (q->append_lock.exchange(1, std::memory_order_acquire) != 0) host_sleep_ms(0);
}

void queue_unlock(MouseQueue* q) { q->append_lock.store(0, std::memory_order_release); }

}  // namespace

// ---- set-up ----------------------------------------------------------------------------------

void mouse_init() {
  mouse_queues_free();
  mouse_queues = list_new(sizeof(MouseQueue));
  if (!mouse_queues) error_critical(ERR_CRITICAL_OUT_OF_MEMORY);
  int32_t first = mouse_queue_add(0);
  mouse_read_queue.store(first, std::memory_order_release);
  mouse_input_queue.store(first, std::memory_order_release);
  mouse_pointer_shape.store(MOUSE_CURSOR_DEFAULT, std::memory_order_relaxed);
  mouse_toolkit_reset();
}

// ---- queue primitives --------------------------------------------------------------------------

MouseQueue* mouse_queue_get(int32_t number) {
  if (!mouse_queues || number < 1) return nullptr;
  return static_cast<MouseQueue*>(list_get(mouse_queues, number));
}

namespace {

// The append rule; the caller holds the queue's append lock.
void append_locked(MouseQueue* q, const MouseMessage& message) {
  int32_t write = q->write.load(std::memory_order_relaxed);
  int32_t next = ring_next(q, write);
  int32_t read = q->read.load(std::memory_order_acquire);
  if (next == read) {
    // Full: the current message gives way and the oldest pending one becomes
    // current. The reader may have stepped meanwhile (then read is next + 1
    // already and nothing more is dropped).
    // The read index moves before the slot is overwritten; a reader that
    // copied any field of the new message sees the move in its check.
    q->read.compare_exchange_strong(read, ring_next(q, next), std::memory_order_acq_rel);
  }
  slot_store(q->ring[next], message);
  q->write.store(next, std::memory_order_release);
}

// The newest message; the caller holds the append lock (or is the only writer).
MouseMessage newest_locked(MouseQueue* q) {
  return slot_load(q->ring[q->write.load(std::memory_order_relaxed)]);
}

}  // namespace

void mouse_queue_append(MouseQueue* q, const MouseMessage& message) {
  queue_lock(q);
  append_locked(q, message);
  queue_unlock(q);
}

MouseMessage mouse_queue_current(MouseQueue* q) {
  for (;;) {
    int32_t read = q->read.load(std::memory_order_acquire);
    MouseMessage m = slot_load(q->ring[read]);
    // Unchanged: no writer dropped this message while it was copied, so the
    // copy is whole (a field of a newer message would have made the move
    // visible through its acquire load).
    if (q->read.load(std::memory_order_relaxed) == read) return m;
  }
}

MouseMessage mouse_queue_newest(MouseQueue* q) {
  int32_t write = q->write.load(std::memory_order_acquire);
  return slot_load(q->ring[write]);
}

int32_t mouse_queue_pending(MouseQueue* q) {
  int32_t read = q->read.load(std::memory_order_acquire);
  int32_t write = q->write.load(std::memory_order_acquire);
  int32_t n = write - read;
  return n < 0 ? n + q->last + 1 : n;
}

// ---- window-thread entries -----------------------------------------------------------------------

namespace {

MouseQueue* input_queue() {
  return mouse_queue_get(mouse_input_queue.load(std::memory_order_acquire));
}

// Appends `count` messages at (x, y) with the newest message's buttons
// changed by set and clear; nothing when there is no input queue.
void input_append(int32_t x, int32_t y, uint32_t set, uint32_t clear, int count) {
  MouseQueue* q = input_queue();
  if (!q) return;
  queue_lock(q);
  MouseMessage m{};
  m.x = saturate_int16(x);
  m.y = saturate_int16(y);
  m.buttons = (newest_locked(q).buttons | set) & ~clear;
  for (int i = 0; i < count; ++i) append_locked(q, m);
  queue_unlock(q);
}

InputDevice* mouse_device() {
  if (device_table.count.load(std::memory_order_acquire) == 0) return nullptr;
  return device_get(DEVICE_MOUSE);
}

void device_button(InputDevice* device, int32_t index, uint8_t down) {
  DeviceEvent* e = device_event_begin(device);
  device_event_button_set(device, e, index, down);
  device_event_commit(device);
}

void device_wheel(InputDevice* device, float value) {
  DeviceEvent* e = device_event_begin(device);
  device_event_wheel_set(device, e, MOUSE_DEVICE_WHEEL, value);
  device_event_commit(device);
}

bool button_valid(int32_t n) { return n >= MOUSE_BUTTON_LEFT && n <= MOUSE_BUTTON_WHEEL_DOWN; }

}  // namespace

void mouse_input_button_down(int32_t n, int32_t x, int32_t y) {
  if (!button_valid(n)) return;
  input_append(x, y, 1u << (n - 1), 0, 1);
  InputDevice* device = mouse_device();
  if (!device) return;
  if (n <= MOUSE_BUTTON_RIGHT) {
    device_button(device, n - 1, 1);
  } else {
    float notch = n == MOUSE_BUTTON_WHEEL_UP ? -1.0f : 1.0f;
    device_wheel(device, notch);
    device_wheel(device, 0.0f);
  }
}

void mouse_input_button_up(int32_t n, int32_t x, int32_t y) {
  if (!button_valid(n)) return;
  input_append(x, y, 0, 1u << (n - 1), 1);
  if (n > MOUSE_BUTTON_RIGHT) return;
  if (InputDevice* device = mouse_device()) device_button(device, n - 1, 0);
}

void on_glut_mouse_button(int button, int state, int x, int y) {
  if (button < 0 || button > 2) return;
  if (state == 0) {
    mouse_input_button_down(button + 1, x, y);
  } else if (state == 1) {
    mouse_input_button_up(button + 1, x, y);
  }
}

void on_glut_mouse_wheel(int wheel, int direction, int x, int y) {
  (void)wheel;
  int32_t n;
  if (direction > 0) {
    n = MOUSE_BUTTON_WHEEL_UP;
  } else if (direction < 0) {
    n = MOUSE_BUTTON_WHEEL_DOWN;
  } else {
    return;
  }
  mouse_input_button_down(n, x, y);
  mouse_input_button_up(n, x, y);
}

float mouse_axis_normalise(int32_t v, int32_t size) {
  if (size < 2) return 0.0f;
  if (v < 0) v = 0;
  if (v > size - 1) v = size - 1;
  return float(v) / float(size - 1) * 2.0f - 1.0f;
}

void mouse_input_motion(int x, int y) {
  input_append(x, y, 0, 0, 2);
  InputDevice* device = mouse_device();
  if (!device) return;
  FramePixelSize frame = frame_pixel_size.load(std::memory_order_acquire);
  DeviceEvent* e = device_event_begin(device);
  device_event_axis_set(device, e, MOUSE_DEVICE_AXIS_X, mouse_axis_normalise(x, frame.width));
  device_event_axis_set(device, e, MOUSE_DEVICE_AXIS_Y, mouse_axis_normalise(y, frame.height));
  device_event_commit(device);
}

void on_glut_passive_motion(int x, int y) { mouse_input_motion(x, y); }

void mouse_input_raw_motion(int32_t dx, int32_t dy) {
  MouseQueue* q = input_queue();
  if (!q) return;
  queue_lock(q);
  MouseMessage m = newest_locked(q);
  m.dx = saturate_int16(dx);
  m.dy = saturate_int16(dy);
  append_locked(q, m);
  m.dx = 0;
  m.dy = 0;
  append_locked(q, m);
  queue_unlock(q);
}

// ---- application functions ---------------------------------------------------------------------

namespace {

// The queue of an optional argument; error 258 and null for an unknown one.
MouseQueue* queue_arg(int32_t queue, int32_t given) {
  int32_t number = given ? queue : mouse_read_queue.load(std::memory_order_acquire);
  MouseQueue* q = mouse_queue_get(number);
  if (!q) error_raise(ERR_INVALID_HANDLE);
  return q;
}

// True while the program's source image is the console window's text image.
bool source_is_console() { return image_source && image_source->is_console; }

MouseConsoleState console_state() {
  MouseConsoleState s{};
  if (mouse_console_state_hook) mouse_console_state_hook(&s);
  return s;
}

// The shown page's extent along one axis: its pixels, the cell size of a
// text page in that direction (1 for graphics pages) and whether it is a
// text page. False when no page is shown.
struct PageAxis {
  int32_t pixels;
  int32_t cell;
  bool text;
};

bool shown_page_axis(bool vertical, PageAxis* out) {
  ImageRecord* page = image_display.load(std::memory_order_acquire);
  if (!page || !page->in_use) return false;
  out->text = page->is_text != 0;
  out->cell = 1;
  int32_t extent = vertical ? page->height : page->width;
  if (out->text) {
    uint32_t font = page->font;
    int32_t cell = 0;
    if (font < uint32_t(FONT_TABLE_CAPACITY)) {
      cell = vertical ? font_table.height[font] : font_table.width[font];
    }
    out->cell = cell > 0 ? cell : 1;
  }
  out->pixels = extent * out->cell;
  return true;
}

// Position of the current message along one axis in the shown page's units.
float position_query(int32_t queue, int32_t given, bool vertical) {
  if (error_is_pending()) return 0;
  if (source_is_console()) {
    MouseConsoleState s = console_state();
    return float(vertical ? s.row : s.column);
  }
  MouseQueue* q = queue_arg(queue, given);
  if (!q) return 0;
  return mouse_message_position(mouse_queue_current(q), vertical ? 1 : 0);
}

}  // namespace

float mouse_message_position(const MouseMessage& m, int32_t vertical) {
  DisplayGeometry g = display_geometry_snapshot();
  int32_t window_pixel = vertical ? m.y - g.y1 : m.x - g.x1;
  float scale = vertical ? g.scale_y : g.scale_x;
  if (!(scale > 0.0f) || !std::isfinite(scale)) scale = 1.0f;
  int32_t p = round_single_to_int32((float(window_pixel) + 0.5f) / scale - 0.5f);
  int32_t frame = vertical ? g.frame_height : g.frame_width;
  PageAxis page{};
  bool shown = shown_page_axis(vertical, &page);
  if (frame > 0 && p > frame - 1) p = frame - 1;
  if (shown && p > page.pixels - 1) p = page.pixels - 1;
  if (p < 0) p = 0;
  if (shown && page.text) return float(p / page.cell + 1);
  return float(p);
}

float mouse_x(int32_t queue, int32_t queue_given) { return position_query(queue, queue_given, false); }

float mouse_y(int32_t queue, int32_t queue_given) { return position_query(queue, queue_given, true); }

float mouse_movement_x(int32_t queue, int32_t queue_given) {
  if (error_is_pending()) return 0;
  MouseQueue* q = queue_arg(queue, queue_given);
  if (!q) return 0;
  return float(mouse_queue_current(q).dx);
}

float mouse_movement_y(int32_t queue, int32_t queue_given) {
  if (error_is_pending()) return 0;
  MouseQueue* q = queue_arg(queue, queue_given);
  if (!q) return 0;
  return float(mouse_queue_current(q).dy);
}

int32_t mouse_button(int32_t n, int32_t queue, int32_t queue_given) {
  if (error_is_pending()) return 0;
  if (n <= 0) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return 0;
  }
  if (source_is_console()) {
    if (n > 5) return 0;
    return console_state().buttons & (1 << (n - 1));
  }
  MouseQueue* q = queue_arg(queue, queue_given);
  if (!q) return 0;
  uint32_t bit;
  switch (n) {
    case 1: bit = MOUSE_BIT_LEFT; break;
    case 2: bit = MOUSE_BIT_RIGHT; break;
    case 3: bit = MOUSE_BIT_MIDDLE; break;
    default: return 0;
  }
  return (mouse_queue_current(q).buttons & bit) ? -1 : 0;
}

int32_t mouse_wheel(int32_t queue, int32_t queue_given) {
  if (error_is_pending()) return 0;
  if (source_is_console()) {
    int32_t bits = console_state().buttons;
    if (bits > 256) return 1;
    if (bits < -256) return -1;
    return 0;
  }
  MouseQueue* q = queue_arg(queue, queue_given);
  if (!q) return 0;
  uint32_t wheel = mouse_queue_current(q).buttons & (MOUSE_BIT_WHEEL_UP | MOUSE_BIT_WHEEL_DOWN);
  if (wheel == MOUSE_BIT_WHEEL_UP) return -1;
  if (wheel == MOUSE_BIT_WHEEL_DOWN) return 1;
  return 0;
}

int32_t mouse_queue_next(int32_t queue, int32_t queue_given) {
  if (error_is_pending()) return 0;
  MouseQueue* q = queue_arg(queue, queue_given);
  if (!q) return 0;
  for (;;) {
    int32_t read = q->read.load(std::memory_order_acquire);
    int32_t write = q->write.load(std::memory_order_acquire);
    if (read == write) return 0;
    // A full queue's writer may move the read index under us (dropping the
    // current message); then step from where it left it.
    if (q->read.compare_exchange_weak(read, ring_next(q, read), std::memory_order_acq_rel))
      return -1;
  }
}

int32_t mouse_queue_new() {
  if (error_is_pending()) return 0;
  int32_t parent_number = mouse_input_queue.load(std::memory_order_acquire);
  int32_t number = mouse_queue_add(parent_number);
  if (MouseQueue* parent = mouse_queue_get(parent_number)) parent->child = number;
  mouse_input_queue.store(number, std::memory_order_release);
  return number;
}

namespace {

// The queue of a forward or check: error 258 for an unknown queue, 5 for the
// read queue; null after an error.
MouseQueue* chained_queue_arg(int32_t queue) {
  MouseQueue* q = mouse_queue_get(queue);
  if (!q) {
    error_raise(ERR_INVALID_HANDLE);
    return nullptr;
  }
  if (queue == mouse_read_queue.load(std::memory_order_acquire)) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return nullptr;
  }
  return q;
}

}  // namespace

void mouse_queue_forward(int32_t queue) {
  if (error_is_pending()) return;
  MouseQueue* q = chained_queue_arg(queue);
  if (!q) return;
  MouseQueue* parent = mouse_queue_get(q->parent);
  if (!parent) return;
  mouse_queue_append(parent, mouse_queue_current(q));
}

void mouse_queue_check(int32_t queue) {
  if (error_is_pending()) return;
  chained_queue_arg(queue);
}

// ---- pointer shape and position ------------------------------------------------------------------

namespace {

bool window_hidden() { return window_state.hidden.load(std::memory_order_acquire) != 0; }

struct ShapeName {
  const char* name;
  int32_t cursor;
};

const ShapeName shape_names[] = {
    {"DEFAULT", 1},     {"LINK", 2},       {"HELP", 4},
    {"CYCLE", 5},       {"MOVE", 5},       {"WAIT", 7},
    {"TEXT", 8},        {"CROSSHAIR", 9},  {"VERTICAL", 10},
    {"HORIZONTAL", 11}, {"TOPLEFT_BOTTOMRIGHT", 16}, {"TOPRIGHT_BOTTOMLEFT", 17},
};

// The cursor of a shape name in any case; 0 for a name not in the table.
int32_t shape_cursor(const StringDescriptor* shape) {
  if (!shape || shape->length < 1) return 0;
  size_t length = size_t(shape->length);
  for (const ShapeName& s : shape_names) {
    if (std::strlen(s.name) != length) continue;
    size_t i = 0;
    while (i < length) {
      uint8_t c = shape->data[i];
      if (c >= 'a' && c <= 'z') c = uint8_t(c - 32);
      if (c != uint8_t(s.name[i])) break;
      ++i;
    }
    if (i == length) return s.cursor;
  }
  return 0;
}

}  // namespace

void mouse_hide() {
  if (error_is_pending()) return;
  if (window_hidden()) return;
  if (!window_wait_ready(true)) return;
  mouse_toolkit.cursor_set(MOUSE_CURSOR_NONE);
}

void mouse_show(StringDescriptor* shape, int32_t shape_given) {
  if (error_is_pending()) return;
  if (shape_given) {
    int32_t cursor = shape_cursor(shape);
    if (cursor == 0) {
      error_raise(ERR_ILLEGAL_FUNCTION_CALL);
      return;
    }
    mouse_pointer_shape.store(cursor, std::memory_order_relaxed);
  }
  if (window_hidden()) return;
  if (!window_wait_ready(true)) return;
  mouse_toolkit.cursor_set(mouse_pointer_shape.load(std::memory_order_relaxed));
}

void mouse_move_to(float x, float y) {
  if (error_is_pending()) return;
  PageAxis across{};
  PageAxis down{};
  if (!shown_page_axis(false, &across) || !shown_page_axis(true, &down)) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }
  int32_t px;
  int32_t py;
  if (across.text) {
    // Cells: 0.5 .. columns + 0.5 and 0.5 .. rows + 0.5 (NaN fails too).
    float columns = float(across.pixels / across.cell);
    float rows = float(down.pixels / down.cell);
    if (!(x >= 0.5f && x <= columns + 0.5f && y >= 0.5f && y <= rows + 0.5f)) {
      error_raise(ERR_ILLEGAL_FUNCTION_CALL);
      return;
    }
    px = round_single_to_int32(float(across.cell) * (x - 0.5f));
    py = round_single_to_int32(float(down.cell) * (y - 0.5f));
    if (px > across.pixels - 1) px = across.pixels - 1;
    if (py > down.pixels - 1) py = down.pixels - 1;
    if (px < 0) px = 0;
    if (py < 0) py = 0;
  } else {
    // Pixels inside the page; the range test first keeps huge values and NaN
    // away from the rounding.
    if (!(x > -1.0f && x < float(across.pixels) && y > -1.0f && y < float(down.pixels))) {
      error_raise(ERR_ILLEGAL_FUNCTION_CALL);
      return;
    }
    px = round_single_to_int32(x);
    py = round_single_to_int32(y);
    if (px < 0 || px > across.pixels - 1 || py < 0 || py > down.pixels - 1) {
      error_raise(ERR_ILLEGAL_FUNCTION_CALL);
      return;
    }
  }
  if (!window_wait_ready(true)) return;
  mouse_toolkit.warp_pointer(px, py);
}
