#!/usr/bin/python3
"""Writes a font with the fixed metrics of `tavra-layout`'s test host, for a browser.

  scripts/fixed-metric-font.py OUT.ttf

The test host advances text 0.5 em a byte of UTF-8, with ascent 0.9 em and descent 0.3 em
(so a normal line is 1.2 em). Every glyph here advances 0.5 em for each byte its character
takes in UTF-8, and the font's ascent and descent are those of the host, so that a browser
given this font breaks and stacks lines where Tavra does. The glyphs are hollow squares,
to be seen in a screenshot. Needs Debian's python3-fonttools.
"""
import sys

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen

UPEM = 1000
ASCENT, DESCENT = 900, 300
# Characters covered: Latin, Greek, Cyrillic and the like (1 and 2 bytes), general
# punctuation, arrows and symbols, CJK's commonest block and the replacement character.
RANGES = [(0x20, 0x7E), (0xA0, 0x7FF), (0x2000, 0x2BFF), (0x3000, 0x30FF), (0x4E00, 0x4FFF), (0xFFFD, 0xFFFD)]


def utf8_bytes(cp):
    return 1 if cp < 0x80 else 2 if cp < 0x800 else 3 if cp < 0x10000 else 4


def box_glyph(advance):
    pen = TTGlyphPen(None)
    if advance:
        m = advance // 10
        pen.moveTo((m, 0))
        pen.lineTo((m, 700))
        pen.lineTo((advance - m, 700))
        pen.lineTo((advance - m, 0))
        pen.closePath()
        pen.moveTo((2 * m, m))
        pen.lineTo((advance - 2 * m, m))
        pen.lineTo((advance - 2 * m, 700 - m))
        pen.lineTo((2 * m, 700 - m))
        pen.closePath()
    return pen.glyph()


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    cps = [cp for lo, hi in RANGES for cp in range(lo, hi + 1)]
    names = [".notdef"] + [f"u{cp:04X}" for cp in cps]
    fb = FontBuilder(UPEM, isTTF=True)
    fb.setupGlyphOrder(names)
    fb.setupCharacterMap({cp: f"u{cp:04X}" for cp in cps})
    glyphs, metrics = {".notdef": box_glyph(500)}, {".notdef": (500, 50)}
    for cp in cps:
        adv = 500 * utf8_bytes(cp)
        # Spaces draw nothing.
        glyphs[f"u{cp:04X}"] = box_glyph(0 if cp in (0x20, 0xA0) else adv)
        metrics[f"u{cp:04X}"] = (adv, 0 if cp in (0x20, 0xA0) else adv // 10)
    fb.setupGlyf(glyphs)
    fb.setupHorizontalMetrics(metrics)
    fb.setupHorizontalHeader(ascent=ASCENT, descent=-DESCENT, lineGap=0)
    fb.setupOS2(version=4, sTypoAscender=ASCENT, sTypoDescender=-DESCENT, sTypoLineGap=0, usWinAscent=ASCENT,
                usWinDescent=DESCENT, fsSelection=0x80)  # USE_TYPO_METRICS
    fb.setupNameTable({"familyName": "TavraFixed", "styleName": "Regular"})
    fb.setupPost()
    fb.save(sys.argv[1])


if __name__ == "__main__":
    main()
