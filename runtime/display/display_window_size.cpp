// The window's size in step with the frame: the reshape callback and the
// display callback's window step.
#include "runtime/display/display_window_size.h"

#include <cstdlib>

#include "runtime/core/saturate.h"
#include "runtime/display/display_redisplay.h"
#include "runtime/display/display_toolkit.h"
#include "runtime/display/renderer.h"
#include "runtime/display/window_state.h"
#include "runtime/host/host.h"

// The size requests made here and the window system's answers.
namespace {
struct SizeRequests {
  uint32_t reshape_request_ms;  // clock when wait-for-reshape was last set here
  int32_t reshape_request_w;    // the size last asked for, 0 none
  int32_t reshape_request_h;
  int32_t refused_w;            // a size the window system refused or clamped, 0 none
  int32_t refused_h;
};
SizeRequests size_requests;
}  // namespace

void display_window_size_reset() { size_requests = SizeRequests{}; }

void on_glut_reshape(int width, int height) {
  WindowState& ws = window_state;
  SizeRequests& st = size_requests;
  ws.resize_event_width.store(width);
  ws.resize_event_height.store(height);
  ws.resize_event_flag.store(-1);
  ws.previous_client_width.store(ws.client_width.load());
  ws.previous_client_height.store(ws.client_height.load());
  ws.client_width.store(width);
  ws.client_height.store(height);
  if (st.reshape_request_w != 0 || st.reshape_request_h != 0) {
    // The answer to our request: a different size means the window system
    // refused or clamped it; don't ask for that size again.
    if (width != st.reshape_request_w || height != st.reshape_request_h) {
      st.refused_w = st.reshape_request_w;
      st.refused_h = st.reshape_request_h;
    } else {
      st.refused_w = st.refused_h = 0;
    }
    st.reshape_request_w = st.reshape_request_h = 0;
  }
  ws.wait_for_reshape.store(0);
  ws.redraw_request.store(1);
  gl_render_mode_set(0);
  display_redisplay_wake();
}

namespace {

// Asks the toolkit for a client size and waits for its reshape. Unless forced,
// nothing is asked when the window has that size already (no reshape would
// come) or when the window system refused that size before.
void reshape_request(int32_t width, int32_t height, bool force) {
  WindowState& ws = window_state;
  SizeRequests& st = size_requests;
  if (!force) {
    if (width == ws.client_width.load() && height == ws.client_height.load()) return;
    if (width == st.refused_w && height == st.refused_h) return;
    // Asked already and still waiting: asking again would restart the wait.
    if (ws.wait_for_reshape.load() && width == st.reshape_request_w &&
        height == st.reshape_request_h)
      return;
  }
  st.reshape_request_w = width;
  st.reshape_request_h = height;
  st.reshape_request_ms = host_clock_ms();
  ws.wait_for_reshape.store(1);
  display_toolkit.reshape_window(width, height);
  display_toolkit.post_redisplay();
}

}  // namespace

void display_window_sync(int32_t fw, int32_t fh) {
  WindowState& ws = window_state;
  FullscreenState& fs = fullscreen_state;
  SizeRequests& st = size_requests;

  // A request of ours that got no reshape in time: the window system ignored
  // it (or the size was already there). Stop waiting and don't ask again.
  if (ws.wait_for_reshape.load() && (st.reshape_request_w != 0 || st.reshape_request_h != 0) &&
      host_clock_ms() - st.reshape_request_ms >= DISPLAY_RESHAPE_TIMEOUT_MS) {
    st.refused_w = st.reshape_request_w;
    st.refused_h = st.reshape_request_h;
    st.reshape_request_w = st.reshape_request_h = 0;
    ws.wait_for_reshape.store(0);
  }

  if (fs.current_mode.load() == 0 && fs.request.load() == -1) {
    float aspect = fh > 0 ? float(fw) / float(fh) : 0.0f;
    ws.frame_aspect.store(aspect);
    bool frame_changed = fw != ws.last_frame_width.load() || fh != ws.last_frame_height.load();
    ws.last_frame_width.store(fw);
    ws.last_frame_height.store(fh);
    if (frame_changed) st.refused_w = st.refused_h = 0;
    const int32_t cw = ws.client_width.load(), ch = ws.client_height.load();
    const int32_t pw = ws.previous_client_width.load(), ph = ws.previous_client_height.load();
    float client_aspect = ch > 0 ? float(cw) / float(ch) : 0.0f;
    if (ws.scaling_mode.load() != 0 && aspect > 0.0f && cw > 0 && ch > 0 &&
        client_aspect != ws.kept_aspect.load() && client_aspect != aspect) {
      int32_t w, h;
      bool height_changed = ch != ph, width_changed = cw != pw;
      bool from_width;
      if (height_changed && !width_changed) from_width = false;
      else if (width_changed && !height_changed) from_width = true;
      else from_width = std::abs(ch - ph) < std::abs(cw - pw);
      if (from_width) {
        w = cw;
        h = coord_trunc(float(w) / aspect);
      } else {
        h = ch;
        w = coord_trunc(aspect * float(h));
      }
      if (w > 0 && h > 0) {
        ws.kept_aspect.store(float(w) / float(h));
        reshape_request(w, h, false);
      }
    } else if ((cw != fw || ch != fh) && (ws.resize_blocked.load() || frame_changed) && fw > 0 &&
               fh > 0) {
      reshape_request(fw, fh, false);
    }
  }

  int32_t request = fs.request.load();
  if (ws.wait_for_reshape.load() == 0 && request != -1) {
    if (request == 0) {
      if (fs.current_mode.load() != 0) reshape_request(fw, fh, true);  // leaves full screen
      fs.current_mode.store(0);
    } else if (request == 1 || request == 2) {
      if (fs.current_mode.load() == 0) display_toolkit.full_screen();
      fs.current_mode.store(request);
    }
    fs.request.store(-1);
  }
}
