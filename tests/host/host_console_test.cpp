// The console's terminal on a pseudo-terminal: a read turns off only ICANON
// and ECHO (output processing and signals stay), asks for mouse reports, and
// puts everything back afterwards and when the process ends during a read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "runtime/host/host.h"
#include "runtime/host/host_console.h"
#include "tests/host/host_interrupt_support.h"
#include "tests/support/fake_host.h"

namespace {

class ConsolePty : public ::testing::Test {
 protected:
  void SetUp() override {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios t;
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    ASSERT_TRUE(t.c_lflag & ICANON);
    ASSERT_TRUE(t.c_lflag & ECHO);
  }
  void TearDown() override {
    if (child > 0) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    close(slave);
    close(master);
  }
  // Runs body in a child whose standard input and output are the terminal.
  template <typename Body>
  void start(Body body) {
    ASSERT_EQ(pipe(result), 0);
    child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      dup2(slave, 0);
      dup2(slave, 1);
      close(result[0]);
      body();
      _exit(0);
    }
    close(result[1]);
  }
  // Everything the child has written to the terminal so far.
  std::string output(int wait_ms) {
    std::string out;
    pollfd p{master, POLLIN, 0};
    while (poll(&p, 1, wait_ms) > 0) {
      char buf[256];
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, size_t(n));
      wait_ms = 50;
    }
    return out;
  }
  bool wait_termios(bool canonical) {
    return wait_until(
        [&] {
          termios t;
          return tcgetattr(slave, &t) == 0 && bool(t.c_lflag & ICANON) == canonical;
        });
  }
  // Waits for the child to end and gives its wait status.
  void reap(int* status) {
    ASSERT_EQ(waitpid(child, status, 0), child);
    child = -1;
  }
  // Lines and echo are back on the terminal.
  void expect_terminal_restored() {
    termios after;
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_TRUE(after.c_lflag & ICANON);
    EXPECT_TRUE(after.c_lflag & ECHO);
  }
  int master = -1, slave = -1;
  int result[2] = {-1, -1};
  pid_t child = -1;
};

