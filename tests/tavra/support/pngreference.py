# Reference pictures of rendered pages.
#   pngreference.py compare RENDERED REFERENCE SOURCE
#     prints "same SHARE WORST" (the share of pixels where a channel differs by more than 16,
#     and the largest channel difference), or "size A B", "missing", "foreign" (the reference
#     was not stamped by our renderer) or "stale" (it was made from another page text).
#   pngreference.py stamp RENDERED REFERENCE SOURCE
#     writes RENDERED as REFERENCE with the stamp: who drew it and the page it was drawn from.
import hashlib
import sys

from PIL import Image, ImageChops, PngImagePlugin

RENDERER = "tavra-render"


def source_digest(path):
    with open(path, "rb") as f:
        return "sha256:" + hashlib.sha256(f.read()).hexdigest()


def compare(rendered, reference, source):
    try:
        b = Image.open(reference)
    except FileNotFoundError:
        print("missing")
        return
    text = getattr(b, "text", {}) or {}
    if text.get("Software") != RENDERER:
        print("foreign")
        return
    if text.get("Source") != source_digest(source):
        print("stale")
        return
    a = Image.open(rendered).convert("RGBA")
    b = b.convert("RGBA")
    if a.size != b.size:
        print("size", "%dx%d" % a.size, "%dx%d" % b.size)
        return
    bands = ImageChops.difference(a, b).split()
    worst = ImageChops.lighter(ImageChops.lighter(bands[0], bands[1]), ImageChops.lighter(bands[2], bands[3]))
    hist = worst.histogram()
    over = sum(hist[17:])
    print("same", over / float(a.size[0] * a.size[1]), max(i for i, n in enumerate(hist) if n))


def stamp(rendered, reference, source):
    info = PngImagePlugin.PngInfo()
    info.add_text("Software", RENDERER)
    info.add_text("Source", source_digest(source))
    Image.open(rendered).save(reference, pnginfo=info, optimize=True)
    print("stamped")


if __name__ == "__main__":
    {"compare": compare, "stamp": stamp}[sys.argv[1]](*sys.argv[2:5])
