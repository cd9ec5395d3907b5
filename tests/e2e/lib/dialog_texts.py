#!/usr/bin/python3
# Prints, as one JSON line, the texts of the labels and buttons of the window
# titled argv[1], read over the accessibility bus: what the toolkit draws in
# that dialog itself. Waits up to argv[2] seconds for the window; prints null
# when it does not show up.
import json
import sys
import time

import gi

gi.require_version('Atspi', '2.0')
from gi.repository import Atspi  # noqa: E402

ROLES = (Atspi.Role.LABEL, Atspi.Role.PUSH_BUTTON)


def texts(node, out, depth=0):
    if node is None or depth > 40:
        return
    try:
        role = node.get_role()
        name = node.get_name()
    except Exception:  # the dialog went away while being read
        return
    if role in ROLES and name:
        out.append(name)
    for i in range(node.get_child_count()):
        texts(node.get_child_at_index(i), out, depth + 1)


def find(title):
    desktop = Atspi.get_desktop(0)
    for a in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(a)
        if app is None:
            continue
        for w in range(app.get_child_count()):
            win = app.get_child_at_index(w)
            if win is not None and win.get_name() == title:
                return win
    return None


def main():
    title, wait = sys.argv[1], float(sys.argv[2])
    end = time.monotonic() + wait
    while True:
        win = find(title)
        if win is not None:
            out = []
            texts(win, out)
            print(json.dumps(out, ensure_ascii=False), flush=True)
            return
        if time.monotonic() > end:
            print('null', flush=True)
            return
        time.sleep(0.2)


main()
