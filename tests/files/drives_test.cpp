// The mask of logical drives.
#include <gtest/gtest.h>

#include "runtime/core/error.h"
#include "runtime/files/drives.h"

namespace {

TEST(Drives, MaskAnswersTheRootAsDriveCAndNothingWhileAnErrorIsPending) {
  error_state_reset();
  EXPECT_EQ(drives_bitmask_get(), 4);

  error_raise(ERR_ILLEGAL_FUNCTION_CALL);
  EXPECT_EQ(drives_bitmask_get(), 0);
  EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);  // left for the boundary
  error_state_reset();
}

}  // namespace
