// The GNOME desktop's sessions on the session bus: one remote desktop session for the keys,
// for the program's whole life, and one screen cast session beside it with a stream per
// monitor, cast afresh when the monitors change. The screen cast is not tied to the remote
// desktop session, so that casting afresh leaves a held key held. A thread of our own hands
// out the compositor's signals (a session closed, the monitors changed, a stream's node), so
// that they arrive while the ticks pause.
// The first key event of a new remote desktop session makes the compositor's virtual
// keyboard and is lost: desktop.cpp sends one that no window acts on first.

#include "desktop/remote/bus.h"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "desktop/gnome/gnome.h"
#include "desktop/remote/loss.h"

namespace {

constexpr const char* kRemote = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kRemotePath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kRemoteSession = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* kCast = "org.gnome.Mutter.ScreenCast";
constexpr const char* kCastPath = "/org/gnome/Mutter/ScreenCast";
constexpr const char* kCastSession = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kCastStream = "org.gnome.Mutter.ScreenCast.Stream";
constexpr const char* kDisplayConfig = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";

constexpr int kCallTimeoutMs = 2000;
constexpr const char* kCastEnded = "GNOME ended the screen cast that the rules read";
// The compositor's answer to a new cast (a node per stream), and its new keyboard's making.
constexpr auto kStreamsTimeout = std::chrono::seconds(3);

struct GnomeBus {
  GDBusConnection* bus = nullptr;
  GMainContext* context = nullptr;  // the signals', run by the thread
  GMainLoop* loop = nullptr;
  std::thread thread;
  std::string remote;  // the remote desktop session's object
  std::string cast;    // the screen cast session's, while there is one (under the mutex)
  std::atomic<std::uint64_t> monitorChanges{0};
  std::atomic<std::uint64_t> castMadeAt{0};  // the monitor changes when the cast was made
  std::atomic<std::uint32_t> castSerial{0};  // the monitors' configuration it was made for
  std::atomic<std::uint64_t> castsMade{0};
  int wake = -1;

  std::mutex mutex;  // guards what follows, which the thread writes
  std::condition_variable nodeAdded;
  std::map<std::string, std::uint32_t> nodes;  // per stream object
  SessionLoss loss;
};

GnomeBus gnome;

// remote: the keys' session is gone too (not only the screen cast).
void loseSessions(const std::string& why, bool remote) {
  gnome.loss.lose(why, remote);
}

GVariant* call(const char* name, const std::string& path, const char* interface, const char* method,
               GVariant* arguments, const char* replyType, std::string* problem = nullptr) {
  return callBus(gnome.bus, name, path, interface, method, arguments, replyType, kCallTimeoutMs,
                 problem);
}

std::string objectReply(GVariant* reply) {
  if (reply == nullptr) return {};
  const gchar* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  std::string result = path;
  g_variant_unref(reply);
  return result;
}

void sessionClosed(GDBusConnection*, const gchar*, const gchar* path, const gchar* interface,
                   const gchar*, GVariant*, gpointer) {
  GnomeBus& g = gnome;
  bool ours = false;
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    ours = std::string(interface) == kRemoteSession ? g.remote == path : g.cast == path;
  }
  if (!ours) return;
  if (std::string(interface) == kRemoteSession)
    loseSessions("GNOME closed the remote desktop session that the keys go through", true);
  else
    gnomeCastEnded();
}

void monitorsChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                     GVariant*, gpointer) {
  ++gnome.monitorChanges;
  wakeGnome();
}

void streamAdded(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                 GVariant* parameters, gpointer) {
  GnomeBus& g = gnome;
  guint32 node = 0;
  g_variant_get(parameters, "(u)", &node);
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    g.nodes[path] = node;
  }
  g.nodeAdded.notify_all();
}

void busClosed(GDBusConnection*, gboolean, GError*, gpointer) {
  loseSessions("the connection to the session bus was lost", true);
}

