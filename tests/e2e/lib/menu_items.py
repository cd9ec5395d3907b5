#!/usr/bin/python3
# Waits (up to argv[1] seconds) for an entry of a popup menu to take the focus
# and prints, as one JSON line, the entries of that menu in order ("-" for a
# separator), read over the accessibility bus. The program's own menus are
# popups, which the accessibility tree lists only through such events.
import json
import sys

import gi

gi.require_version('Atspi', '2.0')
from gi.repository import Atspi, GLib  # noqa: E402


def entries(menu):
    out = []
    for i in range(menu.get_child_count()):
        child = menu.get_child_at_index(i)
        if child is None:
            continue
        role = child.get_role()
        if role == Atspi.Role.SEPARATOR:
            out.append('-')
        elif role in (Atspi.Role.MENU_ITEM, Atspi.Role.MENU):
            out.append(child.get_name())
    return out


def on_event(event):
    source = event.source
    if source is None or source.get_role() != Atspi.Role.MENU_ITEM:
        return
    menu = source.get_parent()
    if menu is None:
        return
    print(json.dumps(entries(menu), ensure_ascii=False), flush=True)
    Atspi.event_quit()


def main():
    listener = Atspi.EventListener.new(on_event)
    for kind in ('object:state-changed:focused', 'focus:', 'object:state-changed:selected'):
        listener.register(kind)
    print('listening', flush=True)
    GLib.timeout_add(int(float(sys.argv[1]) * 1000), lambda: Atspi.event_quit() or False)
    Atspi.event_main()


main()
