// The host's upward hooks: the calls by which the window layer and the lock
// key follower reach the display above them. Start-up fills the table in
// runtime/program (display_hooks_install; the README lists every table and
// its installers). A caller skips an entry that is null, as in a test that
// has not installed it.
//
// Threads: filled on the first thread before the window exists and before
// the lock keys are followed; read afterwards by the window thread and the
// follower thread. Tests fill and clear entries while neither runs.
#pragma once

#include <cstdint>

struct HostDrop;
struct HostLockToggles;

struct HostHooks {
  // -- the window layer (host_window.h) --
  // Every key message, stage 1 from inside Xlib (no Xlib or glut calls) and
  // stage 2 after freeglut's handling. A hook that sets *stage to 3 at stage
  // 1 keeps the event from freeglut.
  intptr_t (*window_message)(uint64_t handle, uint32_t message, uintptr_t wparam, intptr_t lparam,
                             int32_t* stage);
  // Close requests, Pause/Scroll Lock/Break, raw motion, drops, the window
  // destroyed, the focus gained with the modifiers held; the hook owns the
  // drop.
  int32_t (*window_event)(int32_t kind, int32_t a, int32_t b, HostDrop* drop);
  // The new window's handle (the X window id), right after it was made.
  void (*window_handle_store)(uint64_t handle);
  // Non-zero when the window may be resized by the user (read at creation).
  int32_t (*window_resizable_get)();
  // The window's picture was lost (Expose, MapNotify): ask for a redraw. The
  // layer posts a redisplay itself right after.
  void (*window_redraw_request)();
  // True when a thread waiting for the window thread should give up.
  bool (*window_wait_abandoned)();

  // -- the lock keys (host_keys.h) --
  // Runs on the follower's thread with the new toggles whenever one changes
  // (host_keys_follow). Null: host_keys_follow follows nothing.
  void (*lock_toggles_changed)(HostLockToggles toggles);
};
extern HostHooks host_hooks;
