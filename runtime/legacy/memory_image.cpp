#include "runtime/legacy/memory_image.h"

#include <cstdlib>
#include <cstring>

#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/shared_words.h"
#include "runtime/core/string_engine.h"
#include "runtime/files/file_record.h"
#include "runtime/files/file_statement.h"
#include "runtime/files/serial_port.h"

namespace {

// The bytes of a transfer pass through here. A load's bytes wait until it is
// known how many arrived: the record layer zero-fills the rest of a short
// read, and memory beyond the bytes that arrived must keep its contents. A
// save's bytes are copied out of the memory first: the range may take in
// BIOS data, which the window and event threads write meanwhile, so it is
// read with atomic loads, never handed to the file layer as it stands.
uint8_t transfer_buffer[MEMORY_IMAGE_MAX_LENGTH];

bool word_in_range(int64_t v) { return v >= -65536 && v <= 65535; }

// True when the record layer would open name as a serial port. Such a name is
// refused before the port is touched.
bool name_is_serial_port(const StringDescriptor* name) {
  const int64_t length = name ? name->length : 0;
  char* text = static_cast<char*>(std::malloc(size_t(length) + 1));
  if (!text) return true;  // cannot tell: treat it as a name that cannot be opened
  if (length) std::memcpy(text, name->data, size_t(length));
  text[length] = 0;
  SerialSettings settings;
  const int32_t serial = serial_spec_parse(text, &settings);
  std::free(text);
  return serial != 0;
}

// Opens path as a disk file, or answers a negative status: a memory image is
// never the screen device or a serial port.
int32_t image_file_open(const StringDescriptor* path, int32_t access, int32_t disposition) {
  if (name_is_serial_port(path)) return FILE_NOT_FOUND;
  const int32_t index = path ? file_record_open_bytes(path->data, path->length, access, 0, disposition)
                             : file_record_open_bytes(nullptr, 0, access, 0, disposition);
  if (index >= 0 && file_records[index].screen_device) {
    file_record_close(index);
    return FILE_NOT_FOUND;
  }
  return index;
}

// The path has been used: a temporary is consumed, as string operations
// consume their temporary operands; a permanent string is left alone.
void path_done(StringDescriptor* path) {
  if (path && path->temporary) string_free(path);
}

// Closes the record and raises error (0: none).
void image_file_finish(int32_t index, int32_t error) {
  file_record_close(index);
  if (error) error_raise(error);
}

// Closes the record and raises the common mapping of a failed transfer.
void image_file_fail(int32_t index, int32_t status) {
  file_record_close(index);
  file_status_raise(status);
}

}  // namespace

void memory_image_header_encode(const MemoryImageHeader* header, uint8_t* bytes) {
  bytes[0] = header->magic;
  bytes[1] = uint8_t(header->segment);
  bytes[2] = uint8_t(header->segment >> 8);
  bytes[3] = uint8_t(header->offset);
  bytes[4] = uint8_t(header->offset >> 8);
  bytes[5] = uint8_t(header->length);
  bytes[6] = uint8_t(header->length >> 8);
}

MemoryImageHeader memory_image_header_decode(const uint8_t* bytes) {
  MemoryImageHeader h;
  h.magic = bytes[0];
  h.segment = uint16_t(bytes[1] | bytes[2] << 8);
  h.offset = uint16_t(bytes[3] | bytes[4] << 8);
  h.length = uint16_t(bytes[5] | bytes[6] << 8);
  return h;
}

