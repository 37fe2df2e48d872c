/*
 * Puts the program's icon and menu on the desktop panel over the D-Bus session bus. Creation
 * exports the item object, builds the menu on its own path, claims a bus name and then announces
 * that name to the watcher; a watch on the watcher's name makes up for an announcement that
 * failed. After that the panel host drives the code: it reads properties, which are answered from
 * the stored icon and fixed values, and its clicks run the stored handlers. The bus and menu
 * callbacks hold raw pointers into the tray object, so it has to outlive them.
 */
#include "tray.hpp"

#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

namespace pellora::desktop {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// GDBus checks incoming calls and property reads against this description. Each property listed
// here needs a branch in on_property that returns exactly the declared type, and the interface
// name must equal kItemInterface, under which NewIcon is sent.
constexpr const char* kItemXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

// Builds the list of icon sizes with a single entry. The pixel bytes are copied into the variant,
// so the local buffer may go. The result is a floating reference that the receiver takes over.
GVariant* pixmaps(const RgbaImage& image) {
    const auto argb = argb_network_order(image);
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", static_cast<gint32>(image.width), static_cast<gint32>(image.height), bytes);
    return g_variant_builder_end(&list);
}

// Runs when the user picks a menu entry; the id attached to the entry in create tells the shared
// handler which one it was.
void on_menu_activated(DbusmenuMenuitem* item, guint, gpointer handlers) {
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "pellora-id"));
    auto* h = static_cast<StatusNotifierTray::Handlers*>(handlers);
    if (id != nullptr && h->menu_item) h->menu_item(id);
}

}  // namespace

std::unique_ptr<StatusNotifierTray> StatusNotifierTray::create(RgbaImage icon, Handlers handlers, std::string* error) {
    GError* gerror = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &gerror);
    if (bus == nullptr) {
        if (error) *error = gerror ? gerror->message : "no session bus";
        if (gerror) g_error_free(gerror);
        return nullptr;
    }
    std::unique_ptr<StatusNotifierTray> tray(new StatusNotifierTray());
    // From here the tray owns the connection reference, so an early return releases it through the
    // destructor.
    tray->bus_ = bus;
    tray->icon_ = std::move(icon);
    tray->handlers_ = std::move(handlers);

    // Parsed once per process and kept for good. The empty third slot of the table below is the
    // property setter, not needed because the XML declares read access only.
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&StatusNotifierTray::on_method, &StatusNotifierTray::on_property,
                                                nullptr, {}};
    tray->object_id_ = g_dbus_connection_register_object(bus, kItemPath, node->interfaces[0], &vtable, tray.get(),
                                                         nullptr, &gerror);
    // Zero is never a valid registration id. Returning here destroys the half-built tray, and the
    // destructor skips whatever is still zero or null.
    if (tray->object_id_ == 0) {
        if (error) *error = gerror ? gerror->message : "cannot export the tray item";
        if (gerror) g_error_free(gerror);
        return nullptr;
    }

    tray->menu_server_ = dbusmenu_server_new(kMenuPath);
    tray->menu_root_ = dbusmenu_menuitem_new();
    for (const auto& entry : tray_menu()) {
        DbusmenuMenuitem* item = dbusmenu_menuitem_new();
        // An entry without an id becomes a separator: it gets no label, no stored id and no
        // activation signal.
        if (entry.id.empty()) {
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
        } else {
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.label.c_str());
            // The item gets its own copy of the id, freed along with it, so it doesn't depend on
            // the list being looped over.
            g_object_set_data_full(G_OBJECT(item), "pellora-id", g_strdup(entry.id.c_str()), g_free);
            g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_menu_activated),
                             &tray->handlers_);
        }
        dbusmenu_menuitem_child_append(tray->menu_root_, item);
        // The parent holds its own reference after the append, so the one from creation is
        // dropped.
        g_object_unref(item);
    }
    dbusmenu_server_set_root(tray->menu_server_, tray->menu_root_);

    // The item's well-known name, as the protocol names items.
    tray->bus_name_ = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
    // The process id keeps names of running programs apart: process 4321 asks for
    // org.kde.StatusNotifierItem-4321-1. The reply is only released, and creation goes on even
    // when the call fails. The call can block for up to five seconds.
    GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", tray->bus_name_.c_str(), 4u), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (owned != nullptr) g_variant_unref(owned);

    tray->registered_ = tray->register_with_watcher();
    if (!tray->registered_)
        std::fprintf(stderr, "[tray] no StatusNotifierWatcher on the session bus; the tray icon appears once one starts\n");
    // The watch also reports a watcher that is already running; the registered_ check in the
    // callback keeps that from registering the item twice.
    tray->watch_id_ = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                     &StatusNotifierTray::on_watcher_appeared, nullptr, tray.get(),
                                                     nullptr);
    return tray;
}

