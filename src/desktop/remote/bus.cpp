// The session bus (bus.h).

#include "desktop/remote/bus.h"

#include <unistd.h>

#include <cstdlib>

GDBusConnection* connectSessionBus(GMainContext* context, std::string& problem) {
  const char* named = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if ((named == nullptr || named[0] == '\0') &&
      (runtime == nullptr || access((std::string(runtime) + "/bus").c_str(), F_OK) != 0)) {
    problem = "no session bus";
    return nullptr;
  }
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) {
    problem = "no session bus";
    g_clear_error(&error);
    return nullptr;
  }
  g_main_context_push_thread_default(context);
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_main_context_pop_thread_default(context);
  g_free(address);
  if (bus == nullptr) {
    problem = std::string("the session bus cannot be reached: ") +
              (error != nullptr ? error->message : "");
    g_clear_error(&error);
    return nullptr;
  }
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

GVariant* callBus(GDBusConnection* bus, const char* name, const std::string& path,
                  const char* interface, const char* method, GVariant* arguments,
                  const char* replyType, int timeoutMs, std::string* problem) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, name, path.c_str(), interface, method, arguments,
                                  replyType != nullptr ? G_VARIANT_TYPE(replyType) : nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, &error);
  if (reply == nullptr) {
    if (problem != nullptr)
      *problem = std::string(method) + " failed: " + (error != nullptr ? error->message : "");
    g_clear_error(&error);
  }
  return reply;
}
