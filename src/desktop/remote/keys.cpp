// The keys of a remote desktop session (keys.h).

#include "desktop/remote/keys.h"

#include <chrono>
#include <thread>

#include "desktop/keysyms.h"

namespace {

constexpr std::uint32_t kEvdevNumLock = 69;

}  // namespace

void warmUpKeyboard(const RemoteSession& session, unsigned xKeycode) {
  constexpr std::uint32_t kEvdevLeftShift = 42;
  constexpr auto kKeyboardSettles = std::chrono::milliseconds(50);
  const std::uint32_t code = xKeycode >= 8 ? xKeycode - 8 : kEvdevLeftShift;
  for (const bool press : {true, false}) {
    session.send(RemoteInput::Keycode, code, press);
    session.sync();
    std::this_thread::sleep_for(kKeyboardSettles);
  }
}

void RemoteKeys::resolve(const SessionRole& session) {
  for (const VkKeysyms& entry : kVkKeysyms) {
    Way& way = ways_[static_cast<std::size_t>(entry.vk)];
    if (const unsigned keycode = session.keycodeOfKey(entry.vk); keycode >= 8)
      way = {RemoteInput::Keycode, keycode - 8};
    else
      way = {RemoteInput::KeySym, entry.keysyms[0]};
  }
  for (const VkButton& b : kVkButtons)
    ways_[static_cast<std::size_t>(b.vk)] = {RemoteInput::Button, b.evdevButton};
}

void RemoteKeys::send(const RemoteSession& session, std::size_t vk, bool release) {
  const Way& way = ways_[vk];
  const bool digit = isKeypadDigit(static_cast<int>(vk)) && way.kind == RemoteInput::Keycode;
  auto toggleNumLock = [&session] {
    session.send(RemoteInput::Keycode, kEvdevNumLock, true);
    session.send(RemoteInput::Keycode, kEvdevNumLock, false);
  };
  if (digit && !release && !down_[vk] && (numLockedDigits_ > 0 || !session.numLockOn())) {
    if (numLockedDigits_++ == 0) toggleNumLock();
    numLocked_[vk] = true;
  }
  session.send(way.kind, way.code, !release);
  if (release && numLocked_[vk]) {
    numLocked_[vk] = false;
    if (--numLockedDigits_ == 0) toggleNumLock();
  }
  down_[vk] = !release;
  ++sent_;
}

void RemoteKeys::releaseAll(const RemoteSession& session) {
  for (std::size_t vk = 0; vk < down_.size(); ++vk)
    if (down_[vk]) send(session, vk, true);
}

void RemoteKeys::forget() {
  down_.fill(false);
  numLocked_.fill(false);
  numLockedDigits_ = 0;
}

bool RemoteKeys::sendInput(const RemoteSession& session, int code, bool release, bool sessionLost) {
  if (sessionLost) return false;
  const auto vk = static_cast<std::size_t>(virtualKeyOf(code));
  if (!sendable(vk) || (release && !down(vk))) return true;
  send(session, vk, release);
  return true;
}

void RemoteKeys::releaseOnExit(const RemoteSession& session, int code, bool sessionLost) {
  const auto vk = static_cast<std::size_t>(virtualKeyOf(code));
  if (down(vk) && !sessionLost) send(session, vk, true);
}

std::string RemoteKeys::sessionsEnded(const RemoteSession& session, const std::string& why,
                                      bool keysLost) {
  if (ended_ || why.empty()) return {};
  ended_ = true;
  if (!keysLost) {
    releaseAll(session);
    session.sync();
  }
  forget();
  return why;
}
