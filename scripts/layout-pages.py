#!/usr/bin/env python3
"""Writes random pages for judging layout against a browser (scripts/layout-vs-chromium.py).

  scripts/layout-pages.py OUT_DIR [--count 200] [--seed 1] [--text | --out-of-flow | --widgets | --overflow]

Each page nests flex rows and columns (every align-items and align-self, wrapping, gaps,
percentage widths, margins and paddings, min/max widths), floats, inline-blocks,
absolutely positioned boxes and small tables, down to empty boxes of fixed sizes. There is
no text (font-size:0), so the fonts of the two sides do not enter; every element has an id.
The same seed writes the same pages.

With --out-of-flow each page puts absolutely and fixed positioned boxes among a paragraph's
words: block- and inline-level, first, in the middle and last, after a <br>, at a wrap,
after an inline-block or a float, inside 0 to 3 inline elements, under every text-align
and with or without text-indent (10 px text, as --text). With --widgets the pages are
menus, toolbars, dropdowns, badges, tooltips and toasts among text, and tables with spans
and percentage columns in every kind of box. With --overflow they are out-of-flow boxes after
lines that run past their end (nowrap, pre, pre-wrap, long words and addresses) and among the
text of the cells of automatic and fixed tables (spans, every vertical-align, <br>).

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


def out_of_flow_page(page):
    """A paragraph with one or two out-of-flow boxes among its words."""
    p, r = page, page.rnd
    i = p.id

    def oof():
        block = r.random() < 0.4
        pos = p.pick("absolute", "absolute", "fixed")
        extra = p.pick("", "", "padding:2px;border:1px solid", "width:40px", "display:inline-block")
        tag = "div" if block else "span"
        return f'<{tag} id="{i()}" style="position:{pos};{extra}">{p.words(1, 3)}</{tag}>'

    def before_it():
        what = p.pick("text", "br", "wrap", "inline-block", "float", "none")
        if what == "text":
            return p.words(1, 8) + p.pick(" ", "")
        if what == "br":
            return p.words(1, 5) + "<br>" * r.randint(1, 2)
        if what == "wrap":
            # exactly a line of 200 px: 40 letters of 5 px, so the space after it hangs
            return "aaaa bbbb cccc dddd eeee ffff gggg hhhh " + p.pick("", "iiii ")
        if what == "inline-block":
            return (p.words(0, 3) + f' <span id="{i()}" style="display:inline-block;width:{r.randint(10, 60)}px;'
                    f'height:{r.randint(5, 20)}px;border:1px solid"></span>' + p.pick(" ", ""))
        if what == "float":
            return (f'<span id="{i()}" style="float:{p.pick("left", "right")};width:30px;height:20px;'
                    f'border:1px solid"></span>' + p.words(0, 3) + p.pick(" ", ""))
        return ""

    # inline elements around the boxes: an <a> in an <a> would be closed by the parser
    tags = r.sample([("span", ""), ("a", ' href="#"'), ("em", ""), ("span", ' style="padding-left:6px"')],
                    r.randint(0, 3))
    nest = "".join(f"<{t}{attrs}>" for t, attrs in tags)
    closing = "".join(f"</{t}>" for t, _ in reversed(tags))
    middle = before_it() + nest + oof() + (oof() if r.random() < 0.2 else "") + p.pick(
        " ", "", " " + p.words(1, 3)) + closing
    style = (f"width:200px;text-align:{p.pick('left', 'center', 'right', 'justify')};"
             f"{p.pick('', '', 'text-indent:20px;')}{p.pick('', 'position:relative;')}")
    return f'<div id="{i()}" style="{style}">{middle}{p.pick("", " " + p.words(1, 12))}</div>'


def widget_page(page):
    """Menus, toolbars, dropdowns, badges, tooltips and toasts among text; tables with spans and
    percentage columns in every kind of box."""
    p, r = page, page.rnd
    i, w = p.id, p.words
    kind = r.choice(["menu", "toolbar", "dropdown", "badge", "tooltip", "toast", "table"])
    if kind == "menu":
        items = "".join(f'<a id="{i()}" href="#" style="padding:2px {p.pick("6px", "2%")}">{w(1, 2)}</a>'
                        + p.pick(" ", "") for _ in range(r.randint(2, 5)))
        return (f'<div id="{i()}" style="text-align:{p.pick("left", "center", "right")};border:1px solid">'
                f'{items}<span id="{i()}" style="position:absolute;{p.pick("", "top:100%", "right:0")}">'
                f'{w(1, 3)}</span> {w(0, 6)}</div>')
    if kind == "toolbar":
        return (f'<div id="{i()}" style="display:{p.pick("block", "flex")};padding:4px;border:1px solid">'
                f'<button id="{i()}">{w(1, 1)}</button> <span id="{i()}" style="display:inline-block;'
                f'position:{p.pick("absolute", "relative", "static")};padding:2px">{w(1, 2)}</span> '
                f'<input id="{i()}" size="{r.randint(4, 12)}"> {w(1, 5)}</div>')
    if kind == "dropdown":
        return (f'<p id="{i()}">{w(1, 10)} <span id="{i()}" style="position:relative;display:'
                f'{p.pick("inline", "inline-block")};padding:0 {p.pick("4px", "1%")}">{w(1, 2)}'
                f'<span id="{i()}" style="position:absolute;{p.pick("top:100%;left:0", "left:0", "right:0", "")};'
                f'border:1px solid;padding:{p.pick("4px", "2%")}">{w(2, 12)}</span></span> {w(1, 20)}</p>')
    if kind == "badge":
        return (f'<p id="{i()}" style="text-align:{p.pick("left", "center", "right")}">{w(1, 12)}'
                f'<sup id="{i()}" style="position:absolute;{p.pick("", "margin-left:-4px", "top:auto")}">'
                f'{r.randint(1, 99)}</sup>{p.pick(" ", "")}{w(0, 12)}</p>')
    if kind == "tooltip":
        return (f'<p id="{i()}">{w(1, 15)} <abbr id="{i()}" style="position:relative">{w(1, 1)}'
                f'<span id="{i()}" style="position:absolute;{p.pick("bottom:100%", "top:100%", "left:100%", "")};'
                f'white-space:nowrap;border:1px solid">{w(1, 4)}</span></abbr> {w(1, 15)}</p>')
    if kind == "toast":
        return (f'<div id="{i()}">{w(5, 30)}<div id="{i()}" style="position:{p.pick("fixed", "absolute")};'
                f'{p.pick("bottom:10px;right:10px", "top:0", "left:20%", "")};padding:{p.pick("8px", "2%")};'
                f'border:1px solid">{w(2, 10)}</div> {w(0, 20)}</div>')
    cells = "".join(f'<tr id="{i()}"><td id="{i()}" colspan="2" style="width:{p.pick("40%", "auto", "60%")}">'
                    f'{w(1, 8)}</td><td id="{i()}" style="width:{p.pick("20%", "auto", "30%")}">{w(1, 4)}</td></tr>'
                    f'<tr id="{i()}"><td id="{i()}">{w(1, 3)}</td><td id="{i()}">{w(1, 3)}</td>'
                    f'<td id="{i()}">{w(1, 3)}</td></tr>' for _ in range(r.randint(1, 2)))
    table = f'<table id="{i()}" style="{p.pick("", "width:100%", "width:70%")}">{cells}</table>'
    holder = p.pick("float:left", "display:inline-block", "position:absolute", "display:flex",
                    "display:table-cell", "")
    return f'<div id="{i()}" style="{holder};padding:{p.pick("0", "2%", "4px")}">{table}</div> {w(1, 20)}'


def overflow_page(page):
    """Out-of-flow boxes after lines that run past their end (nowrap, pre, pre-wrap, long words
    and addresses, with and without content after them) and among the text of table cells."""
    p, r = page, page.rnd
    i, w = p.id, p.words

    def oof():
        pos = p.pick("absolute", "absolute", "fixed")
        extra = p.pick("", "", "padding:2px;border:1px solid", "width:30px")
        tag = "div" if r.random() < 0.25 else "span"
        return f'<{tag} id="{i()}" style="position:{pos};{extra}">{w(1, 2)}</{tag}>'

    def around(inner):
        # inside 0 to 2 inline elements
        tags = r.sample([("span", ""), ("a", ' href="#"'), ("em", "")], r.randint(0, 2))
        return "".join(f"<{t}{a}>" for t, a in tags) + inner + "".join(f"</{t}>" for t, _ in reversed(tags))

    def long_word():
        return p.pick("averyverylongwordthatoverflows", "https://example.org/a/very/long/address",
                      "x" * r.randint(20, 50))

    def after():
        return p.pick("", "", " " + w(1, 6), w(1, 1), "<br>" + w(1, 3), " ")

    if r.random() < 0.5:
        kind = p.pick("nowrap", "pre", "pre-wrap", "word", "word")
        width = r.choice([60, 100, 150])
        align = p.pick("left", "left", "center", "right")
        if kind == "word":
            body = w(0, 3) + p.pick(" ", "") + around(long_word() + oof()) + after()
            style = ""
        else:
            body = w(2, 8) + around(p.pick(" ", "") + oof()) + after()
            if kind == "pre":
                body += "\n" + w(1, 3)
            style = f"white-space:{kind};"
        return (f'<div id="{i()}" style="{style}width:{width}px;text-align:{align}">{body}</div>'
                + p.pick("", " " + w(1, 8)))
    fixed = r.random() < 0.5
    cols = r.randint(1, 3)
    rows = []
    for _ in range(r.randint(1, 2)):
        cells, used = [], 0
        while used < cols:
            span = r.randint(1, cols - used) if r.random() < 0.3 else 1
            used += span
            va = p.pick("", "", "top", "middle", "bottom", "baseline")
            style = f"vertical-align:{va};" if va else ""
            if r.random() < 0.3:
                style += f"height:{r.randint(20, 60)}px;"
            content = p.pick(w(1, 4), w(1, 3) + "<br>" + w(1, 2), long_word(), "")
            content = around(content + p.pick("", " ") + oof()) + p.pick("", "", " " + w(1, 3), "<br>" + w(1, 2))
            colspan = f' colspan="{span}"' if span > 1 else ""
            cells.append(f'<td id="{i()}"{colspan} style="{style}">{content}</td>')
        rows.append("<tr>" + "".join(cells) + "</tr>")
    tstyle = p.pick("table-layout:fixed;width:300px", "table-layout:fixed;width:60%") if fixed else p.pick(
        "", "", "width:100%", "width:200px")
    return f'<table id="{i()}" style="{tstyle}">{"".join(rows)}</table>' + p.pick("", " " + w(1, 8))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--count", type=int, default=200)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--text", action="store_true")
    ap.add_argument("--out-of-flow", action="store_true")
    ap.add_argument("--widgets", action="store_true")
    ap.add_argument("--overflow", action="store_true")
    a = ap.parse_args()
    a.text = a.text or a.out_of_flow or a.widgets or a.overflow
    os.makedirs(a.out, exist_ok=True)
    rnd = random.Random(a.seed)
    for i in range(a.count):
        page = Page(rnd, a.text)
        if a.out_of_flow:
            body = "".join(out_of_flow_page(page) for _ in range(rnd.randint(1, 2)))
        elif a.widgets:
            body = "".join(widget_page(page) for _ in range(rnd.randint(1, 3)))
        elif a.overflow:
            body = "".join(overflow_page(page) for _ in range(rnd.randint(1, 3)))
        elif a.text and i % 2 == 1:
            body = "".join(component(page) for _ in range(rnd.randint(1, 3)))
        else:
            body = "".join(page.box(4) for _ in range(rnd.randint(1, 3)))
        size = "font-size:10px" if a.text else "font-size:0"
        with open(os.path.join(a.out, f"p{i:04d}.html"), "w", encoding="utf-8") as f:
            f.write(f"<!DOCTYPE html><style>body{{margin:8px;{size}}}i{{display:block;height:14px}}"
                    "td{padding:1px}</style>" + body + "\n")


if __name__ == "__main__":
    main()
