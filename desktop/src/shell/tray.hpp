// The tray icon as a StatusNotifierItem on the session bus, with its menu exported through dbusmenu.
// A left click (Activate) and the menu items reach the handlers on the main thread. Without a
// StatusNotifierWatcher on the bus the item still exists and registers as soon as a watcher appears.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "tray_blink.hpp"
#include "tray_menu.hpp"

typedef struct _DbusmenuServer DbusmenuServer;
typedef struct _DbusmenuMenuitem DbusmenuMenuitem;

namespace pellora::desktop {

class StatusNotifierTray {
public:
    struct Handlers {
        std::function<void()> activate;                       // primary click
        std::function<void(const std::string& id)> menu_item;  // one of the menu ids
    };

    // Exports the item and its menu; fails only without a session bus.
    static std::unique_ptr<StatusNotifierTray> create(RgbaImage icon, Handlers handlers, std::string* error);
    ~StatusNotifierTray();

    // Whether a watcher took the item.
    bool registered() const { return registered_; }
    // Changes the icon; main thread only.
    void set_icon(const RgbaImage& image);

private:
    StatusNotifierTray() = default;
    bool register_with_watcher();

    static void on_method(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* iface,
                          const gchar* method, GVariant* params, GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* on_property(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* iface,
                                 const gchar* property, GError** error, gpointer self);
    static void on_watcher_appeared(GDBusConnection*, const gchar* name, const gchar* owner, gpointer self);

    GDBusConnection* bus_ = nullptr;
    guint object_id_ = 0;
    guint watch_id_ = 0;
    std::string bus_name_;
    RgbaImage icon_;
    Handlers handlers_;
    bool registered_ = false;
    DbusmenuServer* menu_server_ = nullptr;
    DbusmenuMenuitem* menu_root_ = nullptr;
};

}  // namespace pellora::desktop
