// Memory image files: the statements that save a stretch of the emulated
// conventional memory to a file and load such a file back.
//
// A memory image file is a 7-byte MemoryImageHeader followed directly by the
// saved bytes; it has no trailer. Both statements reach the file through the
// file record layer (open, read, write, close) on records of their own that
// are never bound to a program file number, and take its error numbers: a
// failed write or read raises the file statements' common mapping of the
// record layer's status (file_status_raise: a short or failed write is 75,
// "Path/File access error"; a lock of another handle 70).
//
// Every range is checked before a byte moves: a save or load whose bytes would
// reach past the end of the conventional memory is refused with 6
// ("Overflow"); a save before its file is opened (nothing is created or
// emptied), a load right after its header was read (nothing reaches memory).
// Names that the record layer would open as a device (the screen "SCRN:" or
// a serial port) are refused like a file that cannot be opened.
//
// Program thread only. The emulated memory is read and written without a
// lock, with shared accesses (shared_words.h): a save copies its bytes out
// with atomic loads (the BIOS data changes meanwhile), a load stores them in
// atomic words (the frame builder reads the video memory meanwhile).
#pragma once

#include <cstdint>

struct StringDescriptor;

constexpr uint8_t MEMORY_IMAGE_MAGIC = 0xFD;
constexpr int32_t MEMORY_IMAGE_HEADER_SIZE = 7;
constexpr int32_t MEMORY_IMAGE_MAX_LENGTH = 65536;

// The first 7 bytes of every memory image file, little-endian on disk:
// magic (1 byte), segment (2), offset (2), length (2).
struct MemoryImageHeader {
  uint8_t magic;     // MEMORY_IMAGE_MAGIC
  uint16_t segment;  // segment of the saved bytes (the current segment when saved)
  uint16_t offset;   // offset of the saved bytes within that segment
  uint16_t length;   // bytes; 0 stands for 65536 when more than 65,535 bytes
                     // follow the header, and for no bytes otherwise
};

// The header's 7 bytes on disk, and back.
void memory_image_header_encode(const MemoryImageHeader* header, uint8_t* bytes);
MemoryImageHeader memory_image_header_decode(const uint8_t* bytes);

// Saves length bytes from the current segment's base + offset (see
// cmem_segment_set) to the file named by path, replacing an existing file.
// The offset must lie in -65,536 .. 65,535 and the length in -65,536 ..
// 65,536 (else 6); both are taken modulo 65,536, except a length of 65,536,
// which saves 65,536 bytes and is written as 0. A range past the end of the
// memory: 6. The file cannot be opened: 64. A failed write: the common
// mapping of its status. A temporary path is consumed (except while an error
// is pending, when nothing happens at all).
void memory_image_save(StringDescriptor* path, int64_t offset, int64_t length);

// Loads a memory image file: to the current segment's base + offset when
// offset_given is non-zero (offset in -65,536 .. 65,535, else 6; taken modulo
// 65,536), otherwise to the header's segment x 16 + offset. Errors: the file
// cannot be opened 53; fewer than 7 bytes or a first byte other than 0xFD 54
// (memory unchanged); a destination range past the end of the memory 6
// (memory unchanged); fewer bytes than the header's length 54, after the
// bytes that did arrive were stored; a failed read the common mapping of its
// status. A header length of 0 loads 65,536 bytes when more than 65,535
// follow the header (never more, however long the file), else nothing. A
// temporary path is consumed (except while an error is pending, when nothing
// happens at all).
void memory_image_load(StringDescriptor* path, int64_t offset, int32_t offset_given);