// Signals are handed out on the thread, whose context is the default while subscribing: all
// are subscribed to before it starts, for any object (the handlers look at which).
void subscribe(const char* interface, const char* member, GDBusSignalCallback callback) {
  g_dbus_connection_signal_subscribe(gnome.bus, nullptr, interface, member, nullptr, nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, callback, nullptr, nullptr);
}

constexpr const char* kCurrentState = "(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})";

// The connectors of the monitors that show part of the desktop, and the configuration's
// serial.
std::vector<std::string> shownConnectors(std::string& problem, std::uint32_t& serial) {
  std::vector<std::string> connectors;
  GVariant* state = call(kDisplayConfig, kDisplayConfigPath, kDisplayConfig, "GetCurrentState",
                         nullptr, kCurrentState, &problem);
  if (state == nullptr) return connectors;
  g_variant_get_child(state, 0, "u", &serial);
  GVariant* logical = g_variant_get_child_value(state, 2);
  GVariantIter monitors;
  g_variant_iter_init(&monitors, logical);
  GVariant* monitor = nullptr;
  while ((monitor = g_variant_iter_next_value(&monitors)) != nullptr) {
    GVariant* specs = g_variant_get_child_value(monitor, 5);
    GVariantIter each;
    g_variant_iter_init(&each, specs);
    const gchar* connector = nullptr;
    while (g_variant_iter_next(&each, "(&s&s&s&s)", &connector, nullptr, nullptr, nullptr))
      connectors.emplace_back(connector);
    g_variant_unref(specs);
    g_variant_unref(monitor);
  }
  g_variant_unref(logical);
  g_variant_unref(state);
  return connectors;
}

// Where a stream's monitor lies in the layout, as the stream's parameters say.
bool streamLayout(const std::string& stream, Area& layout) {
  GVariant* reply = call(kCast, stream, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kCastStream, "Parameters"), "(v)");
  if (reply == nullptr) return false;
  GVariant* boxed = nullptr;
  g_variant_get(reply, "(v)", &boxed);
  gint32 x = 0, y = 0, width = 0, height = 0;
  const bool found = g_variant_lookup(boxed, "position", "(ii)", &x, &y) &&
                     g_variant_lookup(boxed, "size", "(ii)", &width, &height);
  g_variant_unref(boxed);
  g_variant_unref(reply);
  if (!found || width <= 0 || height <= 0) return false;
  layout = Area::of(x, y, width, height);
  return true;
}

// The last cast ends; its Closed signal is no longer ours.
void endCast() {
  GnomeBus& g = gnome;
  std::string last;
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    last.swap(g.cast);
    g.nodes.clear();
  }
  if (last.empty()) return;
  GVariant* reply = call(kCast, last, kCastSession, "Stop", nullptr, nullptr);
  if (reply != nullptr) g_variant_unref(reply);
}

}  // namespace

bool openGnomeBus(std::string& problem) {
  GnomeBus& g = gnome;
  if (g.bus != nullptr) return true;
  g.context = g_main_context_new();
  g.bus = connectSessionBus(g.context, problem);
  if (g.bus == nullptr) return false;
  g.remote = objectReply(call(kRemote, kRemotePath, kRemote, "CreateSession", nullptr, "(o)"));
  if (g.remote.empty()) {
    problem = "GNOME's remote desktop interface (org.gnome.Mutter.RemoteDesktop) does not answer";
    g_object_unref(g.bus);
    g.bus = nullptr;
    return false;
  }
  g.loss.open();
  g_main_context_push_thread_default(g.context);
  g_signal_connect(g.bus, "closed", G_CALLBACK(busClosed), nullptr);
  subscribe(kRemoteSession, "Closed", sessionClosed);
  subscribe(kCastSession, "Closed", sessionClosed);
  subscribe(kCastStream, "PipeWireStreamAdded", streamAdded);
  subscribe(kDisplayConfig, "MonitorsChanged", monitorsChanged);
  g_main_context_pop_thread_default(g.context);
  g.loop = g_main_loop_new(g.context, FALSE);
  g.thread = std::thread([] {
    g_main_context_push_thread_default(gnome.context);
    g_main_loop_run(gnome.loop);
  });
  g.thread.detach();
  GVariant* started = call(kRemote, g.remote, kRemoteSession, "Start", nullptr, nullptr, &problem);
  if (started == nullptr) return false;
  g_variant_unref(started);
  return true;
}

