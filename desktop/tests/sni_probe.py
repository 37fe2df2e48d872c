#!/usr/bin/python3
"""A small StatusNotifierWatcher and a client of the tray item, for the start-up check.

  sni_probe.py watcher LOG      owns org.kde.StatusNotifierWatcher; writes each registered item to LOG
  sni_probe.py tooltip SERVICE  prints the item's tooltip title
  sni_probe.py activate SERVICE sends a primary click
  sni_probe.py menu SERVICE LABEL  clicks the menu item with that label
"""
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"


class Watcher(dbus.service.Object):
    def __init__(self, bus, log):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.log = log
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        self.items.append(service)
        with open(self.log, "a", encoding="utf-8") as f:
            f.write(f"{service} {sender}\n")

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": True,
            "ProtocolVersion": dbus.Int32(0),
        }


def item(bus, service):
    return bus.get_object(service, "/StatusNotifierItem")


def find_menu_id(layout, label):
    _, props, children = layout
    if props.get("label") == label:
        return int(layout[0])
    for child in children:
        found = find_menu_id(child, label)
        if found is not None:
            return found
    return None


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    cmd = sys.argv[1]
    if cmd == "watcher":
        name = dbus.service.BusName(WATCHER, bus)
        Watcher(bus, sys.argv[2])
        with open(sys.argv[2] + ".ready", "w", encoding="utf-8") as f:
            f.write(str(name.get_name()))
        GLib.MainLoop().run()
    elif cmd == "tooltip":
        tip = item(bus, sys.argv[2]).Get(ITEM, "ToolTip", dbus_interface=dbus.PROPERTIES_IFACE)
        print(str(tip[2]))
    elif cmd == "activate":
        item(bus, sys.argv[2]).Activate(0, 0, dbus_interface=ITEM)
    elif cmd == "menu":
        path = item(bus, sys.argv[2]).Get(ITEM, "Menu", dbus_interface=dbus.PROPERTIES_IFACE)
        menu = bus.get_object(sys.argv[2], path)
        _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface="com.canonical.dbusmenu")
        menu_id = find_menu_id(layout, sys.argv[3])
        if menu_id is None:
            sys.exit(f"no menu item {sys.argv[3]}")
        try:
            menu.Event(menu_id, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                       dbus_interface="com.canonical.dbusmenu")
        except dbus.exceptions.DBusException as e:
            # A quit item may end the program before its answer arrives; the caller checks the outcome.
            print(f"menu event: {e.get_dbus_name()}", file=sys.stderr)
    else:
        sys.exit(f"unknown command {cmd}")


if __name__ == "__main__":
    main()
