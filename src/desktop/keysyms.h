#pragma once

// Windows virtual-key codes to the keysyms that stand for them, and the virtual keys the
// Linux desktops treat apart (the keypad's digits, the mouse buttons). Keysyms are the X
// Window System's and XKB's alike, so the X11, Wayland and GNOME desktops share these tables.

#include <array>
#include <cstdint>

using Keysym = std::uint32_t;

// The keypad's digits, which must reach a window as digits whatever NumLock says.
constexpr int kVkNumpad0 = 0x60, kVkNumpad9 = 0x69;
constexpr bool isKeypadDigit(int vk) {
  return vk >= kVkNumpad0 && vk <= kVkNumpad9;
}

// The mouse buttons by virtual key (LBUTTON, RBUTTON, MBUTTON, XBUTTON1, XBUTTON2): the X
// server's button numbers and evdev's button codes (left, right, middle, side, extra).
struct VkButton {
  int vk;
  unsigned xButton;
  std::uint32_t evdevButton;
};
constexpr VkButton kVkButtons[] = {
    {0x01, 1, 0x110}, {0x02, 3, 0x111}, {0x04, 2, 0x112}, {0x05, 8, 0x113}, {0x06, 9, 0x114}};

// Windows virtual-key code to the keysyms that stand for it, each named in the comment. The
// first keysym that the keymap holds is the one injected; every keysym listed counts for the
// key's state (both Shift keys are SHIFT, both Enter keys RETURN).
struct VkKeysyms {
  int vk;
  std::array<Keysym, 3> keysyms;
};