void closeGnomeBus() {
  GnomeBus& g = gnome;
  if (g.bus == nullptr) return;
  endCast();
  // Ours, not the compositor's doing: no line about it.
  loseSessions("", true);
  if (!g.remote.empty()) {
    GVariant* reply = call(kRemote, g.remote, kRemoteSession, "Stop", nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
  }
  g_dbus_connection_close_sync(g.bus, nullptr, nullptr);
}

namespace {

// A screen cast session afresh (the last one ends) with a stream per source that record(cast,
// source) asks for, started; false, with why in problem. Each stream's node is filled in.
template <class Record>
bool cast(std::vector<GnomeStream>& streams, Record&& record, std::string& problem) {
  GnomeBus& g = gnome;
  const std::string session =
      objectReply(call(kCast, kCastPath, kCast, "CreateSession",
                       g_variant_new_parsed("(@a{sv} {},)"), "(o)", &problem));
  if (session.empty()) return false;
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    g.cast = session;
  }
  for (GnomeStream& s : streams) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    // The pointer is not drawn into the frames: its position comes beside them.
    g_variant_builder_add(&properties, "{sv}", "cursor-mode", g_variant_new_uint32(2));
    s.streamPath = objectReply(record(session, s, &properties, problem));
    if (s.streamPath.empty()) return false;
  }
  GVariant* started = call(kCast, session, kCastSession, "Start", nullptr, nullptr, &problem);
  if (started == nullptr) return false;
  g_variant_unref(started);
  std::unique_lock<std::mutex> lock(g.mutex);
  const bool all = g.nodeAdded.wait_for(lock, kStreamsTimeout, [&streams, &g] {
    for (const GnomeStream& s : streams)
      if (g.nodes.count(s.streamPath) == 0) return false;
    return true;
  });
  if (!all) {
    problem = "GNOME's screen cast gave no stream";
    return false;
  }
  for (GnomeStream& s : streams) s.node = g.nodes[s.streamPath];
  return true;
}

}  // namespace

bool castMonitors(std::vector<GnomeStream>& monitors, std::string& problem) {
  GnomeBus& g = gnome;
  monitors.clear();
  endCast();
  ++g.castsMade;
  g.castMadeAt = g.monitorChanges.load();
  std::uint32_t serial = 0;
  const std::vector<std::string> connectors = shownConnectors(problem, serial);
  g.castSerial = serial;
  if (connectors.empty()) {
    if (problem.empty()) problem = "GNOME shows no monitor";
    return false;
  }
  for (const std::string& connector : connectors) monitors.push_back({connector, {}, 0, {}});
  const auto record = [](const std::string& session, const GnomeStream& m,
                         GVariantBuilder* properties, std::string& why) {
    return call(kCast, session, kCastSession, "RecordMonitor",
                g_variant_new("(sa{sv})", m.connector.c_str(), properties), "(o)", &why);
  };
  if (!cast(monitors, record, problem)) return false;
  for (GnomeStream& m : monitors) {
    if (!streamLayout(m.streamPath, m.layout)) {
      problem = "GNOME's screen cast did not say where monitor " + m.connector + " lies";
      return false;
    }
  }
  return true;
}

bool castAreas(const std::vector<Area>& areas, std::vector<GnomeStream>& streams,
               std::string& problem) {
  GnomeBus& g = gnome;
  streams.clear();
  endCast();
  ++g.castsMade;
  // An area's stream says nothing of where it lies: its place is the area asked for.
  for (const Area& area : areas) streams.push_back({{}, {}, 0, area});
  const auto record = [](const std::string& session, const GnomeStream& s,
                         GVariantBuilder* properties, std::string& why) {
    const Area& a = s.layout;
    return call(kCast, session, kCastSession, "RecordArea",
                g_variant_new("(iiiia{sv})", a.x0, a.y0, a.width(), a.height(), properties), "(o)",
                &why);
  };
  return cast(streams, record, problem);
}

