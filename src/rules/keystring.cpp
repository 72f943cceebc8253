#include "rules/keystring.h"

#include <new>
#include <stdexcept>

#include "common/text.h"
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
    case 0: return p == threshold;
    case 1: return threshold < p;
    case 2: return threshold > p;
    case 3: return p != threshold;
    default: return false;
  }
}

void releaseHeldKey(const KeyString& rule) {
  if (rule.keystatus > 10) sendKeyInput(rule.VKkey, true);
}

namespace {

int testResult(std::int32_t check, std::int32_t comparison, std::int32_t threshold, int p) {
  return check == 1 && channelPasses(comparison, threshold, p) ? 1 : 0;
}

constexpr int kTapMs = 25;

}  // namespace

std::int32_t KeyString::func() {
  const Rgb pixel = splitColour(readScreenPixel(x, y));
  const int passed = testResult(Rcheck, Rcheckmode, R, pixel.r) +
                     testResult(Gcheck, Gcheckmode, G, pixel.g) +
                     testResult(Bcheck, Bcheckmode, B, pixel.b);

  if (passed == rgbChecksum) {
    if (keystatus == 0) {
      switch (mode) {
        case 0:
          sendKeyInput(VKkey, false);
          waitMs(kTapMs);
          sendKeyInput(VKkey, true);
          keystatus = 1;
          break;
        case 1:
          writeDiagnosticLine("Key was Presse down =" + toText(VKkey));
          sendKeyInput(VKkey, false);
          keystatus = 11;
          break;
        case 2: sendKeyInput(VKkey, true); break;
        default: break;
      }
    } else if (keystatus == 1) {
      keystatus = 2;
    } else if (keystatus == 11) {
      keystatus = 12;
    }
  } else if (keystatus > 10) {
    writeDiagnosticLine("CONDITIONS ARE FALSE");
    sendKeyInput(VKkey, true);
    keystatus = 0;
  } else if (keystatus >= 1) {
    keystatus = 0;
  }
  return keystatus;
}
