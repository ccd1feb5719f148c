#!/usr/bin/env python3
"""Copies a 32-bit Windows program or library without the lookup table of one imported DLL.

    drop_import_lookup.py --dll gdi32.dll INPUT OUTPUT

Older linkers and some packers leave OriginalFirstThunk at 0 in an import descriptor: the loader then reads the
imported names from the import-address table itself before it binds it, and once loaded each entry of that table
holds only its bound address. This makes such an image out of one of ours by zeroing that one field of the named
DLL's descriptor; nothing else changes. It refuses, with a message and exit status 1, an image that is not what it
expects: not a 32-bit PE image, no descriptor or more than one for the DLL, a descriptor that is already without a
lookup table or is bound, or an import-address table that does not hold the same names as the lookup table.
"""
import argparse
import os
import pathlib
import struct
import sys

DESCRIPTOR_SIZE = 20
IMPORT_DIRECTORY = 1
BOUND_IMPORT_DIRECTORY = 11


class NotExpected(Exception):
    pass


class Image:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise NotExpected("no MZ header")
        (pe,) = struct.unpack_from("<I", data, 0x3C)
        if data[pe:pe + 4] != b"PE\0\0":
            raise NotExpected("no PE signature")
        machine, sections, _, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
        optional = pe + 24
        (magic,) = struct.unpack_from("<H", data, optional)
        if machine != 0x14C or magic != 0x10B:
            raise NotExpected(f"not a 32-bit x86 image (machine {machine:#x}, optional header {magic:#x})")
        (directories,) = struct.unpack_from("<I", data, optional + 92)
        self.directories = [struct.unpack_from("<II", data, optional + 96 + 8 * i) for i in range(directories)]
        table = optional + optional_size
        self.sections = []
        for i in range(sections):
            virtual_size, address, raw_size, raw_offset = struct.unpack_from("<IIII", data, table + 40 * i + 8)
            self.sections.append((address, max(virtual_size, raw_size), raw_size, raw_offset))

    def directory(self, index):
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def offset(self, rva, size=4):
        """The file offset of `size` bytes at `rva`, which must lie in the file part of one section."""
        for address, _, raw_size, raw_offset in self.sections:
            if address <= rva and rva + size <= address + raw_size:
                return raw_offset + rva - address
        raise NotExpected(f"RVA {rva:#x} is not in the file")

    def u32(self, rva):
        return struct.unpack_from("<I", self.data, self.offset(rva))[0]

    def name(self, rva):
        start = self.offset(rva, 1)
        end = self.data.index(b"\0", start)
        return self.data[start:end].decode("ascii", errors="replace")

    def thunks(self, rva):
        """The entries of a thunk array up to its terminating zero."""
        entries = []
        while (entry := self.u32(rva + 4 * len(entries))) != 0:
            entries.append(entry)
        return entries


def lookup_field_offset(image, dll):
    """The file offset of the OriginalFirstThunk of `dll`'s one import descriptor, after checking it."""
    imports, _ = image.directory(IMPORT_DIRECTORY)
    if imports == 0:
        raise NotExpected("no import directory")
    if image.directory(BOUND_IMPORT_DIRECTORY)[0] != 0:
        raise NotExpected("the image is bound: its import-address table holds addresses, not names")
    found = []
    rva = imports
    while True:
        lookup, stamp, _, name, first = struct.unpack_from("<IIIII", image.data, image.offset(rva, DESCRIPTOR_SIZE))
        if name == 0:
            break
        if image.name(name).lower() == dll.lower():
            found.append((rva, lookup, stamp, first))
        rva += DESCRIPTOR_SIZE
    if len(found) != 1:
        raise NotExpected(f"{len(found)} import descriptors for {dll}, not one")
    rva, lookup, stamp, first = found[0]
    if lookup == 0:
        raise NotExpected(f"the descriptor for {dll} already has no lookup table")
    if stamp != 0 or first == 0:
        raise NotExpected(f"the descriptor for {dll} is bound or has no import-address table")
    names, entries = image.thunks(lookup), image.thunks(first)
    if not names or names != entries:
        raise NotExpected(f"the import-address table of {dll} does not hold the names of its lookup table")
    return image.offset(rva)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--dll", required=True)
    parser.add_argument("input", type=pathlib.Path)
    parser.add_argument("output", type=pathlib.Path)
    args = parser.parse_args()

    data = bytearray(args.input.read_bytes())
    try:
        field = lookup_field_offset(Image(bytes(data)), args.dll)
    except (NotExpected, struct.error, ValueError) as error:
        print(f"{args.input}: {error}", file=sys.stderr)
        return 1
    data[field:field + 4] = b"\0\0\0\0"
    # Written whole or not at all: a build that stops half-way leaves no image that looks finished.
    partial = args.output.with_name(args.output.name + ".partial")
    partial.write_bytes(data)
    os.replace(partial, args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
