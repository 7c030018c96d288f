#!/usr/bin/python3
# Reads the program's native widgets through AT-SPI for the window tests.
#   atspi.py tree            one line per widget of pelmor-gui:
#                            depth-indented "role|name|flags|x,y,w,h|text", flags from
#                            s(ensitive) c(hecked) f(ocused) v(isible on screen)
#   atspi.py do ROLE NAME [ROLE NAME]...
#                            runs the first action (click, activate) of the first widget
#                            with that role and name, for each pair in turn over one
#                            connection (the widgets found first, then acted on one right
#                            after another); status 1 when one is missing or refuses
#   atspi.py read ROLE NAME  the description of the first widget with that role and name on
#                            the first line, then its text; status 1 when there is none
#   atspi.py values ROLE     one "x,y,w,h value" line for each widget of that role on
#                            screen that has a value (a scroll bar's position)
#   atspi.py set ROLE X Y VALUE
#                            sets the value of the widget of that role on screen at the
#                            screen point (X, Y), as an assistive tool does; status 1 when
#                            there is none or it refused the value
#   atspi.py describe ROLE NAME
#                            the description of the first widget with that role and name,
#                            as it is (its lines kept); status 1 when there is none
#   atspi.py activate ROLE NAME WINDOWROLE WINDOW KEY
#                            as a screen reader does, over one connection to the program:
#                            runs the first action of the first widget with that role and
#                            name, waits until a window of that role and name shows and is
#                            active, presses KEY (xdotool) and reads the window again;
#                            prints its "x,y,w,h"; status 1 when it never showed or the
#                            program stopped answering (a minute each)
#   atspi.py hover ROLE NAME X Y0 Y1 STEP [SECONDS]
#                            moves the pointer (xdotool) down from (X, Y0) to Y1 and prints
#                            each new description that widget takes, one a line; at each
#                            step it waits for a new one at most SECONDS (1.5)
import subprocess
import sys
import time

import gi

gi.require_version('Atspi', '2.0')
from gi.repository import Atspi, GLib  # noqa: E402

APP = 'pelmor-gui'
FLAGS = (('s', Atspi.StateType.SENSITIVE), ('c', Atspi.StateType.CHECKED),
         ('f', Atspi.StateType.FOCUSED), ('v', Atspi.StateType.SHOWING))
LIMIT = 5000  # widgets read at most: a runaway tree cannot hang the test


def children(acc):
    """The widget's children as one listing agrees with the next: a window that closes (a menu,
    a hint, a dialog) while its siblings are listed shifts them, and one of them would be
    missed. None when the widget itself has gone."""
    last = None
    for _ in range(20):
        try:
            count = min(acc.get_child_count(), LIMIT)
            listed = []
            for i in range(count):
                child = acc.get_child_at_index(i)
                if child is not None:
                    listed.append(child)
        except GLib.Error:
            if not gone(acc):
                continue  # a child went while listed: list again
            return None
        if last is not None and len(listed) == len(last) and all(a is b for a, b in zip(listed, last)):
            return listed
        last = listed
    return last


def gone(acc):
    """The widget no longer answers: it went away since it was listed."""
    try:
        acc.get_role()
        return False
    except GLib.Error:
        return True


def widgets():
    """(widget, depth, role, name) for each widget of the program, in tree order. A widget that
    goes away during the walk is left out with what lay under it: its window closed."""
    desktop = Atspi.get_desktop(0)
    stack = []
    for app in reversed(children(desktop) or []):
        try:
            if app.get_name() == APP:
                stack.append((app, 0))
        except GLib.Error:
            pass  # a program that ended meanwhile
    seen = 0
    while stack and seen < LIMIT:
        acc, depth = stack.pop()
        try:
            role, name = acc.get_role_name(), acc.get_name() or ''
        except GLib.Error:
            continue
        seen += 1
        yield acc, depth, role, name
        stack.extend((c, depth + 1) for c in reversed(children(acc) or []))


def active_window(role, name):
    """The program's window of that role and name when it shows and is active, else None."""
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app.get_name() != APP:
            continue
        for j in range(min(app.get_child_count(), LIMIT)):
            window = app.get_child_at_index(j)
            if window is None or window.get_role_name() != role or (window.get_name() or '') != name:
                continue
            states = window.get_state_set()
            if states.contains(Atspi.StateType.SHOWING) and states.contains(Atspi.StateType.ACTIVE):
                return window
    return None


def read_until(deadline, read):
    """What read() gives once it gives something; None when the deadline passes first. A
    program that does not answer makes each call fail after the library's own wait."""
    while time.monotonic() < deadline:
        try:
            value = read()
            if value is not None:
                return value
        except Exception:  # a call that went unanswered
            pass
        time.sleep(0.1)
    return None


def shown_values(role):
    """The showing widgets of that role that have a value, with their extents on screen."""
    for acc, _, acc_role, _ in widgets():
        if acc_role != role:
            continue
        try:
            if 'Value' not in acc.get_interfaces() or not acc.get_state_set().contains(Atspi.StateType.SHOWING):
                continue
            extents = Atspi.Component.get_extents(acc, Atspi.CoordType.SCREEN)
        except GLib.Error:
            continue  # gone since it was listed
        yield acc, extents


