#!/usr/bin/env python3
"""vornide-pack from the command line, as a translator runs it: a table of cases, each with its
arguments, the exit code, fragments of the message (or, starting with "!", what the message must not
hold) and the files it must change (every other file under the scratch folder must be left exactly
as it was). A case that needs a seam runs the test build (vornide-pack-seams, see pack_seams.cpp)
with its settings; one may also change an input file between two of the tool's reads of it. With
--interrupt, a pack is ended part way instead and must leave no temporary file and the old package
untouched: by a signal between two reads of its one file, while its temporary file is being written
(SIGINT, which Wine turns into the console's Ctrl-C event, SIGTERM, SIGHUP, SIGQUIT or SIGKILL), or
by a file-size limit (SIGXFSZ) that the package outgrows.

    pack_cli.py --pack VORNIDE_PACK --pack-seams VORNIDE_PACK_SEAMS [--emulator WINE_WRAPPER] --work SCRATCH
                [--interrupt INT|TERM|HUP|QUIT|KILL|XFSZ]

Run natively and, through the Wine wrapper, under code pages 932, 936 and 1252 (LC_ALL).
"""
import argparse
import hashlib
import os
import resource
import shutil
import signal
import stat
import subprocess
import sys
import time

LONG_A, LONG_B = "d" * 120, "e" * 120
# Relative paths of 256 and 257 characters: the longest the library's path keys can produce, and one more.
LONGEST = f"{LONG_A}/{LONG_B}/{'f' * 14}"
TOO_LONG = f"{LONG_A}/{LONG_B}/{'f' * 15}"
# A package folder whose absolute path is far beyond the library's 260 characters.
DEEP = "/".join(["deep"] + ["g" * 100] * 3)
# An output name of 250 bytes, where file systems allow 255.
LONG_OUTPUT = "出力/" + "n" * 246 + ".bin"

# Names whose part before the first dot Windows takes for a device, whatever follows.
DEVICE_NAMES = ["nul.txt", "Aux.dat", "com1.txt", "con.txt.bak", "LPT1.log", "lpt0", "CONIN$", "conout$.txt",
                "COM¹.txt", "lpt³.dat", "nul .txt"]

OUT = "出力/Quillmere_cn.bin"
PACK = ["pack", "--library", "Vornide.dll", "--input", "翻訳"]
MiB = 1 << 20
# Output names that Windows takes for devices.
DEVICE_OUTPUTS = ["CON", "出力/con.bin", "CONIN$", "出力/LPT1"]
# Names that Windows allows in no file name, so that the game can never ask for them.
FORBIDDEN_NAMES = ["a?b.txt", "a*b.txt", "a<b.txt", "a>b.txt", "a|b.txt", 'a"b.txt', "a\x01b.txt", "a\x1fb.txt"]


def pack(folder, output, *options):
    return ["pack", "--library", "Vornide.dll", "--input", folder, "--output", output, *options]


def check(package):
    return ["list", "--library", "Vornide.dll", "--check", package]


def cut(path):
    os.truncate(path, MiB)


def rewrite(path):
    """New bytes over the old ones, the size kept."""
    with open(path, "r+b") as file:
        content = file.read()
        file.seek(0)
        file.write(bytes(reversed(content)))


def grow(path):
    with open(path, "ab") as file:
        file.write(os.urandom(MiB))


def damaged(source, target):
    """Makes a copy of a package of one entry (and the manifest) with a bit of that entry's payload
    flipped: the payloads begin after the sealed header and an index of two records."""
    def prepare(work):
        with open(f"{work}/{source}", "rb") as file:
            package = bytearray(file.read())
        package[60 + 12 + 2 * 88 + 16 + 1000] ^= 1
        write(f"{work}/{target}", bytes(package))
    return prepare


def settings(**values):
    """Seams of the test build, by the name's end: PAUSE, TRACE, LARGEST_ALLOCATION, FETCH_LIMIT, GAME_MEMORY."""
    return {f"VORNIDE_PACK_TEST_{name}": str(value) for name, value in values.items()}