StatusNotifierTray::~StatusNotifierTray() {
    // The watch and the exported object go first, as both carry a pointer to this tray. The
    // connection goes last because unregistering still needs it.
    if (watch_id_ != 0) g_bus_unwatch_name(watch_id_);
    if (object_id_ != 0) g_dbus_connection_unregister_object(bus_, object_id_);
    if (menu_root_ != nullptr) g_object_unref(menu_root_);
    if (menu_server_ != nullptr) g_object_unref(menu_server_);
    if (bus_ != nullptr) g_object_unref(bus_);
}

bool StatusNotifierTray::register_with_watcher() {
    GError* error = nullptr;
    // Without auto-start the bus doesn't launch a watcher for this call, so an absent one gives an
    // error and false. Otherwise the calling thread waits up to five seconds for the reply.
    GVariant* r = g_dbus_connection_call_sync(bus_, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                                              "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name_.c_str()),
                                              nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
    if (r == nullptr) {
        if (error) g_error_free(error);
        return false;
    }
    g_variant_unref(r);
    return true;
}

void StatusNotifierTray::on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
    auto* tray = static_cast<StatusNotifierTray*>(self);
    if (!tray->registered_) tray->registered_ = tray->register_with_watcher();
}

void StatusNotifierTray::set_icon(const RgbaImage& image) {
    // Stored before the signal because NewIcon carries no pixels: the host answers it by reading
    // IconPixmap again, which on_property builds from icon_. If sending fails, later reads still
    // get the new image.
    icon_ = image;
    GError* error = nullptr;
    if (!g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, "NewIcon", nullptr, &error)) {
        std::fprintf(stderr, "[tray] set_icon failed: %s\n", error ? error->message : "signal not sent");
        if (error) g_error_free(error);
    }
}

void StatusNotifierTray::on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                   GVariant*, GDBusMethodInvocation* invocation, gpointer self) {
    auto* tray = static_cast<StatusNotifierTray*>(self);
    // Every method is answered with an empty reply before the handler runs, so the host doesn't
    // wait for it. This call also gives up the invocation, which must not be used afterwards.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // Only the primary click acts; the menu is exported separately and opened by the host.
    if (g_strcmp0(method, "Activate") == 0 && tray->handlers_.activate) tray->handlers_.activate();
}

GVariant* StatusNotifierTray::on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                          const gchar* property, GError** error, gpointer self) {
    auto* tray = static_cast<StatusNotifierTray*>(self);
    const std::string p = property;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string("main");
    if (p == "Title") return g_variant_new_string("Pellora");
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconName" || p == "AttentionIconName") return g_variant_new_string("");
    if (p == "IconPixmap") return pixmaps(tray->icon_);
    if (p == "ToolTip") {
        // The empty picture list needs its element type spelled out, since a variant array can't
        // infer it from zero children.
        return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                             kTrayTooltip, "");
    }
    // True would tell hosts that the item only offers a menu, and a primary click might then open
    // it instead of calling Activate.
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    // GDBus expects an error to be set whenever a getter returns null.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
}

}  // namespace pellora::desktop
