// Binary and random-access transfers: bytes and strings at positions and
// records, the string header of random-access records, and their errors.
#include <memory>

#include "runtime/core/memory.h"
#include "runtime/files/file_transfer.h"
#include "tests/files/file_test_support.h"

namespace {

using TransferTest = FileTest;

FileRecord& record_of(int32_t number) { return file_records[file_number_record(number)]; }

TEST_F(TransferTest, ByteElements) {
  static_pool_init();
  uint8_t bytes[8];
  ByteElement* a = byte_element_new(bytes, 8);
  ByteElement* b = byte_element_new(bytes + 2, -3);  // a negative length is 0
  ASSERT_NE(a, b);
  EXPECT_EQ(a->data, bytes);
  EXPECT_EQ(a->length, 8);
  EXPECT_EQ(b->data, bytes + 2);
  EXPECT_EQ(b->length, 0);
  ByteElement own;
  EXPECT_EQ(byte_element_set(bytes, -1, &own), &own);
  EXPECT_EQ(own.length, 0);
  EXPECT_EQ(byte_element_set(bytes, 5, &own)->length, 5);
}

TEST_F(TransferTest, StringHeaderRoundTrip) {
  struct Case {
    uint64_t length;
    int32_t size;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {0, 2, {0, 0}},
      {5, 2, {5, 0}},
      {32767, 2, {0xFF, 0x7F}},
      {32768, 8, {0x00, 0x80, 1, 0, 0, 0, 0, 0}},
      {40000, 8, {0x40, 0x9C, 1, 0, 0, 0, 0, 0}},
      {(uint64_t(1) << 47) + 3, 8, {0x03, 0x80, 0, 0, 0, 0, 0x01, 0}},
  };
  for (const Case& c : cases) {
    uint8_t header[8] = {};
    ASSERT_EQ(file_string_header_encode(c.length, header), c.size) << c.length;
    EXPECT_EQ(std::vector<uint8_t>(header, header + c.size), c.bytes) << c.length;
    uint64_t length = 0;
    int32_t size = 0;
    EXPECT_TRUE(file_string_header_decode(header, int64_t(c.length) + c.size, &length, &size));
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(size, c.size);
    // One byte less of record and it no longer fits.
    EXPECT_FALSE(file_string_header_decode(header, int64_t(c.length) + c.size - 1, &length, &size));
  }
  // Bit 15 set needs a record of 8 bytes or more.
  const uint8_t eight[8] = {0, 0x80, 0, 0, 0, 0, 0, 0};
  uint64_t length;
  int32_t size;
  EXPECT_FALSE(file_string_header_decode(eight, 7, &length, &size));
  EXPECT_TRUE(file_string_header_decode(eight, 8, &length, &size));
}

TEST_F(TransferTest, StringHeaderOfARecordShorterThanTwoBytes) {
  // The record lies in a heap block of exactly one byte: reading its second
  // header byte would read past it (AddressSanitizer stops the test).
  std::unique_ptr<uint8_t[]> record(new uint8_t[1]{0});
  for (int64_t record_length : {0, 1}) {
    uint64_t length = 7;
    int32_t size = 7;
    EXPECT_FALSE(file_string_header_decode(record.get(), record_length, &length, &size)) << record_length;
  }
}

TEST_F(TransferTest, RandomStringRecords) {
  ASSERT_EQ(open_file("r", FILE_OPEN_RANDOM, 1, 0, 0, 16, 1), 0);
  std::string five = "hello";
  ByteElement view = {reinterpret_cast<uint8_t*>(five.data()), 5};
  file_put_string(1, 3, &view, 1);
  EXPECT_EQ(error_take(), 0);
  EXPECT_EQ(record_of(1).position, 48);
  const std::string bytes = file_contents(path("r"));
  ASSERT_EQ(bytes.size(), 39u);  // 7 bytes at byte 32
  EXPECT_EQ(bytes.substr(32), std::string("\x05\x00hello", 7));

  StringDescriptor* target = heap_var("");
  file_get_string(1, 3, target, 1);
  EXPECT_EQ(error_take(), 0);
  EXPECT_EQ(string_text(target), "hello");

  std::string fits(14, 'f'), too_long(15, 't');
  ByteElement fits_view = {reinterpret_cast<uint8_t*>(fits.data()), 14};
  ByteElement long_view = {reinterpret_cast<uint8_t*>(too_long.data()), 15};
  file_put_string(1, 1, &fits_view, 1);
  EXPECT_EQ(error_take(), 0);
  file_put_string(1, 1, &long_view, 1);
  EXPECT_EQ(error_take(), 59);

  // A stored length of 15 does not fit a 16-byte record: 59, and the
  // position goes back to the start of that record.
  file_close(1, 1);
  std::string data = file_contents(path("r"));
  data[16] = 15;
  data[17] = 0;
  file_put_contents(path("r"), data);
  ASSERT_EQ(open_file("r", FILE_OPEN_RANDOM, 1, 0, 0, 16, 1), 0);
  file_get_string(1, 2, target, 1);
  EXPECT_EQ(error_take(), 59);
  EXPECT_EQ(record_of(1).position, 16);
  file_get_string(1, 0, target, 0);  // the current record: the same again
  EXPECT_EQ(error_take(), 59);
  EXPECT_EQ(record_of(1).position, 16);

  // Beyond the end of the file: an empty string without error.
  StringDescriptor* beyond = heap_var("was");
  file_get_string(1, 100, beyond, 1);
  EXPECT_EQ(error_take(), 0);
  EXPECT_EQ(string_text(beyond), "");
  // A record cut short by the end of the file: what is there is read, and
  // the position still moves to the record's end.
  file_get_string(1, 3, beyond, 1);
  EXPECT_EQ(string_text(beyond), "hello");
  EXPECT_EQ(record_of(1).position, 48);
}

TEST_F(TransferTest, LongStringUsesTheEightByteHeader) {
  ASSERT_EQ(open_file("l", FILE_OPEN_RANDOM, 1, 0, 0, 40008, 1), 0);
  std::string big(40000, 'z');
  big[39999] = 'e';
  ByteElement view = {reinterpret_cast<uint8_t*>(big.data()), 40000};
  file_put_string(1, 1, &view, 1);
  EXPECT_EQ(error_take(), 0);
  const std::string bytes = file_contents(path("l"));
  EXPECT_EQ(uint8_t(bytes[0]) | uint8_t(bytes[1]) << 8, 40000);  // the length itself, bit 15 set
  EXPECT_EQ(bytes[2], 1);
  StringDescriptor* target = heap_var("");
  file_get_string(1, 1, target, 1);
  EXPECT_EQ(error_take(), 0);
  EXPECT_EQ(string_text(target), big);
}

TEST_F(TransferTest, BytesAtPositionsAndRecords) {
  file_put_contents(path("b"), "xy");
  ASSERT_EQ(open_file("b", FILE_OPEN_BINARY, 1), 0);
  uint8_t four[4] = {9, 9, 9, 9};
  ByteElement view = {four, 4};
  file_get_bytes(1, 1, &view, 1);
  EXPECT_EQ(error_take(), 0);  // short at the end is no error
  EXPECT_EQ(four[0], 'x');
  EXPECT_EQ(four[1], 'y');
  EXPECT_EQ(four[2], 0);
  EXPECT_EQ(four[3], 0);
  uint8_t ab[2] = {'A', 'B'};
  ByteElement ab_view = {ab, 2};
  file_put_bytes(1, 5, &ab_view, 1);
  file_put_bytes(1, 0, &ab_view, 0);  // the current position
  EXPECT_EQ(file_contents(path("b")), std::string("xy\0\0ABAB", 8));
  file_get_bytes(1, 0, &view, 1);
  EXPECT_EQ(error_take(), ERR_BAD_RECORD_NUMBER);
  // A binary string get reads as many bytes as the string holds.
  StringDescriptor* three = heap_var("...");
  file_get_string(1, 5, three, 1);
  EXPECT_EQ(string_text(three), "ABA");
  file_close(1, 1);

  // Random access: a shorter element still advances by one record, and the
  // rest of the record is left as it was.
  file_put_contents(path("r"), std::string(30, '-'));
  ASSERT_EQ(open_file("r", FILE_OPEN_RANDOM, 2, 0, 0, 10, 1), 0);
  file_put_bytes(2, 2, &ab_view, 1);
  EXPECT_EQ(record_of(2).position, 20);
  file_put_bytes(2, 0, &ab_view, 0);
  EXPECT_EQ(record_of(2).position, 30);
  EXPECT_EQ(file_contents(path("r")), "----------AB--------AB--------");
  file_get_bytes(2, 2, &view, 1);
  EXPECT_EQ(record_of(2).position, 20);
  uint8_t eleven[11];
  ByteElement too_big = {eleven, 11};
  file_get_bytes(2, 1, &too_big, 1);
  EXPECT_EQ(error_take(), 59);
}

TEST_F(TransferTest, TransferErrors) {
  file_put_contents(path("s"), "abc");
  ASSERT_EQ(open_file("s", FILE_OPEN_INPUT, 1), 0);
  ASSERT_EQ(open_file("s", FILE_OPEN_BINARY, 2, FILE_ACCESS_READ), 0);
  ASSERT_EQ(open_file("w", FILE_OPEN_BINARY, 3, FILE_ACCESS_WRITE), 0);
  ASSERT_EQ(open_file("t", FILE_OPEN_RANDOM, 4, 0, 0, 1, 1), 0);
  uint8_t byte = 0;
  ByteElement view = {&byte, 1};
  StringDescriptor* target = heap_var("");
  struct Case {
    const char* what;
    int32_t number;
    bool put;
    bool string;
    int32_t error;
  };
  const Case cases[] = {
      {"sequential get", 1, false, false, ERR_BAD_FILE_MODE},
      {"sequential put", 1, true, true, ERR_BAD_FILE_MODE},
      {"put without write access", 2, true, false, ERR_PATH_FILE_ACCESS},
      {"get without read access", 3, false, true, ERR_PATH_FILE_ACCESS},
      {"not bound", 8, false, false, ERR_BAD_FILE_NUMBER},
      {"connection handle", -1, true, false, ERR_BAD_FILE_NUMBER},
      {"string record of 1 byte", 4, false, true, 59},
      {"string put into a record of 1 byte", 4, true, true, 59},
  };
  for (const Case& c : cases) {
    if (c.string && !c.put) file_get_string(c.number, 1, target, 1);
    else if (c.string) file_put_string(c.number, 1, &view, 1);
    else if (c.put) file_put_bytes(c.number, 1, &view, 1);
    else file_get_bytes(c.number, 1, &view, 1);
    EXPECT_EQ(error_take(), c.error) << c.what;
  }
}

}  // namespace