# (arguments, exit code, message fragment or fragments, files created or changed, where: all / native / windows
# [, extras]). Extras: "seams", settings of the test build to run with; "change", (input file, its path in
# the package, what to do to it) between the tool's first and second read of it; "prepare", a call on the
# scratch folder before the case; "hold", a file that another Windows program holds open, as the library holds
# its package while the game runs, throughout the case. "{verbatim}" in an argument is the scratch folder as a \\?\ path; "{q}" in a
# fragment is the quote that the platform's shell takes (' natively, " on Windows).
CASES = [
    ([], 2, "usage:", (), "all"),
    (["pack", "--help"], 0, "usage:", (), "all"),
    (["list", "--library", "Vornide.dll", "--help"], 0, "usage:", (), "all"),
    (PACK + ["--output", OUT, "--level", "3"], 0, "wrote '出力/Quillmere_cn.bin': 3 files", (OUT,), "all"),
    (["list", "--library", "Vornide.dll", "--check", OUT], 0, "脚本/台詞.txt  ok", (), "all"),
    (["list", "--library", "Vornide.dll", OUT], 0, "中文/说明.txt", (), "all"),
    # Usage: every option named, unknown ones called unknown wherever they stand.
    (["pack", "--bogus"], 2, "unknown option '--bogus'", (), "all"),
    (PACK + ["--output", OUT, "--bogus"], 2, "unknown option '--bogus'", (), "all"),
    (PACK + ["--output", OUT, "--output", "出力/other.bin"], 2, "option '--output' given twice", (), "all"),
    (PACK + ["--output", OUT, "--level", "3", "--level", "4"], 2, "option '--level' given twice", (), "all"),
    (PACK + ["--output"], 2, "option '--output' needs a value", (), "all"),
    (PACK + ["--output", "--level", "3"], 2, "option '--output' needs a value", (), "all"),
    (PACK + ["--output", OUT, "stray"], 2, "unexpected argument 'stray'", (), "all"),
    (PACK, 2, "pack needs --output", (), "all"),
    (PACK + ["--output", OUT, "--method", "*=fast"], 2, "--method needs", (), "all"),
    (PACK + ["--output", OUT, "--method", "=store"], 2, "--method needs", (), "all"),
    (PACK + ["--output", OUT, "--method", "a=b=store"], 2, "--method needs", (), "all"),
    (PACK + ["--output", OUT, "--level", "high"], 2, "--level needs a number", (), "all"),
    (["list", "--bogus", OUT], 2, "unknown option '--bogus'", (), "all"),
    (["list", "--library", "Vornide.dll", "--library", "Other.dll", OUT], 2, "option '--library' given twice", (), "all"),
    (["list", "--library", "Vornide.dll", OUT, OUT], 2, "unexpected argument", (), "all"),
    # Library, input and output that cannot be used: refused before anything is written.
    (["pack", "--library", "Absent.dll", "--input", "翻訳", "--output", OUT], 1, "cannot read library file 'Absent.dll': ", (), "all"),
    (["pack", "--library", "翻訳", "--input", "翻訳", "--output", OUT], 1, "library file '翻訳' is a folder", (), "all"),
    (["pack", "--library", "Vornide.dll", "--input", "不在", "--output", OUT], 1, "input folder '不在' does not exist", (), "all"),
    (["pack", "--library", "Vornide.dll", "--input", "翻訳/a.txt", "--output", OUT], 1, "input folder '翻訳/a.txt' is not a folder", (), "all"),
    (PACK + ["--output", "不在/p.bin"], 1, "output folder '不在' does not exist", (), "all"),
    (PACK + ["--output", "出力"], 1, "output '出力' is a folder", (), "all"),
    (PACK + ["--output", "Vornide.dll"], 1, "output 'Vornide.dll' is the library file", (), "all"),
    (PACK + ["--output", "./Vornide.dll"], 1, "is the library file", (), "all"),
    (PACK + ["--output", "翻訳/脚本/p.bin"], 1, "output '翻訳/脚本/p.bin' is inside the input folder '翻訳'", (), "all"),
    (PACK + ["--output", "翻訳/a.txt"], 1, "output '翻訳/a.txt' is the input file 'a.txt'", (), "all"),
    (["pack", "--library", "Vornide.dll", "--input", "linked", "--output", "翻訳/a.txt"], 1, "is the input file 'a.txt'", (), "native"),
    (["pack", "--library", "Vornide.dll", "--input", "空", "--output", OUT], 1, "input folder '空' holds no files", (), "all"),
    (["pack", "--library", "empty.dll", "--input", "翻訳", "--output", OUT], 1,
     "library file 'empty.dll' is not a 32-bit Windows DLL: it is empty", (), "all"),
    (["pack", "--library", "notes.txt", "--input", "翻訳", "--output", OUT], 1,
     "library file 'notes.txt' is not a 32-bit Windows DLL", (), "all"),
    (["list", "--library", "notes.txt", OUT], 1, "library file 'notes.txt' is not a 32-bit Windows DLL", (), "all"),
    # A pipe or a device is refused at once, not read until it ends.
    (["pack", "--library", "pipe", "--input", "翻訳", "--output", OUT], 1, "library file 'pipe' is a pipe or a device", (), "all"),
    (["list", "--library", "pipe", OUT], 1, "library file 'pipe' is a pipe or a device", (), "all"),
    (["list", "--library", "Vornide.dll", "pipe"], 1, "package 'pipe' is a pipe or a device", (), "all"),
    (["list", "--library", "Vornide.dll", "/dev/zero"], 1, "package '/dev/zero' is a pipe or a device", (), "native"),
    (["list", "--library", "Vornide.dll", "NUL"], 1, "package 'NUL' is a pipe or a device", (), "windows"),
    (PACK + ["--output", OUT, "--method", "*=store", "--preload", "脚本/*"], 1, "cannot be preloaded", (), "all"),
    # Patterns: "\\" as "/", and one that matches nothing is named.
    (PACK + ["--output", "出力/backslash.bin", "--method", "脚本\\*=store"], 0, "wrote", ("出力/backslash.bin",), "all"),
    (["list", "--library", "Vornide.dll", "出力/backslash.bin"], 0, "     0        420        420  脚本/台詞.txt", (), "all"),
    (PACK + ["--output", "出力/unmatched.bin", "--preload", "脚本/*", "--preload", "nothing/*"], 0,
     "pattern 'nothing/*' (--preload) matches no file", ("出力/unmatched.bin",), "all"),
    # A pattern is shown as names are: what would act on the terminal, or is not text, as \xNN.
    (PACK + ["--output", "出力/unmatched.bin", "--preload", "\x1b[2Jnothing/*"], 0,
     ("pattern '\\x1B[2Jnothing/*' (--preload) matches no file", "!\x1b"), ("出力/unmatched.bin",), "all"),
    (PACK + ["--output", "出力/unmatched.bin", "--method", "\udcffnothing/*=store"], 0,
     "pattern '\\xFFnothing/*' (--method) matches no file", ("出力/unmatched.bin",), "native"),
    *[(PACK + ["--output", OUT, "--level", level], 2, ("--level must be a whole number from 1 to 22", "usage:"), (),
       "all") for level in ["0", "23", "-3"]],
    # Files the game could never open, and links.
    (["pack", "--library", "Vornide.dll", "--input", "bad/dot", "--output", OUT], 1, "'trail.' ends in a dot", (), "all"),
    (["pack", "--library", "Vornide.dll", "--input", "bad/space", "--output", OUT], 1, "'sub ' ends in a space", (), "all"),
    (["pack", "--library", "Vornide.dll", "--input", "bad/backslash", "--output", OUT], 1, "'back\\slash' holds a backslash", (), "all"),
    (["pack", "--library", "Vornide.dll", "--input", "bad/colon", "--output", OUT], 1, "'co:lon.txt' holds a colon", (), "all"),
    (["pack", "--library", "Vornide.dll", "--input", "bad/device", "--output", OUT], 1, "'Nul' is a device name", (), "all"),
    *[(["pack", "--library", "Vornide.dll", "--input", f"bad/devices/{i}", "--output", OUT], 1,
       f"'data/{name}' is not a path the game can open: '{name}' is a device name", (), "all")
      for i, name in enumerate(DEVICE_NAMES)],
    # Characters that neither code page the library reads paths in gives, and the ones the game gives instead.
    (["pack", "--library", "Vornide.dll", "--input", "bad/wave", "--output", OUT], 1,
     ("'波〜.txt' is not a path the game can open", "U+301C", "U+FF5E"), (), "all"),
    (["pack", "--library", "Vornide.dll", "--input", "bad/decomposed", "--output", OUT], 1,
     ("is not a path the game can open", "U+3099", "U+304C"), (), "all"),
    (["pack", "--library", "Vornide.dll", "--input", "bad/long", "--output", OUT], 1, "is 257 characters long", (), "all"),
    (["pack", "--library", "Vornide.dll", "--input", "bad/case", "--output", OUT], 1, "differ only in letter case", (), "all"),
    (["pack", "--library", "Vornide.dll", "--input", "bad/utf8", "--output", OUT], 1, "'bad\\xFF.txt' is not valid UTF-8", (), "native"),
    (["pack", "--library", "Vornide.dll", "--input", "bad/manifest", "--output", OUT], 1, "would take the manifest's place", (), "all"),
    (["pack", "--library", "Vornide.dll", "--input", "bad/dangling", "--output", OUT], 1, "'missing.txt' is a link to something that does not exist", (), "native"),
    (["pack", "--library", "Vornide.dll", "--input", "bad/linkdir", "--output", OUT], 1, "'folder' is a link to a folder", (), "all"),
    # A pipe among the inputs, which Wine lists as an empty file: refused before any file is read.
    (["pack", "--library", "Vornide.dll", "--input", "bad/pipe", "--output", OUT], 1,
     ("'p'", "!vornide-pack test: reading"), (), "all", {"seams": settings(TRACE=1)}),
    (["pack", "--library", "Vornide.dll", "--input", "good", "--output", "出力/good.bin"], 0, "wrote", ("出力/good.bin",), "all"),
    # A package that is there but cannot be used, each with its reason.
    (["list", "--library", "Other.dll", OUT], 1, "made for another library file", (), "all"),
    (["list", "--library", "Vornide.dll", "不在.bin"], 1, "cannot open package '不在.bin': ", (), "all"),
    (["list", "--library", "Vornide.dll", "出力"], 1, "package '出力' is a folder", (), "all"),
    (["list", "--library", "翻訳", OUT], 1, "library file '翻訳' is a folder", (), "all"),
    (["pack", "--library", "Vornide.dll", "--input", "翻訳", "--output", f"{DEEP}/Quillmere_cn.bin"], 0, "3 files",
     (f"{DEEP}/Quillmere_cn.bin",), "all"),
    (["list", "--library", "Vornide.dll", f"{DEEP}/Quillmere_cn.bin"], 1, "too long for the library", (), "all"),
    # A file that changes between two reads of it, on each way a file is read: refused, nothing written.
    (pack("change/cut", OUT, "--method", "*=encrypt"), 1, "input file 'big.bin' changed while it was being packed",
     (), "all", {"change": ("change/cut/big.bin", "big.bin", cut)}),
    (pack("change/same", OUT, "--level", "1"), 1, "input file 'big.txt' changed while it was being packed", (), "all",
     {"change": ("change/same/big.txt", "big.txt", rewrite)}),
    (pack("change/grow", OUT, "--method", "*=store"), 1, "input file 'big.bin' changed while it was being packed",
     (), "all", {"change": ("change/grow/big.bin", "big.bin", grow)}),
    # A small file, which the checks before packing read whole.
    (pack("change/small", OUT), 1, "input file 'small.txt' changed while it was being packed", (), "all",
     {"change": ("change/small/small.txt", "small.txt", rewrite)}),
    # --check in memory that does not grow with the entry: healthy entries are never called damaged, and
    # those the library cannot open are told apart from damaged ones.
    (pack("large", "出力/large.bin", "--method", "*=encrypt"), 0, "wrote", ("出力/large.bin",), "all"),
    (check("出力/large.bin"), 0, ("noise.bin  ok", "0 damaged"), (), "all",
     {"seams": settings(LARGEST_ALLOCATION=2 * MiB)}),
    (check("出力/large.bin"), 1, ("noise.bin  TOO LARGE", "needs 9.01 MiB", "at most 4 MiB", "0 damaged",
                                 "--method {q}noise.bin=store{q}"), (), "all",
     {"seams": settings(LARGEST_ALLOCATION=2 * MiB, FETCH_LIMIT=4 * MiB)}),
    (check("出力/damaged.bin"), 1, ("noise.bin  DAMAGED", "1 damaged"), (), "all",
     {"seams": settings(LARGEST_ALLOCATION=2 * MiB), "prepare": damaged("出力/large.bin", "出力/damaged.bin")}),
    # Compressed entries carry zstd's checksum: a flipped bit inside stored bytes that still decode is
    # found. Plain entries have nothing to check them by, and are not called ok.
    (pack("flip", "出力/flip.bin", "--method", "*=compress"), 0, "wrote", ("出力/flip.bin",), "all"),
    (check("出力/flip.bin"), 0, ("noise.bin  ok", "0 damaged"), (), "all"),
    (check("出力/flipped.bin"), 1, ("noise.bin  DAMAGED", "checksum", "1 damaged"), (), "all",
     {"prepare": damaged("出力/flip.bin", "出力/flipped.bin")}),
    (check("出力/backslash.bin"), 0, ("脚本/台詞.txt  NOT CHECKABLE: stored plain", "a.txt  ok", "!台詞.txt  ok",
                                     "1 not checkable"), (), "all"),
    # What the library opens but a game that is not large-address-aware may not hold: warned of, marked,
    # and not a failure.
    (pack("edge", "出力/hold.bin", "--method", "*=store"), 0,
     ("warning: input file 'plain.bin' (3.01 MiB): stored plain, it needs 3.01 MiB at once", "2 MiB",
      "not large-address-aware", "wrote"), ("出力/hold.bin",), "all", {"seams": settings(GAME_MEMORY=2 * MiB)}),
    (check("出力/hold.bin"), 0, ("plain.bin  MAY NOT OPEN", "needs 3.01 MiB", "2 MiB", "NOT CHECKABLE",
                                "!plain.bin  ok", "1 may not open"), (), "all",
     {"seams": settings(GAME_MEMORY=2 * MiB)}),
    (pack("preload", "出力/preload.bin", "--method", "*=encrypt", "--preload", "*"), 0,
     ("warning: the 2 preloaded files 'a.bin', 'b.bin' need 4.01 MiB at once", "4 MiB", "!warning: input file"),
     ("出力/preload.bin",), "all", {"seams": settings(GAME_MEMORY=4 * MiB)}),
    (check("出力/preload.bin"), 0, ("a.bin  MAY NOT OPEN", "b.bin  MAY NOT OPEN", "4.01 MiB", "2 may not open"), (),
     "all", {"seams": settings(GAME_MEMORY=4 * MiB)}),
    # One rule for what the library opens: pack refuses what list would call too large, with figures that
    # never contradict each other and advice that would work.
    (pack("fit", OUT), 1, ("'noise.bin'", "needs 1.18 MiB", "at most 1 MiB", "--method {q}noise.bin=store{q}"), (), "all",
     {"seams": settings(FETCH_LIMIT=MiB)}),
    # Advice that the shell takes as it is written, a quote in the name included.
    (pack("quote", OUT), 1, "--method 'it'\\''s.bin=store'", (), "native", {"seams": settings(FETCH_LIMIT=MiB)}),
    (pack("edge", "出力/edge.bin", "--method", "*=store"), 0, "wrote", ("出力/edge.bin",), "all"),
    (check("出力/edge.bin"), 1, ("plain.bin  TOO LARGE", "needs 3.01 MiB", "at most 3 MiB", "!=store",
                                "!store large files plain"), (), "all", {"seams": settings(FETCH_LIMIT=3 * MiB)}),
    (pack("oom", OUT, "--level", "1"), 1, ("ran out of memory packing 'noise.bin'", "!lower --level", "!=encrypt"), (),
     "all", {"seams": settings(LARGEST_ALLOCATION=2 * MiB)}),
    (pack("huge", OUT), 1, ("'huge.bin'", "2,048.00 MiB", "1,024 MiB", "!vector::reserve"), (), "windows"),
    # What can be known before the first file is packed is said then: sizes, and rules that contradict.
    (pack("late", OUT), 1, ("'z.bin'", "!vornide-pack test: reading"), (), "all", {"seams": settings(TRACE=1)}),
    (pack("rules", OUT, "--method", "z.txt=store", "--preload", "z.txt"), 1,
     ("'z.txt'", "cannot be preloaded", "!vornide-pack test: reading"), (), "all", {"seams": settings(TRACE=1)}),
    # '?' in a pattern is one character, whatever its bytes.
    (pack("chars", "出力/chars.bin", "--preload", "data/?.txt", "--method", "voice/???.ogg=store"), 0,
     ("wrote", "!matches no file"), ("出力/chars.bin",), "all"),
    (["list", "--library", "Vornide.dll", "出力/chars.bin"], 0,
     ("     6        116        100  data/説.txt", "     5        116        100  data/ab.txt",
      "     0        100        100  voice/戦闘曲.ogg", "     0        100        100  voice/abc.ogg",
      "!     0        100        100  voice/説.ogg"), (), "all"),
    # An output that is a link: the file it leads to is replaced, the link kept.
    (PACK + ["--output", "出力/link.bin"], 0, "wrote", ("real/pkg.bin",), "all"),
    (PACK + ["--output", "出力/dangling.bin"], 1, "output '出力/dangling.bin' is a link to something that does not exist",
     (), "native"),
    (PACK + ["--output", "pipe"], 1, "output 'pipe' is a pipe or a device, not a file", (), "all"),
    # What can be known about the output is told before the first file is read: a package the game holds open,
    # and names that Windows takes for devices. A long name packs.
    (PACK + ["--output", "held/Quillmere_cn.bin"], 1,
     ("output 'held/Quillmere_cn.bin' is open in another program (the game, perhaps)", "!vornide-pack test: reading"),
     (), "windows", {"hold": "held/Quillmere_cn.bin", "seams": settings(TRACE=1)}),
    *[(PACK + ["--output", name], 1,
       (f"output '{name}' is a device name: Windows opens the device", "!vornide-pack test: reading"), (), "windows",
       {"seams": settings(TRACE=1)}) for name in DEVICE_OUTPUTS],
    (PACK + ["--output", LONG_OUTPUT], 0, "wrote", (LONG_OUTPUT,), "all"),
    # Paths given in the \\?\ form.
    (["pack", "--library", "Vornide.dll", "--input", "{verbatim}\\翻訳", "--output", "出力/verbatim.bin"], 0, "wrote",
     ("出力/verbatim.bin",), "windows"),
    (["pack", "--library", "{verbatim}\\Vornide.dll", "--input", "翻訳", "--output", "{verbatim}\\出力\\verbatim2.bin"],
     0, "wrote", ("出力/verbatim2.bin",), "windows"),
    (["list", "--library", "{verbatim}\\Vornide.dll", "--check", "{verbatim}\\出力\\verbatim2.bin"], 0,
     "脚本/台詞.txt  ok", (), "windows"),
    (["pack", "--library", "Vornide.dll", "--input", "{verbatim}\\翻訳", "--output", "{verbatim}\\翻訳\\p.bin"], 1,
     "is inside the input folder", (), "windows"),
    # Characters Windows allows in no name, refused at the start in the tool's words; a link loop.
    *[(["pack", "--library", "Vornide.dll", "--input", f"bad/forbidden/{i}", "--output", OUT], 1,
       (f"'data/{''.join(f'{chr(92)}x{ord(c):02X}' if c < ' ' else c for c in name)}' is not a path the game can open",
        f"U+{ord(name[1]):04X}" if name[1] < " " else f"holds '{name[1]}'"), (), "all")
      for i, name in enumerate(FORBIDDEN_NAMES)],
    (["pack", "--library", "Vornide.dll", "--input", "bad/loop", "--output", OUT], 1,
     "is a link that leads round in a loop", (), "native"),
]


