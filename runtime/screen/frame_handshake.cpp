// The words shared with the frame builder (see frame_handshake.h).
#include "runtime/screen/frame_handshake.h"

std::atomic<int32_t> auto_display{1};
std::atomic<int32_t> screen_change_handshake{0};
std::atomic<int32_t> frame_previous_valid{0};
