#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One rule: when the pixel (x, y) passes the enabled channel tests, act on key VKkey as
// mode says. The rule file stores the fields in this order, so keep it.
class KeyString {
 public:
  KeyString() = default;
  virtual ~KeyString() = default;
  KeyString(const KeyString&) = default;
  KeyString& operator=(const KeyString&) = default;

  // Evaluates the rule once against the screen; returns keystatus after the step.
  virtual std::int32_t func();
  // Copies the editor's controls into this rule.
  virtual void modify();
  // Shows this rule in the editor's controls.
  virtual void set();
  // Appends a new rule with all three tests enabled, selects and shows it.
  static void createnew();

  std::string name;  // UTF-8
  std::int32_t ID = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t VKkey = 0;
  std::int32_t mode = 0;  // 0 tap ("Up+Down"), 1 press and hold ("Down"), 2 release ("Up")
  std::int32_t keyIndex = 0;
  std::int32_t R = 0;
  std::int32_t Rcheck = 0;  // the red test counts only when exactly 1
  std::int32_t Rcheckmode = 0;
  std::int32_t G = 0;
  std::int32_t Gcheck = 0;
  std::int32_t Gcheckmode = 0;
  std::int32_t B = 0;
  std::int32_t Bcheck = 0;
  std::int32_t Bcheckmode = 0;
  // 0 idle, 1 tapped on this rising edge, 2 tapped earlier, 11 pressed and held on this
  // rising edge, 12 still held. Never saved.
  std::int32_t keystatus = 0;
  std::int32_t rgbChecksum = 0;  // how many tests must pass
};

// The ordered list of rules. Each rule belongs to exactly one position.
class RuleList {
 public:
  std::size_t count() const { return rules_.size(); }
  bool empty() const { return rules_.empty(); }
  KeyString& operator[](std::size_t i) { return *rules_[i]; }
  const KeyString& operator[](std::size_t i) const { return *rules_[i]; }

  // Appends a rule whose ID is the old length; returns it.
  KeyString& append(std::unique_ptr<KeyString> rule);
  // Removes the rule at a valid position i; every later rule's ID drops by one, whatever
  // it was, and order is kept.
  void remove(std::size_t i);
  // Replaces the whole list with an already filled one.
  void replace(RuleList&& other) { rules_.swap(other.rules_); }
  // Reserves room for n rules; false when memory runs out.
  bool reserve(std::size_t n);
  // Adds a rule at the end as it is, ID untouched (the rule file's reader).
  void push(std::unique_ptr<KeyString> rule) { rules_.push_back(std::move(rule)); }

  template <typename Visit>
  void visit(Visit&& visitRule) {
    for (auto& rule : rules_) visitRule(*rule);
  }
  template <typename Visit>
  void visit(Visit&& visitRule) const {
    for (const auto& rule : rules_) visitRule(*rule);
  }

 private:
  std::vector<std::unique_ptr<KeyString>> rules_;
};

// All rules of the program, empty at start.
extern RuleList keyStrings;

// Releases the rule's key when its state machine holds it down ("Down" mode), so that a
// rule leaving the list never leaves its key stuck.
void releaseHeldKey(const KeyString& rule);

// Result of one channel test for pixel value p against threshold t with a comparison:
// 0 "=", 1 t < p, 2 t > p, 3 "<>"; any other comparison never passes.
bool channelPasses(std::int32_t comparison, std::int32_t threshold, int p);
