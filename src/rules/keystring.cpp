#include "rules/keystring.h"

#include <new>
#include <stdexcept>

#include "common/text.h"
#include "common/trace.h"
#include "desktop/desktop.h"

RuleList keyStrings;

KeyString& RuleList::append(std::unique_ptr<KeyString> rule) {
  rule->ID = static_cast<std::int32_t>(rules_.size());
  rules_.push_back(std::move(rule));
  return *rules_.back();
}

void RuleList::remove(std::size_t i) {
  rules_.erase(rules_.begin() + static_cast<std::ptrdiff_t>(i));
  for (std::size_t j = i; j < rules_.size(); ++j) rules_[j]->ID -= 1;
}

bool RuleList::reserve(std::size_t n) {
  try {
    rules_.reserve(n);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

bool channelPasses(std::int32_t comparison, std::int32_t threshold, int p) {
  switch (comparison) {
    case Comparison::kEqual: return p == threshold;
    case Comparison::kAbove: return threshold < p;
    case Comparison::kBelow: return threshold > p;
    case Comparison::kNotEqual: return p != threshold;
    default: return false;
  }
}

void releaseHeldKey(const KeyString& rule) {
  if (holdsKey(rule)) sendKeyInput(rule.VKkey, true);
}

namespace {

int testResult(std::int32_t check, std::int32_t comparison, std::int32_t threshold, int p) {
  return check == 1 && channelPasses(comparison, threshold, p) ? 1 : 0;
}

constexpr int kTapMs = 25;

std::uint64_t keysSent = 0;

// Sends the rule's key, in the trace too.
bool sendKey(std::int32_t vk, bool up) {
  ++keysSent;
  const bool sent = sendKeyInput(vk, up);
  trace(TraceKind::Key, vk, sent ? (up ? 1 : 0) : -1);
  return sent;
}

}  // namespace

std::uint64_t keysSentByRules() {
  return keysSent;
}

std::int32_t KeyString::func() {
  const Rgb pixel = splitColour(readScreenPixel(x, y));
  const int passed = testResult(Rcheck, Rcheckmode, R, pixel.r) +
                     testResult(Gcheck, Gcheckmode, G, pixel.g) +
                     testResult(Bcheck, Bcheckmode, B, pixel.b);

  // A tap whose release was refused (the desktop switched during its wait) holds its key
  // down, system-wide: the release goes out at the next pass, whatever the condition, and
  // the tap is over once it went through.
  if (keystatus == KeyState::kReleaseOwed) {
    if (sendKey(VKkey, true))
      keystatus = passed == rgbChecksum ? KeyState::kTappedEarlier : KeyState::kIdle;
    return keystatus;
  }

  // The state table: the condition and keystatus before decide the action and keystatus
  // after.
  if (passed == rgbChecksum) {
    if (keystatus == KeyState::kIdle) {
      switch (mode) {
        // A key input the system refused leaves the state where it was: the next pass
        // tries again, and no rule believes it holds a key that never went down.
        case KeyMode::kTap:
          if (!sendKey(VKkey, false)) break;
          waitMs(kTapMs);
          keystatus = sendKey(VKkey, true) ? KeyState::kTapped : KeyState::kReleaseOwed;
          break;
        case KeyMode::kHold:
          writeDiagnosticLine("Key was Presse down =" + toText(VKkey));
          if (sendKey(VKkey, false)) keystatus = KeyState::kPressed;
          break;
        case KeyMode::kRelease: sendKey(VKkey, true); break;
        default: break;
      }
    } else if (keystatus == KeyState::kTapped) {
      keystatus = KeyState::kTappedEarlier;
    } else if (keystatus == KeyState::kPressed) {
      keystatus = KeyState::kStillHeld;
    }
  } else if (holdsKey(*this)) {
    writeDiagnosticLine("CONDITIONS ARE FALSE");
    if (sendKey(VKkey, true)) keystatus = KeyState::kIdle;
  } else if (keystatus > KeyState::kIdle) {  // tapped states, and any other up to 10
    keystatus = KeyState::kIdle;
  }
  return keystatus;
}
