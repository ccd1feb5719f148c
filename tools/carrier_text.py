#!/usr/bin/env python3
"""Chinese text carried in the game's Shift-JIS script, through the built-in character table.

The game can only hold Shift-JIS (code page 932) text. A translator writes simplified Chinese; each character that
code page 932 lacks is written with the kanji that the character table pairs with it (its source), and the patch
draws it as the Chinese character again while its font is selected.

    carrier_text.py encode IN.txt OUT.sjis     UTF-8 Chinese text -> Shift-JIS bytes with carrier kanji
    carrier_text.py decode IN.sjis OUT.txt     Shift-JIS bytes -> the UTF-8 text the patch draws

The table is read from the generated src/text/char_table.cpp, so this tool and the library always agree.
"""
import pathlib
import re
import sys

TABLE = pathlib.Path(__file__).resolve().parent.parent / "src" / "text" / "char_table.cpp"


def load_pairs(path=TABLE):
    """(drawn, source) pairs, in table order."""
    text = pathlib.Path(path).read_text(encoding="utf-8")
    unit = r"(?:u'\\u|0x)([0-9A-Fa-f]{4})'?"
    pairs = [(int(d, 16), int(s, 16)) for d, s in re.findall(r"\{\s*" + unit + r"\s*,\s*" + unit + r"\s*\}", text)]
    if len(pairs) != 2999:
        raise SystemExit(f"{path}: expected 2999 character pairs, found {len(pairs)}")
    return pairs


def remap(text, pairs=None):
    """What the patch draws for a text read from the game (the character map applied unit by unit)."""
    table = {source: drawn for drawn, source in (pairs or load_pairs())}
    return "".join(chr(table.get(ord(c), ord(c))) for c in text)


def encode(text, pairs=None):
    """Shift-JIS bytes that the patch draws as `text`; raises ValueError for a character it cannot carry."""
    pairs = pairs or load_pairs()
    carrier = {drawn: source for drawn, source in pairs}
    sources = {source for _, source in pairs}
    out = bytearray()
    for c in text:
        code = ord(c)
        if code in carrier:
            out += chr(carrier[code]).encode("cp932")
            continue
        if code in sources:
            raise ValueError(f"{c!r} (U+{code:04X}) would be drawn as another character: it is a carrier itself")
        try:
            out += c.encode("cp932")
        except UnicodeEncodeError:
            raise ValueError(f"{c!r} (U+{code:04X}) is neither Shift-JIS nor in the character table") from None
    return bytes(out)


def main(argv):
    if len(argv) != 4 or argv[1] not in ("encode", "decode"):
        raise SystemExit(__doc__)
    src, dst = pathlib.Path(argv[2]), pathlib.Path(argv[3])
    if argv[1] == "encode":
        text = src.read_text(encoding="utf-8")
        try:
            data = encode(text)
        except ValueError as error:
            raise SystemExit(f"{src}: {error}")
        dst.write_bytes(data)
    else:
        dst.write_text(remap(src.read_bytes().decode("cp932")), encoding="utf-8")


if __name__ == "__main__":
    main(sys.argv)
