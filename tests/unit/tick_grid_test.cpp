// The tick timers' deadline arithmetic on a virtual clock (nanoseconds).

#include "toolkit/tick_grid.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr std::int64_t kMs = 1000000;

// Fires every deadline the grid names, each taken `late` after it, and gives the deadlines.
std::vector<std::int64_t> deadlinesFired(TickGrid& grid, int count, std::int64_t late) {
  std::vector<std::int64_t> fired;
  for (int i = 0; i < count; ++i) {
    fired.push_back(grid.nextNs());
    grid.fired(grid.nextNs() + late);
  }
  return fired;
}

TEST(TickGrid, DeadlinesStayOnTheGridWhateverEachTicksLateness) {
  TickGrid grid;
  grid.start(5 * kMs + 300, kMs);
  // Taken 0.9 ms late each time: the deadlines do not drift by it.
  EXPECT_EQ(
      deadlinesFired(grid, 4, 900000),
      (std::vector<std::int64_t>{6 * kMs + 300, 7 * kMs + 300, 8 * kMs + 300, 9 * kMs + 300}));
}

TEST(TickGrid, AStallOfMoreThanFourPeriodsSkipsTheMissedDeadlinesInsteadOfABurst) {
  struct Case {
    std::int64_t stall;      // how late the first deadline is taken
    std::int64_t nextAfter;  // the next deadline, from the first
  };
  // Up to four periods behind the next deadline, the deadlines missed follow at once (each a
  // tick that merges into the pending one); beyond, the next is one period after the late
  // tick.
  for (const Case& c : {Case{3 * kMs, kMs}, Case{5 * kMs, kMs}, Case{6 * kMs, 6 * kMs + kMs},
                        Case{50 * kMs, 50 * kMs + kMs}}) {
    TickGrid grid;
    grid.start(0, kMs);
    grid.fired(kMs + c.stall);
    EXPECT_EQ(grid.nextNs() - kMs, c.nextAfter) << "stall " << c.stall;
  }
}

TEST(TickGrid, APauseSkipsTheDeadlinesItSpannedAndKeepsTheGrid) {
  TickGrid grid;
  grid.start(100, 4 * kMs);
  grid.fired(4 * kMs + 100);
  grid.resumeAt(37 * kMs);  // paused from 8 ms on
  EXPECT_EQ(grid.nextNs(), 40 * kMs + 100);
  grid.resumeAt(40 * kMs + 100);  // on a deadline: that one was taken
  EXPECT_EQ(grid.nextNs(), 44 * kMs + 100);
}

TEST(TickGrid, LatenessIsMeasuredFromTheGridsLatestDeadline) {
  TickGrid grid;
  grid.start(100, 4 * kMs);  // deadlines at 100 + 4 ms * k
  EXPECT_EQ(grid.latenessAt(4 * kMs + 100), 0);
  EXPECT_EQ(grid.latenessAt(4 * kMs + 100 + 1500), 1500);
  EXPECT_EQ(grid.latenessAt(11 * kMs + 100), 3 * kMs);  // 8 ms was the last deadline
  EXPECT_EQ(grid.latenessAt(2 * kMs + 100), 2 * kMs);   // before the first: from the start
}

}  // namespace
