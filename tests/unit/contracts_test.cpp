// The backends' contracts (desktop_contracts.h, toolkit_contracts.h) on the fakes the unit tests
// use, so that what the unit tests conclude holds on the real backends too.

#include <gtest/gtest.h>

#include "desktop_contracts.h"
#include "fakes/fake_desktop.h"
#include "fakes/fake_toolkit.h"
#include "toolkit_contracts.h"

namespace {

TEST(FakeDesktopContract, PointsOffTheScreenReadWhiteAndPassesReadAsSingleReadsDo) {
  FakeDesktop& d = fakeDesktop();
  d.reset();
  d.screenWidth = 640;
  d.screenHeight = 480;
  d.setPixel(10, 20, 0x123456);
  d.setPixel(639, 479, 0xABCDEF);
  contract::pointsOffTheScreenReadWhite(640, 480);
  contract::passReadsEqualSingleReads({{10, 20}, {639, 479}, {-1, 3}, {10, 20}, {640, 0}},
                                      {11, 20});
  d.reset();
}

TEST(FakeToolkitContract, ACloseRequestIsAnsweredWhileTicksRunLate) {
  resetFakeToolkit();
  FakeToolkit& t = fakeToolkit();
  // The close box is clicked: the toolkit holds the request until it handles its events.
  contract::aCloseRequestIsAnsweredWhileTicksRunLate(
      {[&t] { t.nativeEvents = [&t] { t.queue.postClose(); }; }, [&t] { t.fireTick(); }});
  resetFakeToolkit();
}

}  // namespace
