#!/usr/bin/python3
"""Prints, as JSON, the pop-up menus that a program shows right now, read through the
accessibility bus as a screen reader reads them: [[{"role", "name", "x", "y", "width", "height"}]].
Usage: atspi_menus.py <application name>"""
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def showing(node):
    return node.get_state_set().contains(Atspi.StateType.SHOWING)


def menus_of(node, out):
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is None:
            continue
        if child.get_role() == Atspi.Role.MENU and showing(child):
            items = []
            for j in range(child.get_child_count()):
                item = child.get_child_at_index(j)
                if item is None:
                    continue
                box = item.get_extents(Atspi.CoordType.SCREEN)
                items.append({"role": item.get_role_name(), "name": item.get_name(),
                              "x": box.x, "y": box.y, "width": box.width, "height": box.height})
            out.append(items)
        elif child.get_role() in (Atspi.Role.WINDOW, Atspi.Role.MENU_BAR, Atspi.Role.PANEL, Atspi.Role.FILLER):
            menus_of(child, out)


def main():
    Atspi.set_timeout(2000, 5000)
    desktop = Atspi.get_desktop(0)
    menus = []
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_name() == sys.argv[1]:
            menus_of(app, menus)
    print(json.dumps(menus))


if __name__ == "__main__":
    main()
