#!/usr/bin/env bash
# Installs the Debian packages a target needs, only those that are missing:
#   install-deps.sh run     building and running the program
#   install-deps.sh test    plus the unit, X11 and Windows tests and the fuzzer (the default)
#   install-deps.sh package building the Debian package (dpkg-shlibdeps works out its
#                           dependencies; file finds the binaries for it)
#   install-deps.sh bench   plus the benchmarks and the programs they compare with
# Safe to run again and again: with everything present it makes no network request.
set -euo pipefail

group=${1:-test}
case "$group" in run | test | package | bench) ;; *) echo "usage: $0 [run|test|package|bench]" >&2; exit 2 ;; esac

packages=(
  cmake make g++ pkg-config
  libx11-dev libxtst-dev libxi-dev libxext-dev libxdamage-dev libxfixes-dev
  libx11-xcb-dev libxcb1-dev libxcb-shm0-dev libxrandr-dev
  libfltk1.3-dev                   # the window toolkit on Linux
  libwayland-dev wayland-protocols libxkbcommon-dev   # the Wayland desktop
  libglib2.0-dev libpipewire-0.3-dev                  # the GNOME desktop (its bus, its streams)
)
if [ "$group" != run ]; then
  packages+=(dpkg-dev file)          # the Debian package
fi
if [ "$group" = test ] || [ "$group" = bench ]; then
  packages+=(
    lintian desktop-file-utils mandoc  # checking the package, the menu entry, the manual page
    libgtest-dev googletest          # unit tests (googletest holds the sources for other targets)
    clang libclang-rt-14-dev         # the rule file fuzzer (libFuzzer, ASan, UBSan)
    clang-format                     # the sources' layout, checked by .ci/run
    xvfb xauth x11-xserver-utils     # a real X server for the X11 tests
    x11-xkb-utils                    # setxkbmap: a layout switch under the X11 tests
    weston xwayland                  # a Wayland desktop with XWayland, headless
    sway wtype                       # a wlroots desktop, headless, and a virtual keyboard for
                                     # pressing its key bindings, for the Wayland tests
    mutter pipewire wireplumber      # GNOME's compositor, headless, and its screen cast's
    dbus-daemon libglib2.0-bin       # streams, on a session bus of the tests' own (gdbus)
    python3-gi gir1.2-glib-2.0       # the tests' own remote desktop session (the pointer)
    xdg-desktop-portal               # the desktop portals, with the tests' own backend behind
    kwin-wayland xdg-desktop-portal-kde qtwayland5   # KDE's compositor, headless, and its portal
    plasma-workspace qml-module-qtquick-layouts     # what the portal's screen sharing dialog
    qml-module-qtquick-controls2 qml-module-org-kde-kirigami2   # is drawn with
    qml-module-org-kde-pipewire
    plasma-wayland-protocols         # KWin's fake input, for the tests' own clicks on it
    picom xcompmgr                   # compositing managers
    libgtk2.0-0                      # the GTK file chooser FLTK shows, as on users' desktops
    g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev   # the Windows build
    wine wine64                      # running the Windows tests
  )
fi
if [ "$group" = bench ]; then
  packages+=(python3 python3-xlib imagemagick xdotool grim iproute2)   # iproute2: ss
  packages+=(python3-matplotlib)     # the charts of bench/charts.py
  packages+=(linux-perf)             # bench/run.sh sched: the scheduler's record
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
