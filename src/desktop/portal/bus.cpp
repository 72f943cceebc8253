// The portal desktop's sessions on the session bus: one remote desktop session for the keys,
// with the screen cast's monitors tied to it where the portal can (RemoteDesktop version 2
// and later, whose consent can be kept), or in a screen cast session of its own beside it
// (older portals keep the screen cast's consent only). Both are opened at the program's start,
// so that no dialog ever interrupts a run; the consent's restore token is kept and offered at
// the next start. A thread of our own hands out the portal's signals (a session closed) while
// the ticks pause.

#include "desktop/remote/bus.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <thread>

#include "desktop/portal/portal.h"
#include "desktop/remote/loss.h"

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRemote = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSession = "org.freedesktop.portal.Session";

constexpr int kCallTimeoutMs = 5000;
// The user's answer to the desktop's dialog is waited for this long, then taken as a no.
constexpr int kConsentTimeoutMs = 120000;
// The portal's answers to a request that shows no dialog.
constexpr int kRequestTimeoutMs = 10000;

// The portals' numbers: device and source types, cursor modes, persist modes, responses.
constexpr std::uint32_t kDeviceKeyboard = 1, kDevicePointer = 2;
constexpr std::uint32_t kSourceMonitor = 1;
constexpr std::uint32_t kCursorMetadata = 4;
constexpr std::uint32_t kPersistUntilRevoked = 2;
constexpr std::uint32_t kResponseSuccess = 0, kResponseCancelled = 1;
// The first RemoteDesktop whose sessions persist; the first ScreenCast that persists.
constexpr std::uint32_t kRemotePersists = 2, kCastPersists = 4;

constexpr const char* kCastEnded = "the desktop ended the screen cast that the rules read";

struct PortalBus {
  GDBusConnection* bus = nullptr;
  GMainContext* context = nullptr;  // the signals', run by the thread once open
  GMainLoop* loop = nullptr;
  std::string sender;  // our unique name as request paths spell it
  unsigned requests = 0;
  std::string remote;  // the remote desktop session
  std::string cast;    // the screen cast's session: the remote one where they are tied
  SessionLoss loss;
};

PortalBus portal;

void lose(const std::string& why, bool remote) {
  portal.loss.lose(why, remote);
}

GVariant* call(const char* interface, const char* method, GVariant* arguments,
               const char* replyType, std::string* problem = nullptr,
               const std::string& path = kPortalPath) {
  return callBus(portal.bus, kPortal, path, interface, method, arguments, replyType, kCallTimeoutMs,
                 problem);
}

// An interface's version, 0 where the portal does not offer it.
std::uint32_t versionOf(const char* interface, const char* property = "version") {
  GVariant* reply = call("org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", interface, property), "(v)");
  if (reply == nullptr) return 0;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const std::uint32_t version =
      g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(value) : 0;
  g_variant_unref(value);
  g_variant_unref(reply);
  return version;
}

struct Response {
  bool arrived = false;
  bool timedOut = false;
  std::uint32_t code = 2;
  GVariant* results = nullptr;
};

void onResponse(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                GVariant* parameters, gpointer data) {
  auto& r = *static_cast<Response*>(data);
  if (r.arrived) return;
  g_variant_get(parameters, "(u@a{sv})", &r.code, &r.results);
  r.arrived = true;
}

gboolean onRequestTimeout(gpointer data) {
  static_cast<Response*>(data)->timedOut = true;
  return G_SOURCE_REMOVE;
}

// The arguments of a request: the session (none for CreateSession), the parent window (for
// Start), and options, to which the request's own token is added.
struct RequestArguments {
  const std::string* session = nullptr;
  bool parentWindow = false;
};