void memory_image_save(StringDescriptor* path, int64_t offset, int64_t length) {
  if (error_is_pending()) return;
  if (!word_in_range(offset) || length < -65536 || length > 65536) {
    path_done(path);
    error_raise(ERR_OVERFLOW);
    return;
  }
  const uint16_t offset16 = uint16_t(offset);
  const uint32_t count = length == 65536 ? 65536u : uint32_t(uint16_t(length));
  // The whole range is checked before the file is opened, so a refused save
  // neither creates nor empties it.
  const SharedMem<uint8_t> bytes = cmem_checked(uint64_t(cmem_segment_base) + offset16, count);
  if (!bytes) {
    path_done(path);
    error_raise(ERR_OVERFLOW);
    return;
  }
  const int32_t index = image_file_open(path, 2, HOST_FILE_CREATE_TRUNCATE);
  path_done(path);
  if (index < 0) {
    error_raise(ERR_BAD_FILE_NAME);
    return;
  }
  MemoryImageHeader header;
  header.magic = MEMORY_IMAGE_MAGIC;
  header.segment = uint16_t(cmem_segment_base / 16);
  header.offset = offset16;
  header.length = uint16_t(count);  // 65536 is written as 0
  uint8_t head[MEMORY_IMAGE_HEADER_SIZE];
  memory_image_header_encode(&header, head);
  int32_t status = file_record_write(index, -1, head, MEMORY_IMAGE_HEADER_SIZE);
  if (status == FILE_OK && count > 0) {
    shared_read(transfer_buffer, bytes, count);
    status = file_record_write(index, -1, transfer_buffer, count);
  }
  if (status != FILE_OK) {
    image_file_fail(index, status);
    return;
  }
  image_file_finish(index, 0);
}

void memory_image_load(StringDescriptor* path, int64_t offset, int32_t offset_given) {
  if (error_is_pending()) return;
  if (offset_given && !word_in_range(offset)) {
    path_done(path);
    error_raise(ERR_OVERFLOW);
    return;
  }
  const int32_t index = image_file_open(path, 1, HOST_FILE_OPEN_EXISTING);
  path_done(path);
  if (index < 0) {
    error_raise(ERR_FILE_NOT_FOUND);
    return;
  }
  uint8_t head[MEMORY_IMAGE_HEADER_SIZE];
  int32_t status = file_record_read(index, -1, head, MEMORY_IMAGE_HEADER_SIZE);
  if (status == FILE_SHORT_READ) return image_file_finish(index, ERR_BAD_FILE_MODE);
  if (status != FILE_OK) return image_file_fail(index, status);
  const MemoryImageHeader header = memory_image_header_decode(head);
  if (header.magic != MEMORY_IMAGE_MAGIC) return image_file_finish(index, ERR_BAD_FILE_MODE);

  const uint64_t dest = offset_given ? uint64_t(cmem_segment_base) + uint16_t(offset)
                                     : uint64_t(header.segment) * 16 + header.offset;
  // Everything that follows lands in transfer_buffer first; memory is written
  // only once the count is known and the range has been checked.
  int64_t count;
  int64_t arrived;
  if (header.length == 0) {
    // The length comes from what follows the header: 65,536 bytes when more
    // than 65,535 follow (the format holds no more), else nothing.
    status = file_record_read(index, -1, transfer_buffer, MEMORY_IMAGE_MAX_LENGTH);
    if (status != FILE_OK && status != FILE_SHORT_READ) return image_file_fail(index, status);
    count = status == FILE_OK ? MEMORY_IMAGE_MAX_LENGTH : 0;
    arrived = count;
  } else {
    count = header.length;
    if (!cmem_checked(dest, uint32_t(count))) return image_file_finish(index, ERR_OVERFLOW);
    status = file_record_read(index, -1, transfer_buffer, count);
    if (status != FILE_OK && status != FILE_SHORT_READ) return image_file_fail(index, status);
    arrived = status == FILE_OK ? count : file_record_last_read_count();
  }
  const SharedMem<uint8_t> target = cmem_checked(dest, uint32_t(count));
  if (!target) return image_file_finish(index, ERR_OVERFLOW);
  // The target may be video memory, which the frame builder reads meanwhile,
  // or BIOS data, which other threads read and write.
  if (arrived > 0) shared_copy(target, transfer_buffer, size_t(arrived));
  image_file_finish(index, arrived == count ? 0 : ERR_BAD_FILE_MODE);
}
