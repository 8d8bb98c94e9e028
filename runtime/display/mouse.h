// The mouse: message queues, the toolkit's mouse callbacks, the application's
// position, button, wheel and movement queries, the pointer shape and the
// pointer position.
//
// Every mouse event of the window becomes one or two MouseMessages in the
// input queue (and, for the mouse input device, device 2, one or two device
// events). The program steps through the messages of a queue one at a time
// and asks for the current message's position, buttons, wheel and raw
// movement. Extra queues can be chained: a new queue becomes the input queue
// (every new message goes there) and can forward messages to its parent, so
// that one part of a program takes messages and passes the rest on.
//
// Threads. The callbacks run on the window thread and append; the queries run
// on the program thread and read. The read and write indices are atomics:
//   - the write index is published with release after the message is stored,
//     and the reader loads it with acquire before it steps;
//   - the read index is moved by the reader (stepping) and, when a queue is
//     full, by the writer (dropping the oldest message); both move it with a
//     compare-and-swap, so every step and every drop counts once;
//   - a full queue's writer stores the new message into the slot of the
//     current message; the reader copies the current message and then checks
//     that the read index did not move meanwhile (a sequence check), so it
//     never hands out a half-overwritten message;
//   - the message fields are accessed through atomic references, so the ring
//     stays a plain array of 12-byte records.
// Appends to one queue are serialised by the queue's append lock (the window
// thread appends to the input queue while the program thread may forward into
// the same queue); readers never take it.
#pragma once

#include <atomic>
#include <cstdint>

struct HandleList;
struct StringDescriptor;

// ---- records ------------------------------------------------------------------------------

// Button bits of MouseMessage::buttons (a set bit means down).
enum : uint32_t {
  MOUSE_BIT_LEFT = 1u << 0,
  MOUSE_BIT_MIDDLE = 1u << 1,
  MOUSE_BIT_RIGHT = 1u << 2,
  MOUSE_BIT_WHEEL_UP = 1u << 3,
  MOUSE_BIT_WHEEL_DOWN = 1u << 4,
};

// Button numbers of mouse_input_button_down / _up (bit n - 1 of the message).
enum : int32_t {
  MOUSE_BUTTON_LEFT = 1,
  MOUSE_BUTTON_MIDDLE = 2,
  MOUSE_BUTTON_RIGHT = 3,
  MOUSE_BUTTON_WHEEL_UP = 4,
  MOUSE_BUTTON_WHEEL_DOWN = 5,
};

// One mouse message (12 bytes): the position in window client pixels, the
// buttons held, and the raw relative movement (0 except in raw-motion
// messages).
struct MouseMessage {
  int16_t x;
  int16_t y;
  uint32_t buttons;
  int16_t dx;
  int16_t dy;
};
static_assert(sizeof(MouseMessage) == 12, "MouseMessage is 12 bytes");

constexpr int32_t MOUSE_QUEUE_SLOTS = 65536;
constexpr int32_t MOUSE_QUEUE_LAST = MOUSE_QUEUE_SLOTS - 1;

// One queue, an element of mouse_queues addressed by its 1-based number.
// Read and write start at 0, so slot 0 (all zero) is the current message
// until the first one is read. The messages pending are those after the read
// index up to and including the write index.
struct MouseQueue {
  MouseMessage* ring;                 // MOUSE_QUEUE_SLOTS messages, allocated zeroed
  int32_t last;                       // last index of the ring (65535)
  std::atomic<int32_t> read;          // the current message
  std::atomic<int32_t> write;         // the newest message
  int32_t parent;                     // queue this one forwards to (0 none)
  int32_t child;                      // queue made on top of this one (0 none)
  std::atomic<int32_t> append_lock;   // 1 while an append runs (writers only)
};

// ---- module state --------------------------------------------------------------------------

// The queues. Made by mouse_init; queues live until the process ends.
extern HandleList* mouse_queues;
// The queue every new message goes into (the newest queue).
extern std::atomic<int32_t> mouse_input_queue;
// The queue the queries use when none is given (queue 1, never changes).
extern std::atomic<int32_t> mouse_read_queue;
// The remembered toolkit cursor number (starts at MOUSE_CURSOR_DEFAULT).
extern std::atomic<int32_t> mouse_pointer_shape;

// Toolkit cursor numbers used here (the toolkit's published values).
enum : int32_t {
  MOUSE_CURSOR_DEFAULT = 1,
  MOUSE_CURSOR_NONE = 101,
};

// The toolkit calls of the pointer, a seam for tests without a window. The
// defaults hand them to the window thread (host_window_cursor_set,
// host_window_warp_pointer); mouse_toolkit_reset puts them back.
struct MouseToolkit {
  void (*cursor_set)(int32_t cursor);        // glutSetCursor
  void (*warp_pointer)(int32_t x, int32_t y);  // glutWarpPointer
};
extern MouseToolkit mouse_toolkit;
void mouse_toolkit_reset();

// The console layer: the console input state recorded by the console's input
// reader (mouse column and row, 1-based, and button bits of the last console
// mouse event). Null until a console layer installs it; while null no console
// mouse event can have been recorded and the state reads as zero.
struct MouseConsoleState {
  int32_t column;
  int32_t row;
  int32_t buttons;
};
extern void (*mouse_console_state_hook)(MouseConsoleState* out);