// Calls a method that answers through a Request object's Response, and waits for it (the
// user's consent may take a while): its code (0 success, 1 declined, 2 refused), and the
// results, for the caller to unref. False, with why in problem, where there was no answer.
bool request(const char* interface, const char* method, const RequestArguments& arguments,
             GVariantBuilder* options, int timeoutMs, Response& response, std::string& problem) {
  PortalBus& p = portal;
  const std::string token = "pixelpress" + std::to_string(++p.requests);
  const std::string path = std::string(kPortalPath) + "/request/" + p.sender + "/" + token;
  g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  // Subscribed before the call: the answer may come before the call's own reply.
  const guint subscription = g_dbus_connection_signal_subscribe(
      p.bus, kPortal, kRequest, "Response", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      onResponse, &response, nullptr);
  GVariant* callArguments =
      arguments.session == nullptr ? g_variant_new("(a{sv})", options)
      : arguments.parentWindow ? g_variant_new("(osa{sv})", arguments.session->c_str(), "", options)
                               : g_variant_new("(oa{sv})", arguments.session->c_str(), options);
  GVariant* reply = call(interface, method, callArguments, "(o)", &problem);
  bool answered = false;
  if (reply != nullptr) {
    g_variant_unref(reply);
    GSource* timeout = g_timeout_source_new(static_cast<guint>(timeoutMs));
    g_source_set_callback(timeout, onRequestTimeout, &response, nullptr);
    g_source_attach(timeout, p.context);
    while (!response.arrived && !response.timedOut) g_main_context_iteration(p.context, TRUE);
    g_source_destroy(timeout);
    g_source_unref(timeout);
    answered = response.arrived;
    if (!answered)
      problem = std::string(method) + ": no answer from the desktop within " +
                std::to_string(timeoutMs / 1000) + " seconds";
  }
  g_dbus_connection_signal_unsubscribe(p.bus, subscription);
  return answered;
}

// A request's outcome as a problem: empty where it succeeded.
std::string refusal(const char* what, const Response& response) {
  if (response.code == kResponseSuccess) return {};
  if (response.code == kResponseCancelled) return std::string("the user declined ") + what;
  return std::string("the desktop refused ") + what;
}

std::string sessionOf(const Response& response) {
  const gchar* handle = nullptr;
  if (response.results == nullptr ||
      !g_variant_lookup(response.results, "session_handle", "&s", &handle))
    return {};
  return handle;
}

// name: the last part of the session's object path, unique among ours.
std::string createSession(const char* interface, const char* name, std::string& problem) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(name));
  Response response;
  if (!request(interface, "CreateSession", {}, &options, kRequestTimeoutMs, response, problem))
    return {};
  problem = refusal("a session", response);
  std::string session = problem.empty() ? sessionOf(response) : std::string();
  if (response.results != nullptr) g_variant_unref(response.results);
  if (session.empty() && problem.empty()) problem = "CreateSession gave no session";
  return session;
}

void addPersistence(GVariantBuilder& options, const std::string& token) {
  g_variant_builder_add(&options, "{sv}", "persist_mode",
                        g_variant_new_uint32(kPersistUntilRevoked));
  if (!token.empty())
    g_variant_builder_add(&options, "{sv}", "restore_token", g_variant_new_string(token.c_str()));
}

// A select request (SelectDevices, SelectSources), which shows nothing.
bool select(const char* interface, const char* method, const std::string& session,
            GVariantBuilder& options, std::string& problem) {
  Response response;
  if (!request(interface, method, {&session, false}, &options, kRequestTimeoutMs, response,
               problem))
    return false;
  if (response.results != nullptr) g_variant_unref(response.results);
  problem = refusal(method, response);
  return problem.empty();
}

bool selectSources(const std::string& session, bool persist, const std::string& token,
                   std::string& problem) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(kSourceMonitor));
  g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(TRUE));
  if ((versionOf(kCast, "AvailableCursorModes") & kCursorMetadata) != 0)
    g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(kCursorMetadata));
  if (persist) addPersistence(options, token);
  return select(kCast, "SelectSources", session, options, problem);
}

