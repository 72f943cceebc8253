#pragma once

// The program started on the fake toolkit and the fake desktop, ready for the user.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fake_desktop.h"
#include "fakes/fake_toolkit.h"
#include "rules/keystring.h"
#include "window/keytable.h"
#include "window/layout.h"
#include "window/runcontrol.h"

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetFakeToolkit();
    fakeDesktop().reset();
    keyStrings.replace(RuleList{});
    running = 0;
    ASSERT_TRUE(startUp());
  }
  void TearDown() override { keyStrings.replace(RuleList{}); }

  // Handles everything queued, as the event loop would.
  void pump() {
    // Through the event loop, as the program takes its events.
    while (tk().queue.size() > 0) dispatchEvent(waitEvent());
  }
  // One tick of the running timer with the given keys held down.
  void tickWith(std::initializer_list<int> held) {
    desk().keysHeld = held;
    tk().fireTick();
    pump();
    desk().keysHeld.clear();
  }
  // The status the program ended with while running what, or -1 when it did not end.
  template <typename What>
  static int endStatusOf(What&& what) {
    try {
      what();
    } catch (const FakeProcessEnd& end) {
      return end.status;
    }
    return -1;
  }
  void clickAndPump(ControlId c) {
    tk().click(c);
    pump();
  }
  std::vector<std::string> ruleNames() const {
    std::vector<std::string> names;
    keyStrings.visit([&](const KeyString& k) { names.push_back(k.name); });
    return names;
  }
  std::vector<int> ruleIds() const {
    std::vector<int> ids;
    keyStrings.visit([&](const KeyString& k) { ids.push_back(k.ID); });
    return ids;
  }
  const std::vector<std::string>& entries(ControlId list) { return tk().control(list).items; }

  static FakeToolkit& tk() { return fakeToolkit(); }
  static FakeDesktop& desk() { return fakeDesktop(); }
};
