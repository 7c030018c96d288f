#!/usr/bin/env python3
"""Writes random pages for judging layout against a browser (scripts/layout-vs-chromium.py).

  scripts/layout-pages.py OUT_DIR [--count 200] [--seed 1] [--text]

Each page nests flex rows and columns (every align-items and align-self, wrapping, gaps,
percentage widths, margins and paddings, min/max widths), floats, inline-blocks,
absolutely positioned boxes and small tables, down to empty boxes of fixed sizes. There is
no text (font-size:0), so the fonts of the two sides do not enter; every element has an id.
The same seed writes the same pages.

With --text the pages hold words instead (10 px text, for a browser given the fixed-metric
font of scripts/fixed-metric-font.py, as layout-vs-chromium.py gives it): the random nests
with a paragraph in some leaves, and the pieces of an application's pages: dialogs, cards,
menus, tooltips, media objects, sidebars, forms, tables in floats and in column items.
"""
import argparse
import os
import random

ALIGN = ["stretch", "flex-start", "center", "flex-end", "baseline"]


class Page:
    def __init__(self, rnd, text=False):
        self.rnd = rnd
        self.n = 0
        self.text = text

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

    def words(self, lo=1, hi=30):
        r = self.rnd
        return " ".join("".join(r.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(r.randint(1, 11)))
                        for _ in range(r.randint(lo, hi)))

    def leaf(self):
        r = self.rnd
        if self.text and r.random() < 0.5:
            style = self.edges()
            if r.random() < 0.3:
                style.append(f"width:{self.pick('50%', '120px', '30%')}")
            if r.random() < 0.2:
                style.append(f"align-self:{self.pick(*ALIGN)}")
            return f'<div id="{self.id()}" style="{";".join(style)}">{self.words()}</div>'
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


def component(page):
    """One piece of an application's page, with words of random lengths."""
    p, r = page, page.rnd
    w = p.words
    i = p.id
    pad = lambda: p.pick("8px", "2%", "0 5%", "4px 1%", "12px")
    kind = r.choice(["dialog", "card", "menu", "tooltip", "media", "sidebar", "form", "table-float",
                     "table-column"])
    if kind == "dialog":
        align = p.pick("center", "flex-start", "flex-end", "stretch", "baseline")
        return (f'<div id="{i()}" style="display:flex;flex-direction:column;align-items:{align};padding:{pad()}">'
                f'<div id="{i()}" style="border:1px solid;padding:{pad()};max-width:{p.pick("80%", "400px", "none")}">'
                f'<h3 id="{i()}" style="margin:0 0 6px">{w(1, 5)}</h3><p id="{i()}" style="margin:0">{w(5, 60)}</p>'
                f'<div id="{i()}" style="display:flex;justify-content:flex-end;gap:6px">'
                f'<span id="{i()}" style="padding:2px 8px;border:1px solid">{w(1, 1)}</span>'
                f'<span id="{i()}" style="padding:2px 8px;border:1px solid">{w(1, 2)}</span></div></div></div>')
    if kind == "card":
        cards = "".join(f'<div id="{i()}" style="display:inline-block;vertical-align:top;padding:{pad()};'
                        f'margin:{p.pick("4px", "1%", "0 2%")};border:1px solid">'
                        f'<b id="{i()}">{w(1, 4)}</b><div id="{i()}" style="padding:{pad()}">{w(3, 40)}</div></div>'
                        for _ in range(r.randint(1, 4)))
        return f'<div id="{i()}">{cards}</div>'
    if kind == "menu":
        items = "".join(f'<li id="{i()}" style="padding:{pad()}">{w(1, 4)}</li>' for _ in range(r.randint(2, 6)))
        return (f'<div id="{i()}" style="float:{p.pick("left", "right")};border:1px solid">'
                f'<ul id="{i()}" style="margin:0;padding:0 {p.pick("10px", "5%")};list-style:none">{items}</ul></div>'
                f'<p id="{i()}">{w(10, 80)}</p>')
    if kind == "tooltip":
        inset = p.pick("top:100%;left:0", "top:4px;right:auto", "bottom:0;right:0", "left:10px;right:10px;top:0")
        return (f'<div id="{i()}" style="position:relative;padding:{pad()};border:1px solid;margin-bottom:80px">'
                f'{w(2, 10)}<div id="{i()}" style="position:absolute;{inset};padding:4px;border:1px solid">'
                f'{w(2, 40)}</div></div>')
    if kind == "media":
        return (f'<div id="{i()}" style="padding:{pad()}"><div id="{i()}" style="float:left;width:{p.pick("60px", "20%")};'
                f'height:40px;margin-right:{p.pick("8px", "2%")};border:1px solid"></div>'
                f'<div id="{i()}" style="overflow:hidden"><b id="{i()}">{w(1, 4)}</b><div id="{i()}">{w(5, 60)}</div>'
                f'</div></div>')
    if kind == "sidebar":
        return (f'<div id="{i()}" style="float:{p.pick("left", "right")};width:{p.pick("30%", "200px", "auto")};'
                f'padding:{pad()};border:1px solid"><div id="{i()}" style="margin:{p.pick("0 10%", "4px", "0")}">'
                f'{w(3, 40)}</div></div><div id="{i()}" style="{p.pick("overflow:hidden", "")}">{w(20, 120)}</div>')
    if kind == "form":
        rows = "".join(f'<div id="{i()}" style="margin:4px 0"><label id="{i()}" style="display:inline-block;'
                       f'width:{p.pick("30%", "120px", "auto")};padding-right:{p.pick("4px", "2%")}">{w(1, 3)}</label>'
                       f'<span id="{i()}" style="display:inline-block;border:1px solid;padding:2px;'
                       f'width:{p.pick("50%", "200px", "auto")}">{w(1, 6)}</span></div>' for _ in range(r.randint(2, 4)))
        return f'<form id="{i()}" style="padding:{pad()}">{rows}</form>'
    cells = lambda: "".join(f'<tr id="{i()}">' + "".join(
        f'<td id="{i()}" style="{p.pick("", "width:30%", "padding:4px")}">{w(1, 12)}</td>'
        for _ in range(r.randint(1, 3))) + "</tr>" for _ in range(r.randint(1, 3)))
    table = lambda: f'<table id="{i()}" style="{p.pick("", "width:100%", "width:250px")};border:1px solid">{cells()}</table>'
    if kind == "table-float":
        return f'<div id="{i()}" style="float:{p.pick("left", "right")};padding:{pad()}">{table()}</div><p id="{i()}">{w(5, 50)}</p>'
    align = p.pick("center", "flex-start", "flex-end", "stretch")
    return (f'<div id="{i()}" style="display:flex;flex-direction:column;align-items:{align}">'
            f'<div id="{i()}" style="padding:{pad()}">{table()}</div><div id="{i()}">{w(3, 30)}</div></div>')


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--count", type=int, default=200)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--text", action="store_true")
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    rnd = random.Random(a.seed)
    for i in range(a.count):
        page = Page(rnd, a.text)
        if a.text and i % 2 == 1:
            body = "".join(component(page) for _ in range(rnd.randint(1, 3)))
        else:
            body = "".join(page.box(4) for _ in range(rnd.randint(1, 3)))
        size = "font-size:10px" if a.text else "font-size:0"
        with open(os.path.join(a.out, f"p{i:04d}.html"), "w", encoding="utf-8") as f:
            f.write(f"<!DOCTYPE html><style>body{{margin:8px;{size}}}i{{display:block;height:14px}}"
                    "td{padding:1px}</style>" + body + "\n")


if __name__ == "__main__":
    main()