std::uint64_t gnomeMonitorChanges() {
  return gnome.monitorChanges;
}

bool sendGnomeInput(RemoteInput kind, std::uint32_t code, bool press) {
  GnomeBus& g = gnome;
  if (g.bus == nullptr || g.loss.keysLost()) return false;
  const char* method = kind == RemoteInput::Keycode  ? "NotifyKeyboardKeycode"
                       : kind == RemoteInput::KeySym ? "NotifyKeyboardKeysym"
                                                     : "NotifyPointerButton";
  GVariant* arguments = kind == RemoteInput::Button
                            ? g_variant_new("(ib)", static_cast<gint32>(code), press)
                            : g_variant_new("(ub)", code, press);
  // No answer is waited for: the message goes out on GDBus's own thread at once, and the
  // compositor takes the session's messages in order.
  g_dbus_connection_call(g.bus, kRemote, g.remote.c_str(), kRemoteSession, method, arguments,
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  return true;
}

void syncGnomeInput() {
  GnomeBus& g = gnome;
  if (g.bus == nullptr || g.loss.keysLost()) return;
  // An answer from the session comes after every message sent to it before.
  GVariant* reply = call(kRemote, g.remote, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kRemoteSession, "SessionId"), "(v)");
  if (reply != nullptr) g_variant_unref(reply);
}

bool gnomeNumLockOn() {
  GnomeBus& g = gnome;
  if (g.bus == nullptr || g.loss.keysLost()) return false;
  GVariant* reply = call(kRemote, g.remote, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kRemoteSession, "NumLockState"), "(v)");
  if (reply == nullptr) return false;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool on =
      g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return on;
}

std::string gnomeSessionsLost() {
  return gnome.loss.why();
}

namespace {

// GNOME ends a cast when the monitors change, before it tells of the change: an end is
// judged this long after it came.
constexpr guint kCastEndJudgedAfterMs = 500;
std::atomic<bool> castEndPending{false};
std::atomic<std::uint64_t> endedCast{0};  // which cast ended (castsMade then)

// On the bus's thread: a cast that ended as the monitors changed is cast afresh; any other
// end is the end.
gboolean judgeCastEnd(gpointer) {
  GnomeBus& g = gnome;
  std::uint32_t serial = g.castSerial;
  GVariant* state = call(kDisplayConfig, kDisplayConfigPath, kDisplayConfig, "GetCurrentState",
                         nullptr, kCurrentState);
  if (state != nullptr) {
    g_variant_get_child(state, 0, "u", &serial);
    g_variant_unref(state);
  }
  // A cast made afresh since, or monitors that changed since it was made: not the end.
  const bool notTheEnd = g.castsMade != endedCast || g.monitorChanges != g.castMadeAt;
  if (notTheEnd) {
    // Cast afresh already, or about to be.
  } else if (serial != g.castSerial) {
    ++g.monitorChanges;
  } else {
    loseSessions(kCastEnded, false);
  }
  castEndPending = false;
  wakeGnome();
  return G_SOURCE_REMOVE;
}

}  // namespace

bool gnomeCastEndPending() {
  return castEndPending;
}

void gnomeCastEnded() {
  if (castEndPending.exchange(true)) return;
  endedCast = gnome.castsMade.load();
  GSource* later = g_timeout_source_new(kCastEndJudgedAfterMs);
  g_source_set_callback(later, judgeCastEnd, nullptr, nullptr);
  g_source_attach(later, gnome.context);
  g_source_unref(later);
}

bool gnomeKeysLost() {
  return gnome.loss.keysLost();
}

int gnomeWakeFd() {
  return gnome.loss.wakeFd();
}

void wakeGnome() {
  gnome.loss.wake();
}

void takeGnomeWakes() {
  gnome.loss.takeWakes();
}
