#include "runtime/files/connection.h"

bool connection_stream_exists(int32_t) { return false; }

void connection_handle_close(int32_t) {}

void connection_close_all() {}
