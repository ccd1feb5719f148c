#!/usr/bin/env python3
"""vornide-pack from the command line, as a translator runs it: a table of cases, each with its
arguments, the exit code, a fragment of the message and the files it may create or change (every
other file under the scratch folder must be left exactly as it was). With --interrupt, a pack is
interrupted instead (SIGINT; Wine turns it into the console's Ctrl-C event) and must leave no
temporary file and the old package untouched.

    pack_cli.py --pack VORNIDE_PACK [--emulator WINE_WRAPPER] --work SCRATCH [--interrupt]

Run natively and, through the Wine wrapper, under code pages 932, 936 and 1252 (LC_ALL).
"""
import argparse
import hashlib
import os
import shutil
import signal
import subprocess
import sys
import time

LONG_A, LONG_B = "d" * 120, "e" * 120
# Relative paths of 256 and 257 characters: the longest the library's path keys can produce, and one more.
LONGEST = f"{LONG_A}/{LONG_B}/{'f' * 14}"
TOO_LONG = f"{LONG_A}/{LONG_B}/{'f' * 15}"
# A package folder whose absolute path is far beyond the library's 260 characters.
DEEP = "/".join(["deep"] + ["g" * 100] * 3)

OUT = "出力/Quillmere_cn.bin"
PACK = ["pack", "--library", "Vornide.dll", "--input", "翻訳"]

# (arguments, exit code, message fragment, files created or changed, where: all / native / windows)
CASES = [
    ([], 2, "usage:", (), "all"),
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
    (PACK + ["--output", OUT, "--method", "*=store", "--preload", "脚本/*"], 1, "cannot be preloaded", (), "all"),
    (PACK + ["--output", OUT, "--level", "0"], 1, "zstd level must be between 1 and", (), "all"),
    # Files the game could never open, and links.
    (["pack", "--library", "Vornide.dll", "--input", "bad/dot", "--output", OUT], 1, "'trail.' ends in a dot", (), "all"),
    (["pack", "--library", "Vornide.dll", "--input", "bad/space", "--output", OUT], 1, "'sub ' ends in a space", (), "all"),
    (["pack", "--library", "Vornide.dll", "--input", "bad/backslash", "--output", OUT], 1, "'back\\slash' holds a backslash", (), "all"),
    (["pack", "--library", "Vornide.dll", "--input", "bad/colon", "--output", OUT], 1, "'co:lon.txt' holds a colon", (), "all"),
    (["pack", "--library", "Vornide.dll", "--input", "bad/device", "--output", OUT], 1, "'Nul' is a device name", (), "all"),
    (["pack", "--library", "Vornide.dll", "--input", "bad/long", "--output", OUT], 1, "is 257 characters long", (), "all"),
    (["pack", "--library", "Vornide.dll", "--input", "bad/case", "--output", OUT], 1, "differ only in letter case", (), "all"),
    (["pack", "--library", "Vornide.dll", "--input", "bad/utf8", "--output", OUT], 1, "'bad\\xFF.txt' is not valid UTF-8", (), "native"),
    (["pack", "--library", "Vornide.dll", "--input", "bad/manifest", "--output", OUT], 1, "would take the manifest's place", (), "all"),
    (["pack", "--library", "Vornide.dll", "--input", "bad/dangling", "--output", OUT], 1, "'missing.txt' is a link to something that does not exist", (), "native"),
    (["pack", "--library", "Vornide.dll", "--input", "bad/linkdir", "--output", OUT], 1, "'folder' is a link to a folder", (), "all"),
    (["pack", "--library", "Vornide.dll", "--input", "good", "--output", "出力/good.bin"], 0, "wrote", ("出力/good.bin",), "all"),
    # A package that is there but cannot be used, each with its reason.
    (["list", "--library", "Other.dll", OUT], 1, "made for another library file", (), "all"),
    (["list", "--library", "Vornide.dll", "不在.bin"], 1, "cannot open package '不在.bin': ", (), "all"),
    (["list", "--library", "Vornide.dll", "出力"], 1, "package '出力' is a folder", (), "all"),
    (["list", "--library", "翻訳", OUT], 1, "library file '翻訳' is a folder", (), "all"),
    (["pack", "--library", "Vornide.dll", "--input", "翻訳", "--output", f"{DEEP}/Quillmere_cn.bin"], 0, "3 files",
     (f"{DEEP}/Quillmere_cn.bin",), "all"),
    (["list", "--library", "Vornide.dll", f"{DEEP}/Quillmere_cn.bin"], 1, "too long for the library", (), "all"),
]


def write(path, content):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb") as file:
        file.write(content if isinstance(content, bytes) else content.encode())