TEST_F(ConsolePty, ReadChangesOnlyEchoAndLinesAndPutsThemBack) {
  start([&] {
    HostConsoleEvent ev{};
    bool got = host_console_api.input_read(&ev, 30000);  // only a hang reaches it
    int32_t answer[2] = {got ? ev.kind : -1, ev.scan_code};
    ssize_t w = write(result[1], answer, sizeof answer);
    (void)w;
  });
  ASSERT_TRUE(wait_termios(false)) << "the read turns ICANON off";
  termios during;
  ASSERT_EQ(tcgetattr(slave, &during), 0);
  EXPECT_FALSE(during.c_lflag & ECHO);
  EXPECT_TRUE(during.c_lflag & ISIG) << "Ctrl+C still interrupts";
  EXPECT_TRUE(during.c_oflag & OPOST) << "output processing stays on";
  EXPECT_NE(output(30000).find("\x1b[?1000h\x1b[?1006h"), std::string::npos) << "mouse reports asked for";

  ASSERT_EQ(write(master, "\x1b[A", 3), 3);
  int32_t answer[2] = {0, 0};
  ASSERT_EQ(read(result[0], answer, sizeof answer), ssize_t(sizeof answer));
  EXPECT_EQ(answer[0], HOST_CONSOLE_KEY);
  EXPECT_EQ(answer[1], 72);
  int status = 0;
  ASSERT_NO_FATAL_FAILURE(reap(&status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  expect_terminal_restored();
  EXPECT_NE(output(200).find("\x1b[?1006l\x1b[?1000l"), std::string::npos) << "mouse reports turned off";
}

TEST_F(ConsolePty, TheRuntimesExitDuringAReadRestoresTheTerminal) {
  // The exit comes once this side has seen the read take the terminal
  // (lines off), so it ends the process during the read.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  start([&] {
    std::thread([&] {
      pollfd p{go[0], POLLIN, 0};
      char c;
      if (poll(&p, 1, 30000) == 1 && read(go[0], &c, 1) == 1) host_real_exit(7);
      _exit(2);  // never told: the read did not take the terminal
    }).detach();
    HostConsoleEvent ev{};
    host_console_api.input_read(&ev, -1);
    _exit(1);  // not reached: nothing is typed
  });
  close(go[0]);
  EXPECT_TRUE(wait_termios(false));
  ASSERT_EQ(write(go[1], "x", 1), 1);
  close(go[1]);
  int status = 0;
  ASSERT_NO_FATAL_FAILURE(reap(&status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  expect_terminal_restored();
}

TEST_F(ConsolePty, AnInterruptDuringAReadRestoresTheTerminal) {
  start([&] {
    HostConsoleEvent ev{};
    host_console_api.input_read(&ev, -1);
    _exit(1);  // not reached: the interrupt ends the process
  });
  ASSERT_TRUE(wait_termios(false));
  kill(child, SIGINT);
  int status = 0;
  ASSERT_NO_FATAL_FAILURE(reap(&status));
  ASSERT_TRUE(WIFSIGNALED(status)) << "the signal still ends the process";
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  expect_terminal_restored();
}

TEST_F(ConsolePty, TitleCursorAndPositionReport) {
  start([&] {
    host_console_api.title_set("T\x07x");  // a control byte cannot end the title early
    host_console_api.cursor_show(false);
    host_console_api.cursor_set(4, 2);
    int32_t c = -1, r = -1;
    bool ok = host_console_api.cursor_get(&c, &r);
    int32_t answer[3] = {ok, c, r};
    ssize_t w = write(result[1], answer, sizeof answer);
    (void)w;
  });
  // The terminal answers the position request as a terminal would.
  std::string out;
  ASSERT_TRUE(wait_until([&] {
    out += output(20);
    return out.find("\x1b[6n") != std::string::npos;
  }));
  EXPECT_NE(out.find("\x1b]0;Tx\x07"), std::string::npos) << out;
  EXPECT_NE(out.find("\x1b[?25l"), std::string::npos);
  EXPECT_NE(out.find("\x1b[3;5H"), std::string::npos);
  ASSERT_EQ(write(master, "\x1b[3;5R", 6), 6);
  int32_t answer[3] = {0, 0, 0};
  ASSERT_EQ(read(result[0], answer, sizeof answer), ssize_t(sizeof answer));
  EXPECT_EQ(answer[0], 1);
  EXPECT_EQ(answer[1], 4);
  EXPECT_EQ(answer[2], 2);
}

// ---- interrupted calls ------------------------------------------------------------------

// The console's reads and writes cut by a stream of signals, in a child whose
// standard input and output are the terminal.
using HostInterruptedConsole = ConsolePty;

TEST_F(HostInterruptedConsole, ReadsWaitForTheirInputOrTheirTime) {
  start([&] {
    // Nothing is typed: the read takes its whole time and finds nothing. A
    // timer of the kernel cuts it every millisecond, as it does the sleeps:
    // a read that took its whole time again after a signal would need 300 ms
    // without one, and so would outlive the signals. A run that took none
    // (no processor before the time was up) shows nothing and is made again.
    HostConsoleEvent ev{};
    int32_t answer[5] = {0, 0, 0, 0, 0};
    SignalStream seen;
    for (int attempt = 0; attempt < 10 && seen.taken == 0; attempt++) {
      const auto begin = std::chrono::steady_clock::now();
      seen = while_signalled_every(std::chrono::microseconds(1000), std::chrono::milliseconds(10000),
                                   [&] { answer[1] = host_console_api.input_read(&ev, 300); });
      answer[2] = int32_t(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count());
    }
    answer[0] = seen.outlived ? -2 : seen.taken;
    // A key typed after many signals is read.
    bool got = false;
    ev = {};
    answer[3] = while_interrupted([&] { got = host_console_api.input_read(&ev, 30000); }, 20, [&] {
      ssize_t w = write(master, "\x1b[A", 3);
      (void)w;
    });
    answer[4] = got ? ev.scan_code : -1;
    ssize_t w = write(result[1], answer, sizeof answer);
    (void)w;
  });
  int32_t answer[5] = {0, 0, 0, 0, 0};
  ASSERT_EQ(read(result[0], answer, sizeof answer), ssize_t(sizeof answer));
  ASSERT_NE(answer[0], -1) << "no timer";
  EXPECT_NE(answer[0], -2) << "the read with nothing typed outlived the signals, " << answer[2] << " ms";
  EXPECT_GT(answer[0], 0) << "no signal cut the read with nothing typed";
  EXPECT_EQ(answer[1], 0) << "nothing was typed";
  EXPECT_GE(answer[2], 300) << "ms the read with nothing typed took";
  EXPECT_GE(answer[3], 20) << "signals taken before the key came";
  EXPECT_EQ(answer[4], 72) << "the key typed (Up)";
  int status = 0;
  ASSERT_NO_FATAL_FAILURE(reap(&status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  expect_terminal_restored();
}

TEST_F(HostInterruptedConsole, WritesGoOutWhole) {
  fflush(stdout);  // the child's copy of this process's output stays its own
  start([&] {
    // More than the terminal holds: the write blocks until the other side
    // reads, which it begins only after many signals.
    std::string text(size_t(1) << 20, 0);
    for (size_t i = 0; i < text.size(); i++) text[i] = char('a' + i % 26);
    std::string seen;
    std::atomic<bool> written{false};
    std::thread drain;
    const int taken = while_interrupted(
        [&] { host_console_api.write(reinterpret_cast<const uint8_t*>(text.data()), text.size(), false); }, 20,
        [&] {
          drain = std::thread([&] {
            char buf[65536];
            pollfd p{master, POLLIN, 0};
            // Everything, or nothing more for 2 s after the write ended.
            while (seen.size() < text.size() && poll(&p, 1, written.load() ? 2000 : 30000) > 0) {
              const ssize_t n = read(master, buf, sizeof buf);
              if (n <= 0) break;
              seen.append(buf, size_t(n));
            }
          });
        });
    written = true;
    if (drain.joinable()) drain.join();
    const int32_t answer[3] = {taken, int32_t(seen.size()), seen == text};
    ssize_t w = write(result[1], answer, sizeof answer);
    (void)w;
  });
  int32_t answer[3] = {0, 0, 0};
  ASSERT_EQ(read(result[0], answer, sizeof answer), ssize_t(sizeof answer));
  EXPECT_GE(answer[0], 20) << "signals taken by the write";
  EXPECT_EQ(answer[1], 1 << 20) << "bytes that reached the terminal";
  EXPECT_EQ(answer[2], 1) << "the bytes in their order";
  int status = 0;
  ASSERT_NO_FATAL_FAILURE(reap(&status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