// Start: the dialog, where the token does not serve. The streams' nodes and places, and a new
// token, where the results hold them.
bool start(const char* interface, const std::string& session, const char* what,
           std::vector<StreamSource>& streams, std::uint32_t& devices, std::string& token,
           std::string& problem) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  Response response;
  if (!request(interface, "Start", {&session, true}, &options, kConsentTimeoutMs, response,
               problem))
    return false;
  problem = refusal(what, response);
  if (problem.empty() && response.results != nullptr) {
    g_variant_lookup(response.results, "devices", "u", &devices);
    const gchar* kept = nullptr;
    if (g_variant_lookup(response.results, "restore_token", "&s", &kept)) token = kept;
    GVariant* list =
        g_variant_lookup_value(response.results, "streams", G_VARIANT_TYPE("a(ua{sv})"));
    if (list != nullptr) {
      GVariantIter each;
      g_variant_iter_init(&each, list);
      guint32 node = 0;
      GVariant* properties = nullptr;
      while (g_variant_iter_next(&each, "(u@a{sv})", &node, &properties)) {
        gint32 x = 0, y = 0, width = 0, height = 0;
        g_variant_lookup(properties, "position", "(ii)", &x, &y);
        if (g_variant_lookup(properties, "size", "(ii)", &width, &height) && width > 0 &&
            height > 0)
          streams.push_back({node, Area::of(x, y, width, height)});
        g_variant_unref(properties);
      }
      g_variant_unref(list);
    }
  }
  if (response.results != nullptr) g_variant_unref(response.results);
  return problem.empty();
}

int openPipeWireRemote(const std::string& session, std::string& problem) {
  GError* error = nullptr;
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      portal.bus, kPortal, kPortalPath, kCast, "OpenPipeWireRemote",
      g_variant_new("(oa{sv})", session.c_str(), nullptr), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr, &error);
  int fd = -1;
  if (reply != nullptr) {
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    fd = fds != nullptr ? g_unix_fd_list_get(fds, index, &error) : -1;
    g_variant_unref(reply);
  }
  if (fd < 0)
    problem = std::string("OpenPipeWireRemote failed: ") + (error != nullptr ? error->message : "");
  g_clear_error(&error);
  if (fds != nullptr) g_object_unref(fds);
  return fd;
}

void sessionClosed(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                   GVariant*, gpointer) {
  const PortalBus& p = portal;
  if (p.remote == path)
    lose("the desktop closed the remote desktop session that the keys go through", true);
  else if (p.cast == path)
    lose(kCastEnded, false);
}

void busClosed(GDBusConnection*, gboolean, GError*, gpointer) {
  lose("the connection to the session bus was lost", true);
}

bool connect(std::string& problem) {
  PortalBus& p = portal;
  p.context = g_main_context_new();
  p.bus = connectSessionBus(p.context, problem);
  if (p.bus == nullptr) return false;
  // The requests' answers and the signals come to our context: the thread's default from
  // here until the sessions are open.
  g_main_context_push_thread_default(p.context);
  // ":1.42" as a request's path spells it: "1_42".
  p.sender = g_dbus_connection_get_unique_name(p.bus) + 1;
  for (char& c : p.sender)
    if (c == '.') c = '_';
  p.loss.open();
  return true;
}

// What the portals lack for this desktop, or empty.
std::string lacking(std::uint32_t remoteVersion, std::uint32_t castVersion) {
  if (remoteVersion == 0 && castVersion == 0)
    return "the desktop portals (org.freedesktop.portal.Desktop) offer neither a screen cast nor "
           "a remote desktop";
  if (castVersion < kCastPersists)
    return castVersion == 0 ? std::string("the desktop portals offer no screen cast")
                            : "the desktop's screen cast portal is version " +
                                  std::to_string(castVersion) + "; 4 or later is needed";
  if (remoteVersion == 0) return "the desktop portals offer no remote desktop (for the keys)";
  if ((versionOf(kRemote, "AvailableDeviceTypes") & kDeviceKeyboard) == 0)
    return "the desktop's remote desktop portal offers no keyboard";
  return {};
}

