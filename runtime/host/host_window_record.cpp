// The window layer's one record and the two calls every file of the layer
// makes on it (see host_window_layer.h); nothing here calls into the layer.
#include <unistd.h>

#include "runtime/host/host_window_layer.h"

XWindowLayer xwindow;

bool xwindow_on_thread() { return xwindow.exists.load() && std::this_thread::get_id() == xwindow.thread; }

void xwindow_wake() {
  if (xwindow.wake_fd >= 0) {
    uint64_t one = 1;
    ssize_t r = write(xwindow.wake_fd, &one, sizeof one);
    (void)r;
  }
}