constexpr VkKeysyms kVkKeysyms[] = {
    {0x03, {0xff69}},                  // Cancel
    {0x08, {0xff08}},                  // BackSpace
    {0x09, {0xff09, 0xfe20}},          // Tab, ISO_Left_Tab
    {0x0C, {0xff0b, 0xff9d}},          // Clear, KP_Begin
    {0x0D, {0xff0d, 0xff8d}},          // Return, KP_Enter
    {0x10, {0xffe1, 0xffe2}},          // Shift_L, Shift_R
    {0x11, {0xffe3, 0xffe4}},          // Control_L, Control_R
    {0x12, {0xffe9, 0xffea, 0xfe03}},  // Alt_L, Alt_R, ISO_Level3_Shift
    {0x13, {0xff13}},                  // Pause
    {0x14, {0xffe5}},                  // Caps_Lock
    {0x1B, {0xff1b}},                  // Escape
    {0x20, {0x20}},                    // space
    {0x21, {0xff55}},                  // Prior
    {0x22, {0xff56}},                  // Next
    {0x23, {0xff57}},                  // End
    {0x24, {0xff50}},                  // Home
    {0x25, {0xff51}},                  // Left
    {0x26, {0xff52}},                  // Up
    {0x27, {0xff53}},                  // Right
    {0x28, {0xff54}},                  // Down
    {0x29, {0xff60}},                  // Select
    {0x2A, {0xff61}},                  // Print
    {0x2B, {0xff62}},                  // Execute
    {0x2C, {0xff61}},                  // Print
    {0x2D, {0xff63}},                  // Insert
    {0x2E, {0xffff}},                  // Delete
    {0x2F, {0xff6a}},                  // Help
    {0x30, {0x30}},                    // 0
    {0x31, {0x31}},                    // 1
    {0x32, {0x32}},                    // 2
    {0x33, {0x33}},                    // 3
    {0x34, {0x34}},                    // 4
    {0x35, {0x35}},                    // 5
    {0x36, {0x36}},                    // 6
    {0x37, {0x37}},                    // 7
    {0x38, {0x38}},                    // 8
    {0x39, {0x39}},                    // 9
    {0x41, {0x61}},                    // a
    {0x42, {0x62}},                    // b
    {0x43, {0x63}},                    // c
    {0x44, {0x64}},                    // d
    {0x45, {0x65}},                    // e
    {0x46, {0x66}},                    // f
    {0x47, {0x67}},                    // g
    {0x48, {0x68}},                    // h
    {0x49, {0x69}},                    // i
    {0x4A, {0x6a}},                    // j
    {0x4B, {0x6b}},                    // k
    {0x4C, {0x6c}},                    // l
    {0x4D, {0x6d}},                    // m
    {0x4E, {0x6e}},                    // n
    {0x4F, {0x6f}},                    // o
    {0x50, {0x70}},                    // p
    {0x51, {0x71}},                    // q
    {0x52, {0x72}},                    // r
    {0x53, {0x73}},                    // s
    {0x54, {0x74}},                    // t
    {0x55, {0x75}},                    // u
    {0x56, {0x76}},                    // v
    {0x57, {0x77}},                    // w
    {0x58, {0x78}},                    // x
    {0x59, {0x79}},                    // y
    {0x5A, {0x7a}},                    // z
    {0x5B, {0xffeb}},                  // Super_L
    {0x5C, {0xffec}},                  // Super_R
    {0x5D, {0xff67}},                  // Menu
    {0x5F, {0x1008ff2f}},              // XF86Sleep
    {0x60, {0xffb0, 0xff9e}},          // KP_0, KP_Insert
    {0x61, {0xffb1, 0xff9c}},          // KP_1, KP_End
    {0x62, {0xffb2, 0xff99}},          // KP_2, KP_Down
    {0x63, {0xffb3, 0xff9b}},          // KP_3, KP_Next
    {0x64, {0xffb4, 0xff96}},          // KP_4, KP_Left
    {0x65, {0xffb5, 0xff9d}},          // KP_5, KP_Begin
    {0x66, {0xffb6, 0xff98}},          // KP_6, KP_Right
    {0x67, {0xffb7, 0xff95}},          // KP_7, KP_Home
    {0x68, {0xffb8, 0xff97}},          // KP_8, KP_Up
    {0x69, {0xffb9, 0xff9a}},          // KP_9, KP_Prior
    {0x6A, {0xffaa}},                  // KP_Multiply
    {0x6B, {0xffab}},                  // KP_Add
    {0x6C, {0xffac}},                  // KP_Separator
    {0x6D, {0xffad}},                  // KP_Subtract
    {0x6E, {0xffae, 0xff9f}},          // KP_Decimal, KP_Delete
    {0x6F, {0xffaf}},                  // KP_Divide
    {0x70, {0xffbe}},                  // F1
    {0x71, {0xffbf}},                  // F2
    {0x72, {0xffc0}},                  // F3
    {0x73, {0xffc1}},                  // F4
    {0x74, {0xffc2}},                  // F5
    {0x75, {0xffc3}},                  // F6
    {0x76, {0xffc4}},                  // F7
    {0x77, {0xffc5}},                  // F8
    {0x78, {0xffc6}},                  // F9
    {0x79, {0xffc7}},                  // F10
    {0x7A, {0xffc8}},                  // F11
    {0x7B, {0xffc9}},                  // F12
    {0x7C, {0xffca}},                  // F13
    {0x7D, {0xffcb}},                  // F14
    {0x7E, {0xffcc}},                  // F15
    {0x7F, {0xffcd}},                  // F16
    {0x80, {0xffce}},                  // F17
    {0x81, {0xffcf}},                  // F18
    {0x82, {0xffd0}},                  // F19
    {0x83, {0xffd1}},                  // F20
    {0x84, {0xffd2}},                  // F21
    {0x85, {0xffd3}},                  // F22
    {0x86, {0xffd4}},                  // F23
    {0x87, {0xffd5}},                  // F24
    {0x90, {0xff7f}},                  // Num_Lock
    {0x91, {0xff14}},                  // Scroll_Lock
    {0xA0, {0xffe1}},                  // Shift_L
    {0xA1, {0xffe2}},                  // Shift_R
    {0xA2, {0xffe3}},                  // Control_L
    {0xA3, {0xffe4}},                  // Control_R
    {0xA4, {0xffe9}},                  // Alt_L
    {0xA5, {0xffea, 0xfe03}},          // Alt_R, ISO_Level3_Shift
    {0xA6, {0x1008ff26}},              // XF86Back
    {0xA7, {0x1008ff27}},              // XF86Forward
    {0xA8, {0x1008ff29}},              // XF86Refresh
    {0xA9, {0x1008ff28}},              // XF86Stop
    {0xAA, {0x1008ff1b}},              // XF86Search
    {0xAB, {0x1008ff30}},              // XF86Favorites
    {0xAC, {0x1008ff18}},              // XF86HomePage
    {0xAD, {0x1008ff12}},              // XF86AudioMute
    {0xAE, {0x1008ff11}},              // XF86AudioLowerVolume
    {0xAF, {0x1008ff13}},              // XF86AudioRaiseVolume
    {0xB0, {0x1008ff17}},              // XF86AudioNext
    {0xB1, {0x1008ff16}},              // XF86AudioPrev
    {0xB2, {0x1008ff15}},              // XF86AudioStop
    {0xB3, {0x1008ff14}},              // XF86AudioPlay
    {0xB4, {0x1008ff19}},              // XF86Mail
    {0xB5, {0x1008ff32}},              // XF86AudioMedia
    {0xB6, {0x1008ff33}},              // XF86MyComputer
    {0xB7, {0x1008ff1d}},              // XF86Calculator
    {0xBA, {0x3b}},                    // semicolon
    {0xBB, {0x3d}},                    // equal
    {0xBC, {0x2c}},                    // comma
    {0xBD, {0x2d}},                    // minus
    {0xBE, {0x2e}},                    // period
    {0xBF, {0x2f}},                    // slash
    {0xC0, {0x60}},                    // grave
    {0xDB, {0x5b}},                    // bracketleft
    {0xDC, {0x5c}},                    // backslash
    {0xDD, {0x5d}},                    // bracketright
    {0xDE, {0x27}},                    // apostrophe
    {0xE2, {0x3c}},                    // less
    {0xF6, {0xfd0e}},                  // 3270_Attn
    {0xF7, {0xfd1c}},                  // 3270_CursorSelect
    {0xF8, {0xfd1b}},                  // 3270_ExSelect
    {0xF9, {0xfd06}},                  // 3270_EraseEOF
    {0xFA, {0xfd16}},                  // 3270_Play
    {0xFB, {0x1008ff8b}},              // XF86ZoomIn
    {0xFD, {0xfd0a}},                  // 3270_PA1
    {0xFE, {0xff0b}},                  // Clear
};
