/*
 * Puts the file layer's functions into the core and screen hook tables, so that the lower layers
 * reach files only through those tables. The font hooks wrap record-layer calls and turn a record
 * index into a nonzero handle by adding 1, and back again by subtracting 1.
 */
#include "runtime/files/files_hooks.h"

#include "runtime/core/core_hooks.h"
#include "runtime/files/field.h"
#include "runtime/files/file_record.h"
#include "runtime/files/file_statement.h"
#include "runtime/files/host_services.h"
#include "runtime/screen/screen_hooks.h"

namespace {

// Font files are opened through the record layer with read access, no deny
// bits, as existing files. The handle is the record index + 1 (0: failed).
int64_t font_file_open(const uint8_t* name, int32_t length) {
  const int32_t index = file_record_open_bytes(name, length, 1, 0, HOST_FILE_OPEN_EXISTING);
  // Index 0 becomes handle 1, which leaves 0 free to mean failure.
  return index < 0 ? 0 : int64_t(index) + 1;
}

int64_t font_file_size(int64_t file) {
  const int64_t size = file_record_size(int32_t(file - 1));
  // Any negative size is answered as -1.
  return size < 0 ? -1 : size;
}

bool font_file_read(int64_t file, uint8_t* bytes, int64_t count) {
  // Each read starts at byte 0, and only a FILE_OK status counts as success.
  return file_record_read(int32_t(file - 1), 0, bytes, count) == FILE_OK;
}

void font_file_close(int64_t file) { file_record_close(int32_t(file - 1)); }

}  // namespace

void files_hooks_install() {
  core_hooks.string_field_detach = field_string_detach;
  core_hooks.string_field_store = field_string_store;
  screen_hooks.print_file_column = file_print_column;
  screen_hooks.font_file_open = font_file_open;
  screen_hooks.font_file_size = font_file_size;
  screen_hooks.font_file_read = font_file_read;
  screen_hooks.font_file_close = font_file_close;
  screen_hooks.printer_page_output = printer_page_output;
}
