// The X display check of the host tests that need a display: without one the
// test is skipped, unless OVR_REQUIRE_DISPLAY asks for a display, when it
// fails instead. Use it first thing in a set-up or a test body.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/fake_host.h"

#define HOST_TEST_NEEDS_DISPLAY()                                                            \
  do {                                                                                       \
    if (!*test_display()) {                                                                  \
      if (std::getenv("OVR_REQUIRE_DISPLAY"))                                                \
        FAIL() << "OVR_REQUIRE_DISPLAY is set but no display is given";                      \
      GTEST_SKIP() << "no X display";                                                        \
    }                                                                                        \
  } while (0)