def write(path, content):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb") as file:
        file.write(content if isinstance(content, bytes) else content.encode())


def stand_in_dll(text):
    """What passes for a 32-bit Windows DLL: a DOS header pointing at the PE signature, a COFF header
    for x86 marked as a DLL and the start of a PE32 optional header; then text."""
    dos = b"MZ" + bytes(0x3A) + (0x40).to_bytes(4, "little")
    coff = (0x14C).to_bytes(2, "little") + bytes(14) + (0xE0).to_bytes(2, "little") + (0x2102).to_bytes(2, "little")
    optional = (0x10B).to_bytes(2, "little") + bytes(0xE0 - 2)
    return dos + b"PE\0\0" + coff + optional + text.encode()


def make_fixtures(work, native):
    write(f"{work}/Vornide.dll", stand_in_dll("stand-in library"))
    write(f"{work}/Other.dll", stand_in_dll("another library"))
    write(f"{work}/empty.dll", b"")
    write(f"{work}/notes.txt", "not a library")
    os.mkfifo(f"{work}/pipe")
    write(f"{work}/翻訳/a.txt", "hello " * 40)
    write(f"{work}/翻訳/脚本/台詞.txt", "「こんにちは」" * 20)
    write(f"{work}/翻訳/中文/说明.txt", "说明" * 20)
    os.makedirs(f"{work}/空/中")
    os.makedirs(f"{work}/出力")
    os.makedirs(f"{work}/{DEEP}")
    write(f"{work}/good/{LONGEST}", "the longest path a key can have")
    bad = f"{work}/bad"
    write(f"{bad}/dot/ok.txt", "ok")
    write(f"{bad}/dot/trail.", "x")
    write(f"{bad}/space/sub /a.txt", "x")
    write(f"{bad}/colon/co:lon.txt", "x")
    write(f"{bad}/device/Nul", "x")
    for i, name in enumerate(DEVICE_NAMES):
        write(f"{bad}/devices/{i}/data/ok.txt", "ok")
        write(f"{bad}/devices/{i}/data/{name}", "the bytes of a file, not of a device")
    write(f"{bad}/wave/波〜.txt", "x")
    write(f"{bad}/decomposed/か\u3099.txt", "x")
    write(f"{bad}/long/{TOO_LONG}", "x")
    write(f"{bad}/case/Data/a.txt", "1")
    write(f"{bad}/case/data/A.txt", "2")
    write(f"{bad}/manifest/Internal/Manifest", "not a manifest")
    write(f"{bad}/pipe/a.txt", "read before the pipe")
    os.mkfifo(f"{bad}/pipe/p")
    os.makedirs(f"{bad}/linkdir")
    os.symlink("../../翻訳/脚本", f"{bad}/linkdir/folder")
    write(f"{bad}/backslash/back\\slash", "x")
    for i, name in enumerate(FORBIDDEN_NAMES):
        write(f"{bad}/forbidden/{i}/data/ok.txt", "ok")
        write(f"{bad}/forbidden/{i}/data/{name}", "x")
    # Read in two pieces (4 MiB each); dated in the past, so that any change in place shows.
    for name, content in [("cut/big.bin", os.urandom(5 * MiB)), ("grow/big.bin", os.urandom(5 * MiB)),
                          ("same/big.txt", b"".join(b"line %d of the script\n" % i for i in range(250_000))),
                          ("small/small.txt", b"a line of the script\n" * 100)]:
        write(f"{work}/change/{name}", content)
        os.utime(f"{work}/change/{name}", (978_307_200, 978_307_200))
    write(f"{work}/large/noise.bin", os.urandom(3 * MiB))
    write(f"{work}/fit/noise.bin", os.urandom(400 * 1024))
    write(f"{work}/flip/noise.bin", os.urandom(4000))  # stored in raw blocks: changed bytes still decode
    for name in ["a.bin", "b.bin"]:
        write(f"{work}/preload/{name}", os.urandom(MiB))
    write(f"{work}/quote/it's.bin", os.urandom(400 * 1024))
    write(f"{work}/edge/plain.bin", os.urandom(3 * MiB + 1))
    write(f"{work}/oom/noise.bin", os.urandom(3 * MiB))
    for folder, name in [("late", "z.bin"), ("huge", "huge.bin")]:
        write(f"{work}/{folder}/a.bin", os.urandom(MiB))
    # Never read: refused for their size alone.
    with open(f"{work}/late/z.bin", "wb") as file:
        file.truncate(2 << 30)
    if not native:
        with open(f"{work}/huge/huge.bin", "wb") as file:
            file.truncate(2_147_483_640)
    write(f"{work}/rules/a.bin", os.urandom(MiB))
    write(f"{work}/rules/z.txt", "a file stored plain cannot be preloaded")
    for name in ["data/説.txt", "data/ab.txt", "voice/説.ogg", "voice/abc.ogg", "voice/戦闘曲.ogg"]:
        write(f"{work}/chars/{name}", os.urandom(100))
    write(f"{work}/real/pkg.bin", "the old package")
    write(f"{work}/held/Quillmere_cn.bin", "the old package")
    os.symlink("../real/pkg.bin", f"{work}/出力/link.bin")
    if native:
        write(os.fsencode(f"{bad}/utf8/") + b"bad\xff.txt", "x")
        os.makedirs(f"{bad}/dangling")
        os.symlink("nowhere.txt", f"{bad}/dangling/missing.txt")
        os.makedirs(f"{bad}/loop")
        write(f"{bad}/loop/ok.txt", "ok")
        os.symlink("b", f"{bad}/loop/a")
        os.symlink("a", f"{bad}/loop/b")
        os.symlink("../nowhere/pkg.bin", f"{work}/出力/dangling.bin")
        os.makedirs(f"{work}/linked")
        os.symlink("../翻訳/a.txt", f"{work}/linked/a.txt")


