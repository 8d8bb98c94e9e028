// The X server going away under the running program: every thread with a
// connection (the window's, the lock-key follower's) loses it at about the
// same moment, and the process must still end once, with code 1, saying why.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/app/app_driver.h"
#include "tests/support/fake_host.h"
#include "tests/support/temp_dir.h"

namespace {

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

class SessionDisplayLost : public testing::Test {
 protected:
  void SetUp() override {
    if (!*test_display()) {
      if (getenv("OVR_REQUIRE_DISPLAY")) FAIL() << "an X display is required";
      GTEST_SKIP() << "no X display";
    }
    errors = test_temp_dir() + "/display_lost.txt";
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  }
  void TearDown() override {
    app_kill(&app);
    x_server_stop(&server);
    unsetenv("DISPLAY");
    unlink(errors.c_str());
  }

  XServer server;
  AppProcess app;
  std::string errors;  // the program's standard error
};

// Each try runs the program on an X server of its own up to its first
// prompt (the window is up, drawn, and the lock keys are followed), then ends
// the server. The threads' reactions race, so each way of ending it is tried
// several times.
TEST_F(SessionDisplayLost, EndsOnceWithCodeOne) {
  const struct {
    const char* how;
    int signal;
  } ends[] = {
      {"the server terminated", SIGTERM},
      {"the server killed", SIGKILL},
  };
  const int tries = 10;
  for (const auto& end : ends) {
    for (int attempt = 0; attempt < tries; attempt++) {
      SCOPED_TRACE(std::string(end.how) + ", try " + std::to_string(attempt + 1));
      ASSERT_TRUE(x_server_start(&server)) << "could not start Xvfb";
      setenv("DISPLAY", server.display.c_str(), 1);
      ASSERT_TRUE(app_start(&app, OVR_APP_BINARY, {}, errors));
      ASSERT_TRUE(app_find_window(&app, "OvrinOS Vazir Irovava", 15000)) << file_text(errors);
      ASSERT_TRUE(app_wait_text(app, "run/start: ", 10000)) << file_text(errors);

      ASSERT_EQ(kill(server.pid, end.signal), 0);
      waitpid(server.pid, nullptr, 0);
      server.pid = -1;

      const int code = app_wait_exit(&app, 5000);
      const std::string said = file_text(errors);
      EXPECT_NE(code, -1) << "the program is still running\n" << said;
      EXPECT_EQ(code, 1) << said;
      EXPECT_EQ(count_of(said, "lost the X display\n"), 1u) << said;
      // A crash under a sanitizer ends with its own report (and, under
      // AddressSanitizer, with code 1 too).
      EXPECT_EQ(said.find("Sanitizer"), std::string::npos) << said;
      app_kill(&app);
    }
  }
}

}  // namespace
