/*
 * Checks that a tracker can be created with a null handle and released again.
 */
#include <gtest/gtest.h>
#include "lumi_face_outline.h"
TEST(FotSmoke, Create) {
  FaceOutlineTracker* t = fot_create(nullptr);
  ASSERT_NE(t, nullptr);
  fot_release(nullptr, &t);
}
