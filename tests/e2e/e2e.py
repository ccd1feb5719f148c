#!/usr/bin/env python3
"""End-to-end: the stand-in game under Wine with Vornide.dll loaded beside a package built for that very DLL.

    e2e.py --build-dir BUILD --case CASE

Each case makes a fresh game folder under BUILD/e2e/CASE: the stand-in game, Vornide.dll, the game's own data
files on disk, and "Quillmere_cn.bin" packed from the translated files by the package writer; then runs the game
and checks its report and the patch's log, which the game catches as a debug-output monitor.
"""
import argparse
import os
import pathlib
import shutil
import subprocess
import sys

SOURCE = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE / "tools"))
sys.path.insert(0, str(SOURCE / "host"))
import carrier_text  # noqa: E402
from game_report import read_report  # noqa: E402

WINE_RUN = SOURCE / "scripts" / "wine-run"
GAME_DATA = SOURCE / "host" / "game"
TRANSLATION = SOURCE / "host" / "translation"
TITLE = "Quillmere Orrison 翻译补丁"

CASES = {
    # name: (ANSI code page locale, game program, unload at the end)
    "acp936": ("zh_CN.UTF-8", "stand_in_game.exe", False),
    "acp932": ("ja_JP.UTF-8", "stand_in_game.exe", False),
    "no_textoutw": ("zh_CN.UTF-8", "stand_in_game_no_textoutw.exe", False),
    "unload": ("zh_CN.UTF-8", "stand_in_game.exe", True),
    "no_lookup": ("zh_CN.UTF-8", "stand_in_game_no_lookup.exe", True),
}
# The Python codec of each locale's ANSI code page: the log reaches the monitor in that code page.
ANSI_CODEC = {"zh_CN.UTF-8": "gbk", "ja_JP.UTF-8": "cp932"}

# The gdi32 functions that a game program does not import. Which functions the patch hooks, and in which order, the
# game reports from the list both are built from.
NOT_IMPORTED = {"stand_in_game_no_textoutw.exe": {"TextOutW"}}
# The game programs whose gdi32 import descriptor has no lookup table (its entries are known by their bound addresses).
WITHOUT_LOOKUP_TABLE = {"stand_in_game_no_lookup.exe"}
GAME_FONT = "Font Name: SimHei, Height: -112, Width: 0, Weight: 400"
INSTALLER_LINE_STARTS = ("Glyphora DLL Injected", "Mode: ", "Debug: ", "Loaded ", "Hooking functions in ", "-> ",
                         "Cannot hook", "An exception occurred", "FATAL:", "Initialization finished.")


def run(cmd, cwd, locale):
    env = dict(os.environ, LC_ALL=locale)
    result = subprocess.run([str(WINE_RUN)] + cmd, cwd=cwd, env=env, capture_output=True, text=True, timeout=300)
    if result.returncode != 0:
        raise SystemExit(f"{' '.join(cmd)} exited with {result.returncode}\n{result.stdout}\n{result.stderr}")