// ---- set-up ----------------------------------------------------------------------------------

// Start-up (first thread, before the worker threads start): makes
// mouse_queues and its first queue, which becomes both the input and the read
// queue; pointer shape 1; the toolkit seam back to the window layer. Tests
// call it again to start over: every queue made before is freed (no other
// thread may use the queues meanwhile).
void mouse_init();

// ---- queue primitives (any thread) -------------------------------------------------------------

// The queue with that number, null when there is none.
MouseQueue* mouse_queue_get(int32_t number);

// Appends a message by the queue rule: next = write + 1 (0 after the last
// index); when next is the read index, the read index moves on by one too
// (the oldest message is dropped); the message is stored at next and write
// becomes next.
void mouse_queue_append(MouseQueue* q, const MouseMessage& message);

// A consistent copy of the current message (the message at the read index).
MouseMessage mouse_queue_current(MouseQueue* q);
// A copy of the newest message (the message at the write index).
MouseMessage mouse_queue_newest(MouseQueue* q);

// Messages pending after the current one (0 .. 65535).
int32_t mouse_queue_pending(MouseQueue* q);

// ---- window-thread entries (the toolkit's callbacks and the window-event hook) ---------------

// Toolkit button 0 left, 1 middle, 2 right; state 0 down, 1 up. Other
// buttons and states are ignored.
void on_glut_mouse_button(int button, int state, int x, int y);
// Direction above 0: a wheel notch up (button 4 down, then up); below 0: a
// notch down (button 5); 0 nothing. The wheel number is not used.
void on_glut_mouse_wheel(int wheel, int direction, int x, int y);
// Motion with a button held (registered as the motion callback) and without
// (the passive-motion callback): two identical messages at (x, y) and one
// mouse-device event with the normalised position.
void mouse_input_motion(int x, int y);
void on_glut_passive_motion(int x, int y);
// Button n (1..5; others are ignored) down or up at (x, y).
void mouse_input_button_down(int32_t n, int32_t x, int32_t y);
void mouse_input_button_up(int32_t n, int32_t x, int32_t y);
// Raw relative motion from the window-event hook (event kind 3): two messages
// with the newest message's position and buttons, the first with (dx, dy),
// the second with (0, 0).
void mouse_input_raw_motion(int32_t dx, int32_t dy);

// The mouse-device axis value of window pixel v over a frame extent of
// `size` pixels: v clamped to 0..size - 1, then v / (size - 1) x 2 - 1 (-1 the
// first pixel, 1 the last). 0 when the extent has no two pixels (no frame
// built yet, or a 1-pixel frame).
float mouse_axis_normalise(int32_t v, int32_t size);

// ---- application functions (program thread) ---------------------------------------------------
//
// Each returns at once with 0 while an error is pending. A queue argument is
// optional (queue_given 0: the read queue); an unknown queue raises error 258
// ("Invalid handle").

// The pointer: mouse_hide sets cursor 101 unless the window is hidden;
// mouse_show takes an optional shape name (any case; an unknown name raises
// error 5 and changes nothing) and sets the remembered shape unless the
// window is hidden. Both wait (100 ms steps) for the window and give up
// when program_stop is set.
void mouse_hide();
void mouse_show(StringDescriptor* shape, int32_t shape_given);

// Moves the pointer to a position of the shown page: cells (0.5 .. columns +
// 0.5, 0.5 .. rows + 0.5) on a text page, pixels inside the page on a
// graphics page; else error 5. The page pixel is taken as the window pixel.
// Waits (100 ms steps) for the window and gives up when program_stop is set.
void mouse_move_to(float x, float y);

// Position of the current message in the shown page's units: pixels of a
// graphics page, 1-based columns and rows of a text page. With a console
// source image, the console's mouse column and row.
float mouse_x(int32_t queue, int32_t queue_given);
float mouse_y(int32_t queue, int32_t queue_given);

// The position mouse_x (vertical 0) or mouse_y (vertical 1) gives for a
// message, without the console rule: the mouse interrupt reads the newest
// message this way.
float mouse_message_position(const MouseMessage& m, int32_t vertical);

// Raw movement of the current message.
float mouse_movement_x(int32_t queue, int32_t queue_given);
float mouse_movement_y(int32_t queue, int32_t queue_given);

// -1 when button n (1 left, 2 right, 3 middle) is down in the current message,
// 0 otherwise (other n). n <= 0 raises error 5. With a console source image,
// n 1..5 give bit value 1, 2, 4, 8, 16 of the console's button bits.
int32_t mouse_button(int32_t n, int32_t queue, int32_t queue_given);

// -1 a wheel notch up, 1 down, 0 none (or both).
int32_t mouse_wheel(int32_t queue, int32_t queue_given);

// Steps to the next message: -1 when there was one, 0 when none is pending.
int32_t mouse_queue_next(int32_t queue, int32_t queue_given);

// A new queue on top of the input queue (its parent), which becomes the input
// queue; answers its number.
int32_t mouse_queue_new();

// Appends the queue's current message to its parent queue. Error 258 for an
// unknown queue, 5 for the read queue.
void mouse_queue_forward(int32_t queue);

// Error 258 for an unknown queue, 5 for the read queue; nothing else.
void mouse_queue_check(int32_t queue);
