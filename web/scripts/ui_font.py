#!/usr/bin/python3
"""Writes src/ui-font/ui-font.woff2 and src/ui-font/ui-font.css: one small face with the
glyphs of every character outside Latin-1 that the page's own sources (src/**/*.ts,
index.html) hold, cut from the Noto Sans SC variable slices of @fontsource-variable.

Why: the engine keeps a face, and per weight an instance of it, for every slice a page
draws a character of, whatever few glyphs it takes from it. The menu's few labels alone
drew from eight slices; the settings window from dozens. With this face last in
'Quillmoth Sans', the interface's own texts come from one face, while every other
character (messages, names, titles) still comes from the slices, so nothing falls back to
another typeface.

The glyphs, their variations and their metrics are copied unchanged, so a character looks
the same from this face as from its slice. Left out: the layout tables (the slices' kerning
and alternates apply to Latin and vertical text, which this face does not serve) and the
metrics variations table (advances then vary through the glyph variations' own metrics
points, which the slices carry as well).

Run it (Debian: python3-fonttools, python3-brotli) after `npm ci`, whenever a fixed text
gains a character; commit its output. tests/uiFont.test.mjs fails when a character is missing.
"""
import copy
import pathlib
import re
import sys

from fontTools import subset
from fontTools.ttLib import TTFont

WEB = pathlib.Path(__file__).resolve().parent.parent
SLICES = WEB / "node_modules/@fontsource-variable/noto-sans-sc"
OUT = WEB / "src/ui-font"


def interface_characters():
    chars = set()
    sources = sorted((WEB / "src").rglob("*.ts")) + [WEB / "index.html"]
    for path in sources:
        chars.update(ch for ch in path.read_text(encoding="utf-8") if ord(ch) > 0xFF)
    # Marks that only change the presentation of the character before them (U+FE0F) have no glyph.
    return sorted(cp for cp in map(ord, chars) if not 0xFE00 <= cp <= 0xFE0F)


def slice_ranges():
    """(file name, [(first, last)]) per slice, in the order of the package's style sheet."""
    css = (SLICES / "index.css").read_text(encoding="utf-8")
    out = []
    for face in re.findall(r"@font-face\s*{[^}]*}", css):
        ranges = re.search(r"unicode-range:\s*([^;]+);", face)
        src = re.search(r"url\(\./files/([^)]+\.woff2)\)", face)
        if not ranges or not src:
            continue
        spans = []
        for part in ranges.group(1).split(","):
            first, _, last = part.strip()[2:].partition("-")
            spans.append((int(first, 16), int(last or first, 16)))
        out.append((src.group(1), spans))
    return out


def cut(path, codepoints):
    font = TTFont(path, recalcTimestamp=False)
    options = subset.Options()
    options.layout_features = []
    options.drop_tables += ["GSUB", "GPOS", "GDEF", "HVAR", "VVAR"]
    options.name_IDs = ["*"]
    options.name_languages = ["*"]
    options.notdef_outline = True
    options.glyph_names = True
    options.hinting = False
    sub = subset.Subsetter(options)
    sub.populate(unicodes=codepoints)
    sub.subset(font)
    return font


def rename_components(glyph, names):
    if glyph.isComposite():
        for component in glyph.components:
            component.glyphName = names[component.glyphName]


def build(codepoints):
    slices = slice_ranges()
    # The engine takes the last face of a family whose range holds a character: the same here.
    chosen = {}
    for cp in codepoints:
        for name, spans in reversed(slices):
            if any(a <= cp <= b for a, b in spans):
                chosen.setdefault(name, []).append(cp)
                break

    base = None
    order = [".notdef"]
    glyphs, metrics, vmetrics, variations, cmap = {}, {}, {}, {}, {}
    for index, name in enumerate(sorted(chosen)):
        font = cut(SLICES / "files" / name, chosen[name])
        names = {g: (g if g == ".notdef" else f"s{index}.{g}") for g in font.getGlyphOrder()}
        glyf, hmtx, gvar = font["glyf"], font["hmtx"], font["gvar"]
        vmtx = font["vmtx"] if "vmtx" in font else None
        for g in font.getGlyphOrder():
            new = names[g]
            if g == ".notdef" and base is not None:
                continue
            glyph = copy.deepcopy(glyf[g])
            rename_components(glyph, names)
            glyphs[new] = glyph
            metrics[new] = hmtx[g]
            if vmtx is not None:
                vmetrics[new] = vmtx[g]
            variations[new] = gvar.variations.get(g, [])
            if new != ".notdef":
                order.append(new)
        for cp, g in font.getBestCmap().items():
            if cp in chosen[name]:
                cmap[cp] = names[g]
        if base is None:
            base = font

    base.setGlyphOrder(order)
    base["glyf"].glyphs = glyphs
    base["glyf"].glyphOrder = order
    base["hmtx"].metrics = metrics
    if "vmtx" in base:
        base["vmtx"].metrics = vmetrics
    base["gvar"].variations = variations
    base["post"].formatType = 3.0
    base["cmap"].tables = [t for t in base["cmap"].tables if t.format in (4, 12)]
    for table in base["cmap"].tables:
        table.cmap = dict(cmap)
    base.flavor = "woff2"
    # A slice's range can name a character its file has no glyph for.
    missing = [cp for cp in codepoints if cp not in cmap]
    return base, sorted(cmap), missing


def ranges_text(codepoints):
    parts, i = [], 0
    while i < len(codepoints):
        j = i
        while j + 1 < len(codepoints) and codepoints[j + 1] == codepoints[j] + 1:
            j += 1
        parts.append(f"U+{codepoints[i]:x}" if i == j else f"U+{codepoints[i]:x}-{codepoints[j]:x}")
        i = j + 1
    return ",".join(parts)


def main():
    if not (SLICES / "index.css").exists():
        sys.exit(f"no {SLICES}: run `npm ci` first")
    font, covered, missing = build(interface_characters())
    OUT.mkdir(exist_ok=True)
    font.save(OUT / "ui-font.woff2")
    (OUT / "ui-font.css").write_text(
        "/* Generated by scripts/ui_font.py: the interface's own characters from one face. After\n"
        "   the slices, so it is the face the engine picks for these characters. */\n"
        "@font-face {\n"
        "  font-family: 'Quillmoth Sans';\n"
        "  font-style: normal;\n"
        "  font-display: swap;\n"
        "  font-weight: 100 900;\n"
        "  src: url(./ui-font.woff2) format('woff2-variations');\n"
        f"  unicode-range: {ranges_text(covered)};\n"
        "}\n"
        f"/* In no slice (left to the system's fonts): {' '.join(f'U+{cp:04X}' for cp in missing) or 'none'} */\n",
        encoding="utf-8")
    size = (OUT / "ui-font.woff2").stat().st_size
    print(f"ui-font: {len(covered)} characters, {len(font.getGlyphOrder())} glyphs, {size} bytes")
    if missing:
        print("in no slice (left to the system's fonts): " + " ".join(f"U+{cp:04X}" for cp in missing))


if __name__ == "__main__":
    main()
