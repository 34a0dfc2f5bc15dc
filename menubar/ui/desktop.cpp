#include "menubar/ui/desktop.h"

#include <gio/gio.h>

#include <filesystem>
#include <memory>

namespace qs::menubar::desktop {

namespace {

struct Pending {
  std::string folder;
  std::function<void(const std::string&)> fallback;
};

std::string folder_of(const std::string& file) {
  const std::string parent = std::filesystem::path(file).parent_path().string();
  return parent.empty() ? std::string(".") : parent;
}

std::string file_uri(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  gchar* uri = g_filename_to_uri((ec ? std::filesystem::path(path) : absolute).c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

void shown(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply) {
    g_variant_unref(reply);
    return;
  }
  g_error_free(error);
  if (pending->fallback) pending->fallback(pending->folder);
}

}  // namespace

void reveal_file(const std::string& file, std::function<void(const std::string& folder)> fallback,
                 const std::string& address) {
  auto pending = std::make_unique<Pending>(Pending{folder_of(file), std::move(fallback)});
  GError* error = nullptr;
  GDBusConnection* bus =
      address.empty() ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)
                      : g_dbus_connection_new_for_address_sync(
                            address.c_str(),
                            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                            nullptr, nullptr, &error);
  const std::string uri = file_uri(file);
  if (!bus || uri.empty()) {
    if (error) g_error_free(error);
    if (bus) g_object_unref(bus);
    if (pending->fallback) pending->fallback(pending->folder);
    return;
  }
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri.c_str());
  // A file manager the bus can start is started; a bus without one answers
  // at once with an error, and the folder opens instead.
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, shown, pending.release());
  g_object_unref(bus);
}

void open_folder(const std::string& folder) {
  const std::string uri = file_uri(folder);
  if (uri.empty()) return;
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) g_error_free(error);
}

}  // namespace qs::menubar::desktop
