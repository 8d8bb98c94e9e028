#include "runtime/files/files_hooks.h"

#include "runtime/core/string_engine.h"
#include "runtime/core/string_ops.h"
#include "runtime/files/field.h"
#include "runtime/files/file_record.h"
#include "runtime/files/file_statement.h"
#include "runtime/screen/font.h"
#include "runtime/screen/text_output.h"

namespace {

// Font files are opened through the record layer with read access, no deny
// bits, as existing files. The handle is the record index + 1 (0: failed).
int64_t font_file_open(const uint8_t* name, int32_t length) {
  const int32_t index = file_record_open_bytes(name, length, 1, 0, HOST_FILE_OPEN_EXISTING);
  return index < 0 ? 0 : int64_t(index) + 1;
}

int64_t font_file_size(int64_t file) {
  const int64_t size = file_record_size(int32_t(file - 1));
  return size < 0 ? -1 : size;
}

bool font_file_read(int64_t file, uint8_t* bytes, int64_t count) {
  return file_record_read(int32_t(file - 1), 0, bytes, count) == FILE_OK;
}

void font_file_close(int64_t file) { file_record_close(int32_t(file - 1)); }

}  // namespace

void files_hooks_install() {
  string_field_detach_hook = field_string_detach;
  string_field_store_hook = field_string_store;
  print_links.file_column = file_print_column;
  font_file_access = FontFileAccess{font_file_open, font_file_size, font_file_read, font_file_close};
}
