// The frame ring and the frame builder's shared words (see frame_state.h).
#include "runtime/display/frame_state.h"

FrameRing frame_ring;

std::atomic<int32_t> frame_force{0};
std::atomic<FramePixelSize> frame_pixel_size{FramePixelSize{640, 400}};

static_assert(std::atomic<FramePixelSize>::is_always_lock_free,
              "the frame size is read by the window thread without a lock");
