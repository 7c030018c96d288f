#!/usr/bin/env python3
"""Writes random pages for judging layout against a browser (scripts/layout-vs-chromium.py).

  scripts/layout-pages.py OUT_DIR [--count 200] [--seed 1]

Each page nests flex rows and columns (every align-items and align-self, wrapping, gaps,
percentage widths, margins and paddings, min/max widths), floats, inline-blocks,
absolutely positioned boxes and small tables, down to empty boxes of fixed sizes. There is
no text (font-size:0), so the fonts of the two sides do not enter; every element has an id.
The same seed writes the same pages.
"""
import argparse
import os
import random

ALIGN = ["stretch", "flex-start", "center", "flex-end", "baseline"]


class Page:
    def __init__(self, rnd):
        self.rnd = rnd
        self.n = 0

    def id(self):
        self.n += 1
        return f"e{self.n}"

    def pick(self, *options):
        return self.rnd.choice(options)

    def edges(self):
        r = self.rnd
        parts = []
        if r.random() < 0.3:
            parts.append(f"padding:{self.pick('4px', '1%', '2% 6px', '10px')}")
        if r.random() < 0.3:
            parts.append(f"margin:{self.pick('3px', '1%', '0 2%', '5px 0')}")
        if r.random() < 0.4:
            parts.append("border:1px solid")
        return parts

    def leaf(self):
        r = self.rnd
        w = self.pick(f"{r.randint(2, 40) * 10}px", f"{r.randint(1, 9) * 10}%", None)
        style = [f"height:{r.randint(1, 6) * 5}px"] + ([f"width:{w}"] if w else []) + self.edges()
        if r.random() < 0.2:
            style.append(f"flex:{self.pick('1', '0 0 120px', '1 1 30%', '2 0 auto')}")
        if r.random() < 0.2:
            style.append(f"align-self:{self.pick(*ALIGN)}")
        if r.random() < 0.1:
            style.append("box-sizing:border-box")
        inner = "" if w else f'<i id="{self.id()}" style="width:{r.randint(2, 30) * 10}px"></i>'
        return f'<div id="{self.id()}" style="{";".join(style)}">{inner}</div>'

    def box(self, depth):
        r = self.rnd
        if depth <= 0 or r.random() < 0.25:
            return self.leaf()
        kind = r.choice(["row", "column", "float", "inline-block", "absolute", "table", "block"])
        style = self.edges()
        kids = lambda k: "".join(self.box(depth - 1) for _ in range(k))
        if kind in ("row", "column"):
            style += [f"display:{self.pick('flex', 'inline-flex') if r.random() < 0.2 else 'flex'}",
                      f"flex-direction:{kind}"]
            if r.random() < 0.6:
                style.append(f"align-items:{self.pick(*ALIGN)}")
            if kind == "row" and r.random() < 0.6:
                style.append("flex-wrap:wrap")
            if r.random() < 0.4:
                style.append(f"gap:{r.randint(1, 12)}px")
            if r.random() < 0.3:
                style.append(f"max-width:{self.pick('90%', '60%', '500px', '300px')}")
            if kind == "column" and r.random() < 0.3:
                style.append(f"width:{self.pick('420px', '60%', '250px')}")
            body = kids(r.randint(1, 5))
        elif kind == "float":
            style += [f"float:{self.pick('left', 'right')}"]
            if r.random() < 0.3:
                style.append(f"max-width:{self.pick('90%', '50%', '400px')}")
            body = kids(r.randint(1, 3))
        elif kind == "inline-block":
            style += ["display:inline-block", f"vertical-align:{self.pick('baseline', 'top', 'middle', 'bottom')}"]
            body = kids(r.randint(1, 3))
        elif kind == "absolute":
            inset = self.pick("left:0;top:0", "left:40px;top:0", "left:10px;right:5%;top:3px", "right:0;top:0")
            rel = self.id()
            body = f'<div id="{self.id()}" style="position:absolute;{inset};{";".join(self.edges())}">{kids(r.randint(1, 3))}</div>'
            return f'<div id="{rel}" style="position:relative;height:{r.randint(2, 8) * 10}px">{body}</div>'
        elif kind == "table":
            cells = "".join(
                f'<tr id="{self.id()}">' + "".join(f'<td id="{self.id()}">{self.box(depth - 2)}</td>'
                                                   for _ in range(r.randint(1, 3))) + "</tr>"
                for _ in range(r.randint(1, 2)))
            width = self.pick("", "width:100%;", "width:300px;")
            return f'<table id="{self.id()}" style="{width}border-spacing:2px">{cells}</table>'
        else:
            body = kids(r.randint(1, 3))
        return f'<div id="{self.id()}" style="{";".join(style)}">{body}</div>'


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--count", type=int, default=200)
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    rnd = random.Random(a.seed)
    for i in range(a.count):
        page = Page(rnd)
        body = "".join(page.box(4) for _ in range(rnd.randint(1, 3)))
        with open(os.path.join(a.out, f"p{i:04d}.html"), "w", encoding="utf-8") as f:
            f.write("<!DOCTYPE html><style>body{margin:8px;font-size:0}i{display:block;height:14px}"
                    "td{padding:1px}</style>" + body + "\n")


if __name__ == "__main__":
    main()
