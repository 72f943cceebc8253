#include "toolkit/check_box_clicks.h"

#include <gtest/gtest.h>

namespace {

// What the program sees of a box is what it shows, flipped while an odd number of its
// clicks wait in the queue.
TEST(CheckBoxClicks, TheProgramSeesAClickWhenItsActionIsHandedOut) {
  CheckBoxClicks clicks;
  EXPECT_FALSE(clicks.flipped(3));
  EXPECT_TRUE(clicks.clicked(3, true));
  EXPECT_TRUE(clicks.flipped(3));
  EXPECT_FALSE(clicks.flipped(4)) << "another box";
  clicks.handedOut(3);
  EXPECT_FALSE(clicks.flipped(3));
}

TEST(CheckBoxClicks, ClicksWhoseActionWasDroppedRideOnTheOneWaitingOrAreUndone) {
  CheckBoxClicks clicks;
  EXPECT_FALSE(clicks.clicked(3, false)) << "nothing waits to carry it: undo the toggle";
  EXPECT_FALSE(clicks.flipped(3));
  ASSERT_TRUE(clicks.clicked(3, true));
  EXPECT_TRUE(clicks.clicked(3, false)) << "the waiting action carries the second click";
  EXPECT_FALSE(clicks.flipped(3)) << "two clicks: shown and seen agree";
  EXPECT_TRUE(clicks.clicked(3, false));
  EXPECT_TRUE(clicks.flipped(3));
  clicks.handedOut(3);  // all three take effect at the first one's place
  EXPECT_FALSE(clicks.flipped(3));
  EXPECT_FALSE(clicks.clicked(3, false));
}

}  // namespace
