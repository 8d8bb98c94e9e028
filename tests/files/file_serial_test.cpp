// The file statements on a serial port: the open statement's COM branch, line
// reads, prints, the location function and the close, through a pty pair
// that stands in for the port.
#include "tests/files/file_test_support.h"
#include "tests/files/serial_pty_support.h"
#include "tests/support/fake_host.h"

namespace {

constexpr uint8_t PORT = 5;

class SerialFileTest : public FileTest {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(pty_port_open(&pty, PORT));
  }
  void TearDown() override {
    file_close_all();
    pty_port_close(&pty);
    FileTest::TearDown();
  }
  int32_t open_com(const std::string& spec, int32_t mode, int32_t number) {
    file_open(text_temp(spec), mode, 0, 0, number, 0, 0);
    return error_take();
  }
  std::string far_end_receive(int ms) { return pty_far_end_receive(pty, ms); }
  PtyPort pty;
};

TEST_F(SerialFileTest, OpenStatementErrors) {
  EXPECT_EQ(open_com("COM5:9600,N,8,1,XX", FILE_OPEN_INPUT, 1), ERR_BAD_FILE_NAME);
  EXPECT_EQ(open_com("COM256:", FILE_OPEN_INPUT, 1), ERR_BAD_FILE_NAME);
  EXPECT_EQ(open_com("COM5:9600,N,8,1.5", FILE_OPEN_INPUT, 1), ERR_DEVICE_UNAVAILABLE);
  EXPECT_EQ(file_number_check(1), 0);
  EXPECT_EQ(file_record_count, 1);  // every failure gave the slot back
  // "COM0:" is a disk file name.
  EXPECT_EQ(open_com(path("COM0:"), FILE_OPEN_OUTPUT, 1), 0);
  EXPECT_EQ(file_records[file_number_record(1)].serial_settings.port, 0);
}

TEST_F(SerialFileTest, LinesInPrintsOutAndTheInputCount) {
  ASSERT_EQ(open_com("COM5:9600,N,8,1,DS500", FILE_OPEN_INPUT, 1), 0);
  ASSERT_EQ(open_com("COM5:9600,N,8,1,CS500", FILE_OPEN_OUTPUT, 2), ERR_DEVICE_UNAVAILABLE)
      << "a port has one owner";
  const int32_t index = file_number_record(1);
  EXPECT_EQ(file_records[index].serial_settings.baud, 9600);
  EXPECT_EQ(file_eof(1), 0);  // nothing was peeked at the open

  ASSERT_EQ(write(pty.master, "hello\r\nworld\r\n", 14), 14);
  EXPECT_TRUE(wait_until([] { return file_location(1) >= 14; }));
  EXPECT_EQ(file_location(1), 14);
  StringDescriptor* line = heap_var("");
  file_line_input(1, line);
  EXPECT_EQ(error_take(), 0);
  EXPECT_EQ(string_text(line), "hello");
  file_close(1, 1);  // gives the port up: the next open may take it

  ASSERT_EQ(open_com("COM5:9600,N,8,1,CS500", FILE_OPEN_OUTPUT, 2), 0);
  file_print_string(2, text_temp("AB"), 0, 1, 1);
  EXPECT_EQ(error_take(), 0);
  EXPECT_EQ(far_end_receive(200), "AB" + std::string(12, ' ') + "\r\n");
  EXPECT_EQ(file_length(2), 0);
  EXPECT_EQ(error_take(), ERR_BAD_FILE_MODE);  // a port has no size
}

}  // namespace
