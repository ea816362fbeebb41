// Tests that drive a program through its TANDRA_TEST_* environment hooks
// skip in a build without them (cmake -DTANDRA_TEST_HOOKS=ON builds them in;
// the presets do).
#pragma once

#include <gtest/gtest.h>

#define TANDRA_SKIP_WITHOUT_TEST_HOOKS() \
  if (!TANDRA_TEST_HOOKS) GTEST_SKIP() << "built without the test hooks (cmake -DTANDRA_TEST_HOOKS=ON)"
