#pragma once

// The keys of a desktop that sends them as a remote desktop session's events (GNOME's own
// session, the desktop portals'): by their keycode in the session's keymap, which XWayland
// shares with the compositor (evdev codes are X keycodes less 8); a key the keymap lacks by
// its keysym, which the compositor finds on its keyboard (keys past X11's 255 keycodes; one
// its keyboard lacks too, it drops); mouse buttons as pointer buttons.
// A keypad digit must arrive as a digit whatever NumLock says, and a keymap gives the
// keypad's digits with NumLock alone (a keysym sent for one arrives as the other level's key,
// with Shift): with NumLock off, it is turned on for as long as a digit is down, and off
// again after.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "desktop/roles.h"

// What the session takes: an evdev keycode, a keysym, an evdev pointer button.
enum class RemoteInput { Keycode, KeySym, Button };

// The session's own send, its wait until the compositor took what was sent, and its
// keyboard's NumLock state.
struct RemoteSession {
  bool (*send)(RemoteInput kind, std::uint32_t code, bool press);
  void (*sync)();
  bool (*numLockOn)();
};

// A compositor may make the session's keyboard with its first key event, and drop that event
// (GNOME's does, and a lone release does not make it; until then its seat may have no
// keyboard at all, and a window no focus): a key goes first that no window can act on, one
// the keymap leaves unbound (xKeycode, from the X11 session's keymap; Shift where there is
// none), each half with a moment to take effect.
void warmUpKeyboard(const RemoteSession& session, unsigned xKeycode);

class RemoteKeys {
 public:
  // Each virtual key's way through the session's keymap.
  void resolve(const SessionRole& session);
  // Whether the key has a way to be sent; whether it is down as sent.
  bool sendable(std::size_t vk) const { return ways_[vk].code != 0; }
  bool down(std::size_t vk) const { return down_[vk]; }
  void send(const RemoteSession& session, std::size_t vk, bool release);
  // Releases every key down as sent (the run ends, the session lives on).
  void releaseAll(const RemoteSession& session);
  // Forgets the keys down: the compositor released them with the session.
  void forget();
  std::uint64_t sent() const { return sent_; }

  // The keys' role over a session that may end (sessionLost: the keys' session is gone). A
  // key with no way to send it sends nothing, as there is nothing the compositor could
  // refuse; nor does the release of a key not down on the session's keyboard (the compositor
  // would only log it). Once the session is gone, every key is refused.
  bool sendInput(const RemoteSession& session, int code, bool release, bool sessionLost);
  // At the program's end: only a key still down on a live session is released (the
  // compositor releases a closed session's keys itself).
  void releaseOnExit(const RemoteSession& session, int code, bool sessionLost);
  // The sessions ended for why (empty while they hold; keysLost: the keys' session too):
  // once, no key stays down (where only the screen cast ended, the keys are released on the
  // keys' session; where that ended, the compositor released them) and why is answered;
  // empty after.
  bool ended() const { return ended_; }
  std::string sessionsEnded(const RemoteSession& session, const std::string& why, bool keysLost);

 private:
  struct Way {
    RemoteInput kind = RemoteInput::Keycode;
    std::uint32_t code = 0;  // 0: the key cannot be sent
  };
  std::array<Way, 256> ways_{};
  std::array<bool, 256> down_{};
  std::array<bool, 256> numLocked_{};  // keypad digits for which NumLock was turned on
  int numLockedDigits_ = 0;
  std::uint64_t sent_ = 0;
  bool ended_ = false;
};