def snapshot(root):
    state = {}
    for folder, folders, files in os.walk(root):
        for name in folders + files:
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, root)
            if os.path.islink(path):
                state[relative] = "link to " + os.readlink(path)
            elif os.path.isdir(path):
                state[relative] = "folder"
            elif stat.S_ISFIFO(os.stat(path).st_mode):
                state[relative] = "pipe"
            elif os.path.getsize(path) > 64 * MiB:
                # Never read whole (sparse files of gigabytes): told by their size and time.
                info = os.stat(path)
                state[relative] = f"{info.st_size} bytes of {info.st_mtime_ns}"
            else:
                with open(path, "rb") as file:
                    state[relative] = hashlib.sha256(file.read()).hexdigest()
    return state


PAUSED = "vornide-pack.paused"  # made by the test build while it waits between two reads


def wait_for_pause(process, work, deadline):
    """Whether the tool has come to the pause of VORNIDE_PACK_TEST_PAUSE (false: it ended first or took
    too long)."""
    while not os.path.exists(f"{work}/{PAUSED}"):
        if process.poll() is not None or time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def run_case(command, work, args, extras):
    """Runs one case; returns the exit code (None if it did not end) and the output, and says so in the
    output when a case that changes a file never came to the pause between two reads of it."""
    env = dict(os.environ, **extras.get("seams", {}))
    if "change" in extras:
        env["VORNIDE_PACK_TEST_PAUSE"] = extras["change"][1]
    # Stdin is not the console: nothing may wait for the person running the tool.
    process = subprocess.Popen(command + args, cwd=work, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    deadline = time.monotonic() + 120
    if "change" in extras:
        file, _, change = extras["change"]
        paused = wait_for_pause(process, work, deadline)
        if paused:
            change(f"{work}/{file}")
            os.remove(f"{work}/{PAUSED}")
    try:
        out, err = process.communicate(timeout=max(1, deadline - time.monotonic()))
        returncode = process.returncode
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
        returncode = None
    text = (out + err).decode("utf-8", errors="replace")
    if "change" in extras and not paused:
        text += f"\n(the tool never paused between two reads of {extras['change'][1]})"
    return returncode, text


def hold(seams, work, path):
    """Starts a Windows program that holds the file at path open, as the library holds its package while
    the game runs, until release; None if it never came to hold it."""
    process = subprocess.Popen(seams + ["--help"], cwd=work, env=dict(os.environ, **settings(HOLD=path)),
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if wait_for_pause(process, work, time.monotonic() + 120):
        return process
    process.kill()
    process.wait()
    return None


def release(holder, work):
    os.remove(f"{work}/{PAUSED}")
    holder.wait(timeout=120)


def run_table(command, seams, work, native):
    make_fixtures(work, native)
    verbatim = "\\\\?\\Z:" + work.replace("/", "\\")
    failures = 0
    for args, code, fragments, changes, where, *more in CASES:
        if where != "all" and where != ("native" if native else "windows"):
            continue
        extras = more[0] if more else {}
        args = [arg.replace("{verbatim}", verbatim) for arg in args]
        if "prepare" in extras:
            extras["prepare"](work)
        holder = hold(seams, work, extras["hold"]) if "hold" in extras else None
        before = snapshot(work)
        problems = []
        if "hold" in extras and holder is None:
            problems.append(f"no program came to hold {extras['hold']} open")
        returncode, text = run_case(seams if "seams" in extras or "change" in extras else command, work, args, extras)
        if returncode is None:
            problems.append("did not end within 120 s")
        after = snapshot(work)
        if holder is not None:
            release(holder, work)
        if returncode not in (code, None):
            problems.append(f"exit {returncode}, expected {code}")
        for fragment in (fragments,) if isinstance(fragments, str) else fragments:
            fragment = fragment.replace("{q}", "'" if native else '"')
            if fragment.startswith("!") and fragment[1:] in text:
                problems.append(f"{fragment[1:]!r} in the output")
            elif not fragment.startswith("!") and fragment not in text:
                problems.append(f"no {fragment!r} in the output")
        allowed = {os.path.normpath(path) for path in changes}
        # The input file a case changes is the test's doing, and so is the marker of a pause (a holder's marker
        # may still be being written when the snapshot before is taken).
        for ours in ([extras["change"][0]] if "change" in extras else []) + [PAUSED]:
            before.pop(os.path.normpath(ours), None)
            after.pop(os.path.normpath(ours), None)
        for path in sorted(set(before) | set(after)):
            if path in allowed:
                if before.get(path) == after.get(path):
                    problems.append(f"{path} was not written")
            elif before.get(path) != after.get(path):
                what = "left behind" if path not in before else "removed" if path not in after else "changed"
                problems.append(f"{path} {what}")
        if problems:
            failures += 1
            print(f"FAIL vornide-pack {' '.join(args)}\n  " + "\n  ".join(problems) + "\n  output: " +
                  text.replace("\n", "\n          "))
    print(f"{failures} of the cases failed" if failures else "every case passed")
    return failures == 0


def settle_wine(folder):
    """Waits until the Wine server has closed the handles of a Windows program that ended at once.
    Its Unix process ends first; the server notices a moment later and only then closes the handles,
    which deletes a temporary file marked for deletion. What is left after a minute stays."""
    deadline = time.monotonic() + 60
    while any(entry.endswith(".tmp") for entry in os.listdir(folder)) and time.monotonic() < deadline:
        time.sleep(0.05)


def run_interrupt(command, work, name, emulated):
    """Ends a pack part way: by the signal `name` between two reads of its one file, while its
    temporary file is being written, or (XFSZ) by a limit on file sizes below what the package needs."""
    # Text-like and read in several pieces.
    words = [w.encode() for w in "the quick brown fox jumps over a lazy dog 翻訳 补丁 台詞".split()]
    import random
    rng = random.Random(11)
    big = b" ".join(rng.choice(words) for _ in range(3_000_000))
    write(f"{work}/input/big.txt", big)
    write(f"{work}/Vornide.dll", stand_in_dll("stand-in library"))
    write(f"{work}/game/Quillmere_cn.bin", "the old package")
    before = snapshot(f"{work}/game")

    def limit_file_size():
        resource.setrlimit(resource.RLIMIT_FSIZE, (64 * 1024, resource.RLIM_INFINITY))

    process = subprocess.Popen(command + ["pack", "--library", "Vornide.dll", "--input", "input",
                                          "--output", "game/Quillmere_cn.bin"],
                               cwd=work, env=dict(os.environ, **settings(PAUSE="big.txt") if name != "XFSZ" else {}),
                               stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               preexec_fn=limit_file_size if name == "XFSZ" else None)
    if name != "XFSZ":
        if not wait_for_pause(process, work, time.monotonic() + 300):
            process.kill()
            print("FAIL the pack ended or took too long before it read its file:",
                  process.communicate()[0].decode(errors="replace"))
            return False
        process.send_signal(getattr(signal, "SIG" + name))
    try:
        output = process.communicate(timeout=600 if name == "XFSZ" else 120)[0].decode(errors="replace")
    except subprocess.TimeoutExpired:
        process.kill()
        print(f"FAIL the pack did not end after SIG{name}")
        return False
    if emulated:
        settle_wine(f"{work}/game")
    after = snapshot(f"{work}/game")
    ok = True
    if process.returncode == 0:
        print(f"FAIL the pack ended by SIG{name} reported success:", output)
        ok = False
    if after != before:
        print(f"FAIL the pack ended by SIG{name} left", sorted(set(after) - set(before)) or "a changed package")
        ok = False
    if ok:
        print(f"pack ended by SIG{name}: exit {process.returncode}, game folder as it was; output: {output.strip()}")
    return ok


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pack", required=True)
    parser.add_argument("--pack-seams", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--work", required=True)
    parser.add_argument("--interrupt", choices=["INT", "TERM", "HUP", "QUIT", "KILL", "XFSZ"])
    options = parser.parse_args()
    work = os.path.abspath(options.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    command, seams = ([os.path.abspath(path) for path in [options.emulator, program] if path]
                      for program in [options.pack, options.pack_seams])
    if options.interrupt:
        ok = run_interrupt(seams, work, options.interrupt, emulated=bool(options.emulator))
    else:
        ok = run_table(command, seams, work, native=not options.emulator)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
