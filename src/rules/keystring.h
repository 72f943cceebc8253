#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The stored int32 fields keep their numbers (the rule file holds them); these name them.

// mode: what a rising edge of the condition does with the key.
namespace KeyMode {
constexpr std::int32_t kTap = 0;      // "Up+Down": press, wait, release
constexpr std::int32_t kHold = 1;     // "Down": press and hold while the condition holds
constexpr std::int32_t kRelease = 2;  // "Up": release on every pass the condition holds
}  // namespace KeyMode

// keystatus: the key state machine.
namespace KeyState {
constexpr std::int32_t kIdle = 0;
constexpr std::int32_t kTapped = 1;  // tapped on this rising edge
constexpr std::int32_t kTappedEarlier = 2;
constexpr std::int32_t kHeldAbove = 10;  // any state above this holds the key down
constexpr std::int32_t kPressed = 11;    // pressed and held on this rising edge
constexpr std::int32_t kStillHeld = 12;
constexpr std::int32_t kReleaseOwed = 13;  // a tap whose release the system refused
}  // namespace KeyState

// Rcheckmode, Gcheckmode, Bcheckmode: how a channel value P compares with its threshold T.
namespace Comparison {
constexpr std::int32_t kEqual = 0;     // "="
constexpr std::int32_t kAbove = 1;     // "x<" / "<": T < P
constexpr std::int32_t kBelow = 2;     // "x>" / ">": T > P
constexpr std::int32_t kNotEqual = 3;  // "<>"
}  // namespace Comparison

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
  // The editor's operations on a rule (modify, set, createnew) touch the window's controls,
  // a layer above this one: their bodies live in window/editor.cpp.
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
  std::int32_t mode = KeyMode::kTap;  // KeyMode; any other value sends nothing
  std::int32_t keyIndex = 0;
  std::int32_t R = 0;
  std::int32_t Rcheck = 0;  // the red test counts only when exactly 1
  std::int32_t Rcheckmode = Comparison::kEqual;
  std::int32_t G = 0;
  std::int32_t Gcheck = 0;
  std::int32_t Gcheckmode = 0;
  std::int32_t B = 0;
  std::int32_t Bcheck = 0;
  std::int32_t Bcheckmode = 0;
  std::int32_t keystatus = KeyState::kIdle;  // KeyState; never saved
  std::int32_t rgbChecksum = 0;              // how many tests must pass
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

// True while the rule's state machine holds its key down ("Down" mode).
inline bool holdsKey(const KeyString& rule) {
  return rule.keystatus > KeyState::kHeldAbove;
}

// Releases the rule's key when its state machine holds it down, so that a rule leaving
// the list never leaves its key stuck.
void releaseHeldKey(const KeyString& rule);

// How many key inputs func has tried to send so far, refused ones included.
std::uint64_t keysSentByRules();

// Result of one channel test for pixel value p against threshold t with a Comparison; any
// other comparison never passes.
bool channelPasses(std::int32_t comparison, std::int32_t threshold, int p);
