#!/usr/bin/python3
"""The reading of a data file in shares over P ranks against the single-process reader, with the row limit
lowered so that files of a few hundred rows reach it: the same rows, values and width, or the same message,
for P = 1 to 4. The limit is met at the line of the first row beyond it, wherever that row lies among the
ranks, and before a refused line further on, as a single reading meets it.

    test_mpi_share_reader.py build/tests/mpi/share_reader_probe [unittest args]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from mpi_launch import RANK_COUNTS, mpirun, require_mpirun

PROBE = None


def rows_text(count, start=0, width=2):
    return "".join(" ".join(str(start + i + j) for j in range(width)) + "\n" for i in range(count))


ragged = "".join(("  " if i % 5 == 0 else "") + f"{i} {i * 1.25!r}" + ("\r" if i % 3 == 0 else "") + "\n" +
                 ("\n" if i % 11 == 0 else "") + ("9" * 40 + " 1\n" if i % 17 == 0 else "") for i in range(150))

# (what, data file text, row limit)
CASES = [
    ("the limit before a word further on", rows_text(100) + "1 x\n" + rows_text(20), 37),
    ("the limit before a wrong width further on", rows_text(100) + "1 2 3\n", 61),
    ("a word before the limit", rows_text(10) + "1 x\n" + rows_text(100), 37),
    ("a wrong width on the row beyond the limit", rows_text(37) + "1 2 3\n" + rows_text(10), 37),
    ("exactly the limit", rows_text(100), 100),
    ("one row beyond the limit", rows_text(101), 100),
    ("one row beyond, the last line without its newline", rows_text(100) + "7 8", 100),
    ("the limit at every quarter", rows_text(200), 50),
    ("the limit of one row", rows_text(3), 1),
    ("ragged lines, empty ones, DOS line ends", ragged, 120),
    ("ragged lines within the limit", ragged, 1000),
    ("empty lines first, then beyond the limit", "\n" * 3000 + rows_text(40), 39),
]


def dos_cut_within_line_end(ranks):
    """Rows of two values, a bad last one, with DOS line ends; the first row padded with blanks so that the first
    rank boundary of `ranks` falls between the '\\r' and the '\\n' of a line end."""
    for pad in range(64):
        text = "1 2" + " " * pad + "\r\n" + rows_text(150).replace("\n", "\r\n") + "7 x\r\n"
        at = len(text) // ranks
        if text[at - 1:at + 1] == "\r\n":
            return text
    raise AssertionError("no padding puts a boundary within a line end")


class ShareReaderTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vexo_shares_")
        self.addCleanup(shutil.rmtree, self.dir)

    def reading(self, command):
        p = subprocess.run(command, cwd=self.dir, capture_output=True, text=True, timeout=300)
        return p.returncode, p.stdout, p.stderr

    def test_shares_read_as_one_file(self):
        path = os.path.join(self.dir, "d.txt")
        for what, text, limit in CASES:
            with open(path, "w", newline="") as f:
                f.write(text)
            expected = self.reading([PROBE, "single", "d.txt", str(limit)])
            self.assertIn(expected[0], (0, 1), expected)
            for ranks in RANK_COUNTS:
                with self.subTest(what, ranks=ranks):
                    self.assertEqual(self.reading(mpirun(ranks, PROBE, ["shares", "d.txt", str(limit)])), expected)


    def test_line_ends_of_every_kind_read_as_unix_line_ends(self):
        # Each file against the single reading of its Unix version: old Mac line ends, CR, CRLF and LF in turn
        # around empty lines ("\\r\\r\\n", "\\n\\r"), and rank boundaries within a "\\r\\n".
        path = os.path.join(self.dir, "d.txt")
        ends = ["\r", "\r\n", "\n"]
        mixed = "".join(line + ends[i % 3] for i, line in enumerate(ragged.replace("\r", "").split("\n")[:-1]))
        cases = [("old Mac line ends", ragged.replace("\r\n", "\n").replace("\n", "\r"), 1000),
                 ("old Mac line ends beyond the limit", ragged.replace("\r\n", "\n").replace("\n", "\r"), 120),
                 ("CR, CRLF and LF in turn", mixed, 1000)]
        cases += [(f"a boundary of {ranks} ranks within a line end", dos_cut_within_line_end(ranks), 1000)
                  for ranks in RANK_COUNTS if ranks > 1]
        for what, text, limit in cases:
            with open(path, "w", newline="") as f:
                f.write(text.replace("\r\n", "\n").replace("\r", "\n"))
            expected = self.reading([PROBE, "single", "d.txt", str(limit)])
            self.assertIn(expected[0], (0, 1), expected)
            with open(path, "w", newline="") as f:
                f.write(text)
            for ranks in RANK_COUNTS:
                with self.subTest(what, ranks=ranks):
                    self.assertEqual(self.reading(mpirun(ranks, PROBE, ["shares", "d.txt", str(limit)])), expected)


def main():
    global PROBE
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("probe", help="path of share_reader_probe")
    args, rest = parser.parse_known_args()
    require_mpirun()
    PROBE = os.path.abspath(args.probe)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
