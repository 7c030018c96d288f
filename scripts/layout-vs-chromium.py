#!/usr/bin/python3
"""Compares Tavra's boxes with headless Chromium's, page by page.

  scripts/layout-vs-chromium.py TAVRA_LAYOUT PAGE.html... [--width 800 --width 375]
                                [--tolerance 0.05] [--fresh] [--verbose]
                                [--against NAME=TAVRA_LAYOUT ...]

Every element with an id is looked up on both sides: Tavra's from `tavra-layout` (the
fixed-metric test host), Chromium's from getBoundingClientRect after load, asked through
chromedriver. A page counts as off when any of its boxes differs by more than the
tolerance in x, y, width or height. Pages meant for this hold boxes of fixed
sizes and no text (font-size:0), so that the two sides' fonts do not enter.

Prints a line a page that is off (how many boxes, and the sum of each one's largest
difference), then the totals. For judging a layout change from
outside: run it with the binaries before and after and compare the totals.
With --against, other builds are judged on the same boxes of Chromium (it lays each page out
once): a line for every page-width where TAVRA_LAYOUT is further from Chromium than one of
them, then, for each build, its summed distance, how many page-widths it has within the
tolerance, and on how many TAVRA_LAYOUT is closer or further.
Needs Debian's chromium, chromium-driver and python3-fonttools.
"""
import base64
import tempfile
import argparse
import json
import os
import re
import socket
import subprocess
import sys
import time
import urllib.request

RECTS = """const done=arguments[arguments.length-1];
document.fonts.ready.then(()=>{const r={};
for(const e of document.querySelectorAll('[id]')){const b=e.getBoundingClientRect();
r[e.id]=[b.left+scrollX,b.top+scrollY,b.width,b.height];}
done(r);});"""


def fixed_font_style():
    """A style element that gives every element the fixed-metric font."""
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "fixed.ttf")
        subprocess.run(["/usr/bin/python3", os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                     "fixed-metric-font.py"), path], check=True)
        data = base64.b64encode(open(path, "rb").read()).decode()
    return ("<style>@font-face{font-family:TavraFixed;src:url(data:font/ttf;base64," + data + ")}"
            "*{font-family:TavraFixed!important}</style>")


DOCTYPE = re.compile(r"^\s*<!doctype[^>]*>", re.I)


def with_style(page, style, folder):
    """A copy of page with style put first (after its doctype, which keeps its mode)."""
    text = open(page, encoding="utf-8").read()
    m = DOCTYPE.match(text)
    at = m.end() if m else 0
    out = os.path.join(folder, os.path.basename(page))
    with open(out, "w", encoding="utf-8") as f:
        f.write(text[:at] + style + text[at:])
    return out

FRAGMENT = re.compile(r"^\s*\(fragment\) x=(-?[\d.e+-]+) y=(-?[\d.e+-]+) w=(-?[\d.e+-]+) h=(-?[\d.e+-]+)")
BOX = re.compile(r"^\s*[\w-]+#([^\s]+) x=(-?[\d.e+-]+) y=(-?[\d.e+-]+) w=(-?[\d.e+-]+) h=(-?[\d.e+-]+)")


class Chromium:
    """Headless Chromium through chromedriver's W3C protocol: one browser for all pages, the
    viewport set exactly (a headless window is never narrower than 500 px)."""

    def __init__(self, port=None):
        if port is None:
            # a free port of its own: runs side by side do not share one driver
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                port = s.getsockname()[1]
        self.base = f"http://127.0.0.1:{port}"
        self.driver = subprocess.Popen(["chromedriver", f"--port={port}"], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        for _ in range(100):
            try:
                urllib.request.urlopen(self.base + "/status", timeout=1)
                break
            except OSError:
                time.sleep(0.1)
        caps = {"capabilities": {"alwaysMatch": {"goog:chromeOptions": {
            "binary": "/usr/bin/chromium",
            "args": ["--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars"]}}}}
        self.session = self.call("POST", "/session", caps)["sessionId"]

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=120) as res:
            return json.loads(res.read())["value"]

    def boxes(self, page, width, height):
        s = f"/session/{self.session}"
        self.call("POST", s + "/goog/cdp/execute", {"cmd": "Emulation.setDeviceMetricsOverride", "params": {
            "width": width, "height": height, "deviceScaleFactor": 1, "mobile": False}})
        self.call("POST", s + "/url", {"url": "file://" + os.path.abspath(page)})
        return {k: tuple(v) for k, v in self.call("POST", s + "/execute/async", {"script": RECTS, "args": []}).items()}

    def close(self):
        try:
            self.call("DELETE", f"/session/{self.session}")
        finally:
            self.driver.terminate()


