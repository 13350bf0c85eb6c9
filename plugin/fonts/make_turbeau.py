#!/usr/bin/python3
"""Draws the wordmark's display face, Turbeau SemiBold, and writes it as OpenType with CFF outlines.

Run with Debian's interpreter (it has python3-fonttools):
    /usr/bin/python3 plugin/fonts/make_turbeau.py [output.ttf]
The output is byte-for-byte reproducible, so the committed font can be regenerated and compared.
"""

import os
import sys

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.t2CharStringPen import T2CharStringPen

UPM = 1000
ASCENT, DESCENT = 800, -200
X_HEIGHT = 520
STEM = 112  # a semibold stroke at this x-height
FIXED_TIME = 3786825600  # 2020-01-01 in the font's own epoch (1904), so rebuilds are identical
KAPPA = 0.5523  # cubic approximation of a quarter circle


def signed_area(points):
    return sum(x0 * y1 - x1 * y0 for (x0, y0), (x1, y1) in zip(points, points[1:] + points[:1])) / 2


def polygon(pen, points, outer=True):
    # CFF wants outer contours counter-clockwise and counters clockwise.
    if (signed_area(points) > 0) != outer:
        points = list(reversed(points))
    pen.moveTo(points[0])
    for p in points[1:]:
        pen.lineTo(p)
    pen.closePath()


def ellipse(pen, cx, cy, rx, ry, outer=True):
    kx, ky = rx * KAPPA, ry * KAPPA
    if outer:  # counter-clockwise: right, top, left, bottom
        pen.moveTo((cx + rx, cy))
        pen.curveTo((cx + rx, cy + ky), (cx + kx, cy + ry), (cx, cy + ry))
        pen.curveTo((cx - kx, cy + ry), (cx - rx, cy + ky), (cx - rx, cy))
        pen.curveTo((cx - rx, cy - ky), (cx - kx, cy - ry), (cx, cy - ry))
        pen.curveTo((cx + kx, cy - ry), (cx + rx, cy - ky), (cx + rx, cy))
    else:  # clockwise
        pen.moveTo((cx + rx, cy))
        pen.curveTo((cx + rx, cy - ky), (cx + kx, cy - ry), (cx, cy - ry))
        pen.curveTo((cx - kx, cy - ry), (cx - rx, cy - ky), (cx - rx, cy))
        pen.curveTo((cx - rx, cy + ky), (cx - kx, cy + ry), (cx, cy + ry))
        pen.curveTo((cx + kx, cy + ry), (cx + rx, cy + ky), (cx + rx, cy))
    pen.closePath()


def draw_notdef(pen):
    polygon(pen, [(50, 0), (450, 0), (450, 700), (50, 700)])
    polygon(pen, [(110, 60), (390, 60), (390, 640), (110, 640)], outer=False)


def draw_z(pen):
    # Two bars joined by a diagonal whose stroke matches the bars.
    polygon(pen, [(36, 0), (474, 0), (474, 104), (204, 104), (470, 418), (470, X_HEIGHT),
                  (46, X_HEIGHT), (46, 416), (310, 416), (36, 100)])


def draw_o(pen):
    cx, cy = 280, X_HEIGHT / 2
    rx, ry = 246, X_HEIGHT / 2 + 10
    ellipse(pen, cx, cy, rx, ry)
    ellipse(pen, cx, cy, rx - STEM - 6, ry - STEM + 10, outer=False)


def draw_v(pen):
    polygon(pen, [(14, X_HEIGHT), (140, X_HEIGHT), (258, 150), (376, X_HEIGHT), (502, X_HEIGHT),
                  (322, 0), (194, 0)])


GLYPHS = {
    # name: (advance, left side bearing, drawer, code point)
    ".notdef": (500, 50, draw_notdef, None),
    "space": (260, 0, None, 0x20),
    "z": (510, 36, draw_z, ord("z")),
    "o": (560, 34, draw_o, ord("o")),
    "v": (516, 14, draw_v, ord("v")),
}


def build(path):
    names = list(GLYPHS)
    fb = FontBuilder(UPM, isTTF=False)
    fb.font.recalcTimestamp = False
    fb.setupGlyphOrder(names)
    fb.setupCharacterMap({cp: n for n, (_, _, _, cp) in GLYPHS.items() if cp is not None})

    charstrings = {}
    for name, (advance, _, drawer, _) in GLYPHS.items():
        pen = T2CharStringPen(advance, None)
        if drawer:
            drawer(pen)
        charstrings[name] = pen.getCharString()

    fb.setupCFF("Turbeau-SemiBold",
                {"FullName": "Turbeau SemiBold", "FamilyName": "Turbeau", "Weight": "SemiBold"},
                charstrings, {})
    fb.setupHorizontalMetrics({n: (adv, lsb) for n, (adv, lsb, _, _) in GLYPHS.items()})
    fb.setupHorizontalHeader(ascent=ASCENT, descent=DESCENT)
    fb.setupNameTable({
        "copyright": "Copyright zov. Licensed under the GNU GPL, version 3 or later.",
        "familyName": "Turbeau",
        "styleName": "SemiBold",
        "uniqueFontIdentifier": "zov: Turbeau SemiBold",
        "fullName": "Turbeau SemiBold",
        "psName": "Turbeau-SemiBold",
        "version": "Version 1.000",
        "typographicFamily": "Turbeau",
        "typographicSubfamily": "SemiBold",
    })
    fb.setupOS2(usWeightClass=600, sTypoAscender=ASCENT, sTypoDescender=DESCENT, sTypoLineGap=0,
                usWinAscent=ASCENT, usWinDescent=-DESCENT, sxHeight=X_HEIGHT, sCapHeight=700,
                achVendID="ZOV ", fsSelection=0)
    fb.setupPost()
    fb.setupHead(created=FIXED_TIME, modified=FIXED_TIME)
    fb.font["head"].created = FIXED_TIME
    fb.font["head"].modified = FIXED_TIME
    fb.save(path)


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    build(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "TurbeauSemibold.ttf"))