def find(role, name):
    """The first widget of that role and name, or None."""
    return next((acc for acc, _, r, n in widgets() if r == role and n == name), None)


def describe(acc, depth, role, name):
    states = acc.get_state_set()
    flags = ''.join(c for c, s in FLAGS if states.contains(s))
    interfaces = acc.get_interfaces()
    box = ''
    if 'Component' in interfaces:
        r = Atspi.Component.get_extents(acc, Atspi.CoordType.SCREEN)
        box = '%d,%d,%d,%d' % (r.x, r.y, r.width, r.height)
    text = ''
    if 'Text' in interfaces and role == 'text':
        count = min(Atspi.Text.get_character_count(acc), 4096)
        text = Atspi.Text.get_text(acc, 0, count).replace('\n', ' ')
    return '%s%s|%s|%s|%s|%s' % ('  ' * depth, role, name, flags, box, text)


def main(argv):
    if len(argv) >= 2 and argv[1] == 'tree':
        lines = []
        for acc, depth, role, name in widgets():
            try:
                lines.append(describe(acc, depth, role, name))
            except Exception as e:  # a widget going away while read
                lines.append('  ' * depth + 'gone|' + str(e).replace('\n', ' '))
        sys.stdout.write(''.join(line + '\n' for line in lines))
        return 0
    if len(argv) == 4 and argv[1] == 'read':
        acc = find(argv[2], argv[3])
        if acc is None:
            return 1
        text = ''
        if 'Text' in acc.get_interfaces():
            count = min(Atspi.Text.get_character_count(acc), 65536)
            text = Atspi.Text.get_text(acc, 0, count)
        sys.stdout.write((acc.get_description() or '').replace('\n', ' ') + '\n' + text)
        return 0
    if len(argv) == 3 and argv[1] == 'values':
        for acc, r in shown_values(argv[2]):
            print('%d,%d,%d,%d %d' % (r.x, r.y, r.width, r.height, round(Atspi.Value.get_current_value(acc))))
        return 0
    if len(argv) == 6 and argv[1] == 'set':
        x, y, value = int(argv[3]), int(argv[4]), float(argv[5])
        for acc, r in shown_values(argv[2]):
            if r.x <= x < r.x + r.width and r.y <= y < r.y + r.height:
                return 0 if Atspi.Value.set_current_value(acc, value) else 1
        return 1
    if len(argv) == 4 and argv[1] == 'describe':
        acc = find(argv[2], argv[3])
        if acc is None:
            return 1
        sys.stdout.write(acc.get_description() or '')
        return 0
    if len(argv) == 7 and argv[1] == 'activate':
        role, name, window_role, window_name, key = argv[2:7]
        target = find(role, name)
        if target is None or 'Action' not in target.get_interfaces() or not Atspi.Action.do_action(target, 0):
            print('no %s %s to activate' % (role, name), file=sys.stderr)
            return 1
        window = read_until(time.monotonic() + 60, lambda: active_window(window_role, window_name))
        if window is None:
            print('no active %s %s after the activation' % (window_role, window_name), file=sys.stderr)
            return 1
        subprocess.run(['xdotool', 'key', key], check=True)
        extents = read_until(time.monotonic() + 60,
                             lambda: active_window(window_role, window_name) and
                             Atspi.Component.get_extents(window, Atspi.CoordType.SCREEN))
        if not extents:
            print('the program stopped answering after %s' % key, file=sys.stderr)
            return 1
        print('%d,%d,%d,%d' % (extents.x, extents.y, extents.width, extents.height))
        return 0
    if len(argv) in (8, 9) and argv[1] == 'hover':
        target = find(argv[2], argv[3])
        if target is None:
            return 1
        x, y0, y1, step = (int(v) for v in argv[4:8])
        patience = float(argv[8]) if len(argv) == 9 else 1.5
        last = target.get_description() or ''
        for y in range(y0, y1, step):
            subprocess.run(['xdotool', 'mousemove', str(x), str(y)], check=True)
            deadline = time.monotonic() + patience
            while time.monotonic() < deadline:
                text = target.get_description() or ''
                if text and text != last:
                    print(text.replace('\n', ' '), flush=True)
                    last = text
                    break
                time.sleep(0.05)
        return 0
    if len(argv) >= 4 and len(argv) % 2 == 0 and argv[1] == 'do':
        pairs = list(zip(argv[2::2], argv[3::2]))
        found = {}
        for acc, _, role, name in widgets():
            key = (role, name)
            if key in pairs and key not in found:
                found[key] = acc
        for key in pairs:
            acc = found.get(key)
            if acc is None or 'Action' not in acc.get_interfaces():
                print('no %s %s to act on' % key, file=sys.stderr)
                return 1
            if not Atspi.Action.do_action(acc, 0):
                print('%s %s refused its action' % key, file=sys.stderr)
                return 1
        return 0
    print(__doc__ or 'usage: atspi.py tree | do ROLE NAME', file=sys.stderr)
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv))
