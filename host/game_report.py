"""Reads the report that stand_in_game.exe writes with --report: one "key=value" line each, in UTF-8.
A key that stands twice keeps its first value."""
import pathlib


def read_report(path):
    report = {}
    for line in pathlib.Path(path).read_text(encoding="utf-8").splitlines():
        key, _, value = line.partition("=")
        report.setdefault(key, value)
    return report
