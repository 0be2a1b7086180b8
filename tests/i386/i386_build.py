"""Locating the programs of the 32-bit build for the tests of this folder.

A test exits with SKIP when the 32-bit program it needs was not built, so that a plain 64-bit build folder
runs its other tests; `make test` always builds the 32-bit programs first, so there nothing is skipped.
"""
import os
import sys

SKIP = 77  # ctest's SKIP_RETURN_CODE of these tests


def elf_kind(path):
    """(word size in bits, machine) of an ELF executable, e.g. (32, 'i386'); None if not an ELF file."""
    with open(path, "rb") as f:
        head = f.read(20)
    if len(head) < 20 or head[:4] != b"\x7fELF":
        return None
    bits = {1: 32, 2: 64}.get(head[4])
    machine = int.from_bytes(head[18:20], "little")
    return bits, {3: "i386", 62: "x86-64"}.get(machine, str(machine))


def program_32(build_dir, name):
    """Path of program `name` of the 32-bit build in `build_dir`; skips the test when it was not built and
    fails it when the file there is not a 32-bit x86 executable (a folder configured without the toolchain)."""
    path = os.path.abspath(os.path.join(build_dir, "tools", name))
    if not os.access(path, os.X_OK):
        print(f"SKIP: no 32-bit {name} at {path} (build it with `make build32`)")
        sys.exit(SKIP)
    kind = elf_kind(path)
    if kind != (32, "i386"):
        sys.exit(f"FAIL: {path} is not a 32-bit x86 executable ({kind}); configure its folder afresh with "
                 "cmake/toolchain-i386.cmake")
    return path
