#!/usr/bin/env python3
"""The demo's short report: what the stand-in game saw without and with the patch.

    demo_report.py BEFORE_REPORT AFTER_REPORT GAME_FOLDER TRANSLATION_FOLDER
"""
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "tools"), str(ROOT / "host")]
import carrier_text  # noqa: E402
from game_report import read_report  # noqa: E402


def main():
    if len(sys.argv) != 5:
        raise SystemExit(__doc__)
    before, after = read_report(sys.argv[1]), read_report(sys.argv[2])
    game, translation = pathlib.Path(sys.argv[3]), pathlib.Path(sys.argv[4])

    print("\nFiles the game read (patched run):")
    for key in sorted(k for k in after if k.startswith("file.")):
        path = key[len("file."):]
        relative = path.replace("\\", "/").lower()
        got = after[key]
        packaged = translation / relative
        if packaged.exists() and got == packaged.read_bytes().hex():
            source = "served from the package"
        elif (game / relative).exists() and got == (game / relative).read_bytes().hex():
            source = "read from disk"
        else:
            source = "unreadable or unknown"
        print(f"  {path:<20} {source}")

    print("\nWindow title:")
    print(f"  before: {before.get('title.after_set', '?')}")
    print(f"  after:  {after.get('title.after_set', '?')}")

    print("\nFont: the game asks for \"ＭＳ ゴシック\", height -112, weight 400, Shift-JIS character set")
    for name, report in (("before", before), ("after", after)):
        print(f"  {name}: made as \"{report.get('font.face', '?')}\", height {report.get('font.height', '?')}, "
              f"weight {report.get('font.weight', '?')}, character set {report.get('font.charset', '?')}")

    print("\nScript lines (as the game's bytes read in Shift-JIS):")
    for i in range(int(before.get("script.lines", "0"))):
        print(f"  before: {before.get(f'script.line{i}', '')}")
    for i in range(int(after.get("script.lines", "0"))):
        print(f"  after:  {after.get(f'script.line{i}', '')}")
    pairs = carrier_text.load_pairs()
    print("\nDrawn after remapping (while the replacement font is selected):")
    for i in range(int(after.get("script.lines", "0"))):
        print(f"  {carrier_text.remap(after.get(f'script.line{i}', ''), pairs)}")


if __name__ == "__main__":
    main()
