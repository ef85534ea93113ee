#!/usr/bin/env python3
"""The AVX2 copy of the tree-file reader shares no code with the baseline
copy: its object file defines no symbol the linker could take for both (an
inline function, a template instance) but its own entry. Such a symbol
would run AVX2 instructions on every processor, and end the program with
SIGILL where there is no AVX2; this test fails instead.

    reader_copy_symbols.py LIBRARY  (the static library holding both copies)
"""

import subprocess
import sys

ENTRY = "_Z19read_tree_file_avx2PKc"

listing = subprocess.run(["nm", "--defined-only", "-g", sys.argv[1]], check=True, stdout=subprocess.PIPE,
                         text=True).stdout
member, shared = None, []
for line in listing.splitlines():
    if line.endswith(":"):
        member = line[:-1]
    elif member is not None and "tree_reader_avx2" in member and line.strip():
        symbol = line.split()[-1]
        if symbol != ENTRY:
            shared.append(symbol)
if member is None or not any("tree_reader_avx2" in m for m in listing.splitlines() if m.endswith(":")):
    sys.exit("reader_copy_symbols: no object of the AVX2 copy in " + sys.argv[1])
if shared:
    sys.exit("reader_copy_symbols: the AVX2 copy defines symbols the linker may share: " + " ".join(shared))
print("the AVX2 copy defines only", ENTRY)