bool openSessions(std::vector<StreamSource>& streams, int& pipewireFd, std::string& problem) {
  PortalBus& p = portal;
  const std::uint32_t remoteVersion = versionOf(kRemote);
  problem = lacking(remoteVersion, versionOf(kCast));
  if (!problem.empty()) return false;
  const bool tied = remoteVersion >= kRemotePersists;
  const std::string tokenPath = restoreTokenPath();
  std::string token = readRestoreToken(tokenPath);

  p.remote = createSession(kRemote, "pixelpress_keys", problem);
  if (p.remote.empty()) return false;
  GVariantBuilder devices;
  g_variant_builder_init(&devices, G_VARIANT_TYPE_VARDICT);
  const std::uint32_t offered = versionOf(kRemote, "AvailableDeviceTypes");
  g_variant_builder_add(&devices, "{sv}", "types",
                        g_variant_new_uint32(kDeviceKeyboard | (offered & kDevicePointer)));
  if (tied) addPersistence(devices, token);
  if (!select(kRemote, "SelectDevices", p.remote, devices, problem)) return false;

  std::string newToken;
  std::uint32_t granted = 0;
  if (tied) {
    p.cast = p.remote;
    if (!selectSources(p.cast, false, token, problem)) return false;
  } else {
    // The screen cast's consent is kept in a session of its own; the keys' is asked again.
    p.cast = createSession(kCast, "pixelpress_screen", problem);
    if (p.cast.empty() || !selectSources(p.cast, true, token, problem)) return false;
    std::uint32_t none = 0;
    if (!start(kCast, p.cast, "to share the screen", streams, none, newToken, problem))
      return false;
  }
  if (!start(kRemote, p.remote,
             tied ? "to share the screen and the keyboard" : "to let pixelpress send keys", streams,
             granted, newToken, problem))
    return false;
  if ((granted & kDeviceKeyboard) == 0) {
    problem = "the keyboard was not allowed";
    return false;
  }
  if (streams.empty()) {
    problem = "the desktop gave no monitor to read";
    return false;
  }
  if (!newToken.empty() && newToken != token) writeRestoreToken(tokenPath, newToken);
  pipewireFd = openPipeWireRemote(p.cast, problem);
  return pipewireFd >= 0;
}

}  // namespace

bool openPortal(std::vector<StreamSource>& streams, int& pipewireFd, std::string& problem) {
  PortalBus& p = portal;
  if (!connect(problem)) return false;
  const bool opened = openSessions(streams, pipewireFd, problem);
  if (opened) {
    g_signal_connect(p.bus, "closed", G_CALLBACK(busClosed), nullptr);
    for (const std::string* session : {&p.remote, &p.cast})
      g_dbus_connection_signal_subscribe(p.bus, kPortal, kSession, "Closed", session->c_str(),
                                         nullptr, G_DBUS_SIGNAL_FLAGS_NONE, sessionClosed, nullptr,
                                         nullptr);
  }
  g_main_context_pop_thread_default(p.context);
  if (!opened) return false;
  p.loop = g_main_loop_new(p.context, FALSE);
  std::thread([] {
    g_main_context_push_thread_default(portal.context);
    g_main_loop_run(portal.loop);
  }).detach();
  return true;
}

void closePortal() {
  PortalBus& p = portal;
  if (p.bus == nullptr) return;
  // Ours, not the desktop's doing: no line about it.
  lose("", true);
  for (const std::string& session : {p.cast, p.remote}) {
    if (session.empty()) continue;
    GVariant* reply = call(kSession, "Close", nullptr, nullptr, nullptr, session);
    if (reply != nullptr) g_variant_unref(reply);
  }
  g_dbus_connection_close_sync(p.bus, nullptr, nullptr);
}

bool sendPortalInput(RemoteInput kind, std::uint32_t code, bool press) {
  PortalBus& p = portal;
  if (p.bus == nullptr || p.loss.keysLost()) return false;
  const char* method = kind == RemoteInput::Keycode  ? "NotifyKeyboardKeycode"
                       : kind == RemoteInput::KeySym ? "NotifyKeyboardKeysym"
                                                     : "NotifyPointerButton";
  // No answer is waited for: the message goes out on GDBus's own thread at once, and the
  // portal takes the session's messages in order.
  g_dbus_connection_call(p.bus, kPortal, kPortalPath, kRemote, method,
                         g_variant_new("(oa{sv}iu)", p.remote.c_str(), nullptr,
                                       static_cast<gint32>(code), press ? 1u : 0u),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  return true;
}

void syncPortalInput() {
  PortalBus& p = portal;
  if (p.bus == nullptr || p.loss.keysLost()) return;
  // An answer from the portal comes after every message sent to it before.
  versionOf(kRemote);
}

std::string portalSessionsLost() {
  return portal.loss.why();
}

bool portalKeysLost() {
  return portal.loss.keysLost();
}

void portalStreamsEnded() {
  lose(kCastEnded, false);
}

int portalWakeFd() {
  return portal.loss.wakeFd();
}

void wakePortal() {
  portal.loss.wake();
}

void takePortalWakes() {
  portal.loss.takeWakes();
}