def make_game_folder(build, case, program):
    game = build / "e2e" / case
    shutil.rmtree(game, ignore_errors=True)
    shutil.copytree(GAME_DATA, game)
    shutil.copy(build / "host" / program, game / program)
    shutil.copy(build / "src" / "runtime" / "entry" / "Vornide.dll", game / "Vornide.dll")
    shutil.copy(build / "tools" / "vornide-pack.exe", game / "vornide-pack.exe")
    shutil.copytree(TRANSLATION, game / "translation")
    return game


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True, type=pathlib.Path)
    parser.add_argument("--case", required=True, choices=sorted(CASES))
    args = parser.parse_args()
    locale, program, unload = CASES[args.case]
    build = args.build_dir.resolve()

    game = make_game_folder(build, args.case, program)
    run(["vornide-pack.exe", "pack", "--library", "Vornide.dll", "--input", "translation", "--output",
         "Quillmere_cn.bin"], game, locale)

    packaged = (TRANSLATION / "data" / "script.txt").read_bytes()
    on_disk = (GAME_DATA / "data" / "script.txt").read_bytes()
    remapped = args.case != "acp932"  # the Gothic face matches the font rule only under code page 936
    lines = [l for l in packaged.decode("cp932").replace("\r", "").split("\n") if l]
    expected = [carrier_text.remap(l) if remapped else l for l in lines]
    (game / "expected.txt").write_text("\n".join(expected) + "\n", encoding="utf-8")

    # The committed Shift-JIS translation carries exactly the Chinese text of its source.
    source_lines = [l for l in (SOURCE / "host" / "translation-source" / "script.txt").read_text(encoding="utf-8").splitlines() if l]
    if [carrier_text.remap(l) for l in lines] != source_lines:
        raise SystemExit("host/translation/data/script.txt does not carry host/translation-source/script.txt; "
                         "regenerate it with tools/carrier_text.py encode")

    cmd = [program, "--patch", "Vornide.dll", "--report", "report.txt", "--expect", "expected.txt", "--log", "debug.log"]
    if unload:
        cmd.append("--unload")
    run(cmd, game, locale)
    report = read_report(game / "report.txt")
    log = (game / "debug.log").read_text(encoding="utf-8").splitlines()

    failures = []

    def check(key, want):
        got = report.get(key)
        if got != want:
            failures.append(f"{key}: expected {want!r}, got {got!r}")

    # The gdi32 functions the patch hooks, in its order; the game finds the import entries of those it imports.
    hooking_order = report.get("gdi.hooking_order", "").split(",")
    if len(hooking_order) != 12:
        failures.append(f"report: gdi.hooking_order names {len(hooking_order)} functions, not 12: {hooking_order!r}")
    missing = NOT_IMPORTED.get(program, set())
    check("imports.gdi32_lookup_table", "no" if program in WITHOUT_LOOKUP_TABLE else "yes")
    check("imports.gdi32_found", str(len(hooking_order) - len(missing)))
    check("patch.loaded", "yes")
    check("patch.imports_hooked", "yes")
    # Packaged files come from the package (whatever case the game writes their paths in), others from disk.
    check("file.data\\script.txt", packaged.hex())
    check("file.Data/Readme.TXT", (TRANSLATION / "data" / "readme.txt").read_bytes().hex())
    check("file.data\\config.ini", (GAME_DATA / "data" / "config.ini").read_bytes().hex())
    # The title is replaced at creation and again at SetWindowTextA, without the game's window procedure seeing it.
    check("title.after_create", TITLE)
    check("title.after_set", TITLE)
    check("title.set_result", "1")
    check("title.wm_settext_seen", "0")
    if remapped:
        check("font.face", "SimHei")
        check("font.charset", "134")
    else:
        check("font.face", "ＭＳ ゴシック")
        check("font.charset", "128")
    check("font.height", "-112")
    check("font.weight", "400")
    check("nameplate.created", "yes")
    for i in range(len(lines)):
        check(f"draw.line{i}", "ok")
    check("draw.matches_expected", "yes")
    check("glyph.matches_expected", "yes")
    if unload:
        check("unload.freed", "yes")
        check("unload.gone", "yes")
        check("unload.functions_restored", "yes")
        check("unload.imports_restored", "yes")
        check("after_unload.file.data\\script.txt", on_disk.hex())
        check("after_unload.file.data\\config.ini", (GAME_DATA / "data" / "config.ini").read_bytes().hex())
        # The patch is gone: the game's Shift-JIS title reads as the ANSI code page (936) makes of it.
        check("after_unload.title", "クイルミア　体験版".encode("cp932").decode("gbk"))
    check("exit", "clean")

    # The patch's log, as the monitor caught it.
    check("log.monitor", "listening")
    installer = [line for line in log if line.startswith(INSTALLER_LINE_STARTS)]
    mode_and_debug = installer[1:3]
    if len(mode_and_debug) != 2 or not mode_and_debug[0][len("Mode: "):] or \
            mode_and_debug[1] not in ("Debug: true", "Debug: false"):
        failures.append(f"log: no mode and debug lines after the banner: {mode_and_debug!r}")
    want = ["Glyphora DLL Injected. Initializing (Robust Architecture)...", *mode_and_debug,
            "Loaded 2999 character mappings.", f"Hooking functions in '{program}' for module 'gdi32.dll'..."]
    want += [f"-> {name} hook FAILED (Not in IAT, but will be handled)." if name in missing else
             f"-> {name} hooked successfully." for name in hooking_order]
    want.append("Initialization finished.")
    if installer != want:
        failures.append("log: the installer's lines are\n    " + "\n    ".join(installer) +
                        "\n  expected\n    " + "\n    ".join(want))

    # Drawn text: each line of the script is logged as the wide hook gets it, with the selected font, and then
    # as remapped. TextOutA hands its text to the TextOutW hook even where TextOutW is not imported.
    ansi = ANSI_CODEC[locale]

    def as_logged(text):
        return text.encode(ansi, errors="replace").decode(ansi)

    drawing = [line for line in log if line.startswith(("TextOutW string:", "ExtTextOutW string:"))]
    if remapped:
        for i, (given, drawn) in enumerate(zip(lines, expected)):
            hook = "ExtTextOutW" if i == len(lines) - 1 else "TextOutW"
            pair = [f'{hook} string: "{as_logged(given)}" with {GAME_FONT}',
                    f'    -> Mapped "{as_logged(given)}" to "{as_logged(drawn)}"']
            if not any(log[k:k + 2] == pair for k in range(len(log))):
                failures.append(f"log: no lines {pair!r}")
    elif drawing:
        failures.append(f"log: text drawn in a font that is not remapped was logged: {drawing[0]!r}")

    shutdown = ["Shutting down and cleaning up...", "All hooks removed."]
    if unload and log[-2:] != shutdown:
        failures.append(f"log: ends with {log[-2:]!r}, not {shutdown!r}")
    if not unload and any(line in shutdown for line in log):
        failures.append("log: shutdown lines while the patch stays loaded")

    if failures:
        print(f"case {args.case}: {len(failures)} check(s) failed")
        for f in failures:
            print("  " + f)
        print(f"report: {game / 'report.txt'}")
        return 1
    print(f"case {args.case}: every check passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
