// Whether the session is locked, as its screen saver says on the session bus: GNOME's
// (org.gnome.ScreenSaver) and the freedesktop one (org.freedesktop.ScreenSaver, which KDE's
// lock screen answers for). Asked once at the first pass, then followed by their
// ActiveChanged signals, taken in at each pass without waiting. Lockers that tell nobody
// (swaylock on sway) cannot be seen.

#include <gio/gio.h>

#include <string>

#include "desktop/desktops.h"
#include "desktop/remote/bus.h"

namespace {

// How long the first question may take; a screen saver that is not there answers at once.
constexpr int kAskTimeoutMs = 200;

struct ScreenSaver {
  const char* name;
  const char* path;
  bool active = false;
};

struct LockWatch {
  bool tried = false;
  GMainContext* context = nullptr;
  GDBusConnection* bus = nullptr;
  ScreenSaver savers[2] = {{"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver"},
                           {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver"}};
};

LockWatch watch;

void activeChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                   GVariant* parameters, gpointer saver) {
  if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)")) == FALSE) return;
  gboolean active = FALSE;
  g_variant_get(parameters, "(b)", &active);
  static_cast<ScreenSaver*>(saver)->active = active != FALSE;
}

void start() {
  LockWatch& w = watch;
  w.tried = true;
  w.context = g_main_context_new();
  std::string problem;
  w.bus = connectSessionBus(w.context, problem);
  if (w.bus == nullptr) return;
  g_main_context_push_thread_default(w.context);
  for (ScreenSaver& saver : w.savers) {
    // Only the screen saver itself: the signal from its name's owner.
    g_dbus_connection_signal_subscribe(w.bus, saver.name, saver.name, "ActiveChanged", saver.path,
                                       nullptr, G_DBUS_SIGNAL_FLAGS_NONE, activeChanged, &saver,
                                       nullptr);
    GVariant* answer = g_dbus_connection_call_sync(
        w.bus, saver.name, saver.path, saver.name, "GetActive", nullptr, G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kAskTimeoutMs, nullptr, nullptr);
    if (answer == nullptr) continue;
    gboolean active = FALSE;
    g_variant_get(answer, "(b)", &active);
    saver.active = active != FALSE;
    g_variant_unref(answer);
  }
  g_main_context_pop_thread_default(w.context);
}

}  // namespace

std::string screenSaverLockedWhy() {
  LockWatch& w = watch;
  if (!w.tried) start();
  if (w.bus == nullptr) return {};
  while (g_main_context_iteration(w.context, FALSE) != FALSE) {
  }
  for (const ScreenSaver& saver : w.savers)
    if (saver.active) return "the session is locked (its screen saver or lock screen shows)";
  return {};
}