def make_fixtures(work, native):
    write(f"{work}/Vornide.dll", "stand-in library")
    write(f"{work}/Other.dll", "another library")
    write(f"{work}/翻訳/a.txt", "hello " * 40)
    write(f"{work}/翻訳/脚本/台詞.txt", "「こんにちは」" * 20)
    write(f"{work}/翻訳/中文/说明.txt", "说明" * 20)
    os.makedirs(f"{work}/出力")
    os.makedirs(f"{work}/{DEEP}")
    write(f"{work}/good/{LONGEST}", "the longest path a key can have")
    bad = f"{work}/bad"
    write(f"{bad}/dot/ok.txt", "ok")
    write(f"{bad}/dot/trail.", "x")
    write(f"{bad}/space/sub /a.txt", "x")
    write(f"{bad}/colon/co:lon.txt", "x")
    write(f"{bad}/device/Nul", "x")
    write(f"{bad}/long/{TOO_LONG}", "x")
    write(f"{bad}/case/Data/a.txt", "1")
    write(f"{bad}/case/data/A.txt", "2")
    write(f"{bad}/manifest/Internal/Manifest", "not a manifest")
    os.makedirs(f"{bad}/linkdir")
    os.symlink("../../翻訳/脚本", f"{bad}/linkdir/folder")
    write(f"{bad}/backslash/back\\slash", "x")
    if native:
        write(os.fsencode(f"{bad}/utf8/") + b"bad\xff.txt", "x")
        os.makedirs(f"{bad}/dangling")
        os.symlink("nowhere.txt", f"{bad}/dangling/missing.txt")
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
            else:
                with open(path, "rb") as file:
                    state[relative] = hashlib.sha256(file.read()).hexdigest()
    return state


def run_table(command, work, native):
    make_fixtures(work, native)
    failures = 0
    for args, code, fragment, changes, where in CASES:
        if where != "all" and where != ("native" if native else "windows"):
            continue
        before = snapshot(work)
        result = subprocess.run(command + args, cwd=work, capture_output=True, timeout=600)
        text = (result.stdout + result.stderr).decode("utf-8", errors="replace")
        after = snapshot(work)
        problems = []
        if result.returncode != code:
            problems.append(f"exit {result.returncode}, expected {code}")
        if fragment not in text:
            problems.append(f"no {fragment!r} in the output")
        allowed = {os.path.normpath(path) for path in changes}
        for path in sorted(set(before) | set(after)):
            if path in allowed:
                if path not in after:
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


def run_interrupt(command, work):
    """Interrupts a pack while its temporary file is being written."""
    # Text-like and large enough that level 19 takes seconds (minutes under Wine).
    words = [w.encode() for w in "the quick brown fox jumps over a lazy dog 翻訳 补丁 台詞".split()]
    import random
    rng = random.Random(11)
    big = b" ".join(rng.choice(words) for _ in range(3_000_000))
    write(f"{work}/input/big.txt", big)
    write(f"{work}/Vornide.dll", "stand-in library")
    write(f"{work}/game/Quillmere_cn.bin", "the old package")
    before = snapshot(f"{work}/game")
    process = subprocess.Popen(command + ["pack", "--library", "Vornide.dll", "--input", "input",
                                          "--output", "game/Quillmere_cn.bin"],
                               cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 300
    while not any(name.endswith(".tmp") for name in os.listdir(f"{work}/game")):
        if process.poll() is not None or time.monotonic() > deadline:
            process.kill()
            print("FAIL the pack ended or took too long before its temporary file appeared:",
                  process.communicate()[0].decode(errors="replace"))
            return False
        time.sleep(0.01)
    process.send_signal(signal.SIGINT)
    try:
        output = process.communicate(timeout=120)[0].decode(errors="replace")
    except subprocess.TimeoutExpired:
        process.kill()
        print("FAIL the pack did not end after the interrupt")
        return False
    after = snapshot(f"{work}/game")
    ok = True
    if process.returncode == 0:
        print("FAIL the interrupted pack reported success:", output)
        ok = False
    if after != before:
        print("FAIL the interrupted pack left", sorted(set(after) - set(before)) or "a changed package")
        ok = False
    if ok:
        print(f"interrupted pack: exit {process.returncode}, game folder as it was")
    return ok


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pack", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--work", required=True)
    parser.add_argument("--interrupt", action="store_true")
    options = parser.parse_args()
    work = os.path.abspath(options.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    command = [os.path.abspath(path) for path in [options.emulator, options.pack] if path]
    if options.interrupt:
        ok = run_interrupt(command, work)
    else:
        ok = run_table(command, work, native=not options.emulator)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