def tavra_boxes(tool, page, width, height, fresh):
    args = [tool, page, "--width", str(width), "--height", str(height)] + (["--fresh"] if fresh else [])
    out = subprocess.run(args, capture_output=True, text=True, timeout=120, check=True).stdout
    boxes = {}
    # An inline element's own row says nothing: its box is the union of its fragments, as a
    # browser's bounding rectangle is.
    owner, depth, united = None, -1, False
    for line in out.splitlines():
        indent = len(line) - len(line.lstrip(" "))
        f = FRAGMENT.match(line)
        if f and owner and indent == depth + 2:
            x, y, w, h = (float(v) for v in f.groups())
            if united:
                bx, by, bw, bh = boxes[owner]
                x2, y2 = max(bx + bw, x + w), max(by + bh, y + h)
                x, y = min(bx, x), min(by, y)
                w, h = x2 - x, y2 - y
            boxes[owner] = (x, y, w, h)
            united = True
            continue
        m = BOX.match(line)
        if m and m.group(1) not in boxes:
            boxes[m.group(1)] = tuple(float(v) for v in m.groups()[1:])
            owner, depth, united = m.group(1), indent, False
        elif indent <= depth:
            owner = None
    return boxes


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tool")
    ap.add_argument("pages", nargs="+")
    ap.add_argument("--width", type=int, action="append")
    ap.add_argument("--height", type=int, default=600)
    ap.add_argument("--tolerance", type=float, default=0.05)
    ap.add_argument("--fresh", action="store_true")
    ap.add_argument("--verbose", action="store_true")
    ap.add_argument("--against", action="append", default=[])
    a = ap.parse_args()
    others = [tuple(o.split("=", 1)) for o in a.against]
    # per build: summed distance, page-widths within the tolerance, closer, further
    totals = {name: [0.0, 0, 0, 0] for name, _ in [("this", a.tool)] + others}
    widths = a.width or [800, 375]
    pages_off = boxes_off = boxes_all = 0
    style = fixed_font_style()
    folder = tempfile.mkdtemp(prefix="layout-vs-chromium.")
    chromium = Chromium()
    try:
        for page in a.pages:
            for width in widths:
                want = chromium.boxes(with_style(page, style, folder), width, a.height)
                got = tavra_boxes(a.tool, page, width, a.height, a.fresh)
                off, distance = [], 0.0
                for key, c in want.items():
                    if key not in got:
                        continue
                    boxes_all += 1
                    d = max(abs(x - y) for x, y in zip(c, got[key]))
                    if d > a.tolerance:
                        off.append((key, c, got[key]))
                        distance += d
                boxes_off += len(off)
                if others:
                    totals["this"][0] += distance
                    totals["this"][1] += not off
                    worse = []
                    for name, tool in others:
                        theirs = tavra_boxes(tool, page, width, a.height, a.fresh)
                        d2 = sum(d for d in (max(abs(x - y) for x, y in zip(c, theirs[k]))
                                             for k, c in want.items() if k in theirs) if d > a.tolerance)
                        t = totals[name]
                        t[0] += d2
                        t[1] += d2 == 0
                        t[2] += distance < d2 - a.tolerance
                        t[3] += distance > d2 + a.tolerance
                        if distance > d2 + a.tolerance:
                            worse.append(f"{name} {d2:.2f}")
                    if worse:
                        print(f"{page} @{width}: further ({distance:.2f}) than " + ", ".join(worse))
                if off:
                    pages_off += 1
                    print(f"{page} @{width}: {len(off)} boxes off by {distance:.2f} px in all")
                    if a.verbose:
                        for key, c, t in off:
                            print(f"  #{key} chromium {tuple(round(v, 2) for v in c)} tavra {t}")
    finally:
        chromium.close()
        subprocess.run(["rm", "-rf", folder])
    print(f"pages off: {pages_off} of {len(a.pages) * len(widths)}; boxes off: {boxes_off} of {boxes_all}")
    for name, (dist, exact, closer, further) in totals.items():
        if others:
            print(f"{name}: {dist:.0f} px in all, {exact} page-widths within {a.tolerance}"
                  + ("" if name == "this" else f"; this closer on {closer}, further on {further}"))


if __name__ == "__main__":
    sys.exit(main())
