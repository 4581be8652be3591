"""Compiles and runs the C# declarations and program of docs/hosts.md with mono,
against the Linux library (only the library's name changes), and holds every
line it prints to the same calls made through ctypes.

    csharp_host.py HOSTS_MD LIBRARY WORK_DIR
"""
import ctypes
import os
import re
import struct
import subprocess
import sys

DLL_LINE = 'const string Dll = "qor_aux.dll";'
CELLS = {"filter": 15, "vexa": 33, "sort": 128, "avg": 128, "raw": 11, "hist": 62, "rsi": 20}
BARS = 80
MISSING_BAR = 45
LOAD_CANNOT_OPEN = 1


def csharp_source(markdown_path, library):
    with open(markdown_path, encoding="utf-8") as f:
        blocks = re.findall(r"```csharp\n(.*?)```", f.read(), re.S)
    if len(blocks) != 1:
        sys.exit(f"{markdown_path}: {len(blocks)} csharp blocks, expected 1")
    if blocks[0].count(DLL_LINE) != 1:
        sys.exit(f"{markdown_path}: the C# block does not name the DLL as {DLL_LINE}")
    return blocks[0].replace(DLL_LINE, f'const string Dll = "{library}";')


def bits(value):
    return "%08x" % struct.unpack("<I", struct.pack("<f", value))[0]


def bind(library):
    lib = ctypes.CDLL(library)
    f, h, p = ctypes.c_float, ctypes.c_int16, ctypes.c_void_p
    for name, result, args in [
        ("LIBMAIN", h, [ctypes.c_uint16] * 3 + [ctypes.c_char_p]),
        ("WEP", h, [h]),
        ("VEXA_INIT2", None, [p] * 3),
        ("VEXA_UPDATE2", f, [f, f, f] + [p] * 6),
        ("RSI_INIT2", None, [p]),
        ("RSI_UPDATE2", f, [f, f, p]),
        ("XAL_TAVO_OPEN", h, [h, ctypes.c_char_p]),
        ("TAVO_LOAD", h, [h, ctypes.c_char_p, p]),
        ("TAVO_INPUT", h, [h, h, f]),
        ("TAVO_OUTPUT", h, [h, h, ctypes.POINTER(f)]),
        ("TAVO_SHAPE", h, [h, ctypes.POINTER(h), ctypes.POINTER(h)]),
        ("TAVO_SET_REPORTER", h, [p, p, p]),
    ]:
        getattr(lib, name).restype = result
        getattr(lib, name).argtypes = args
    return lib


def expected_lines(lib, work):
    """What the C# program must print, from the same calls through ctypes."""
    lines = [f"LIBMAIN {lib.LIBMAIN(0, 0, 0, b'')}"]
    arrays = {name: (ctypes.c_double * n)() for name, n in CELLS.items()}
    a = arrays
    lib.VEXA_INIT2(a["filter"], a["vexa"], a["sort"])
    lib.RSI_INIT2(a["rsi"])
    for bar in range(1, BARS + 1):
        price = float("nan") if bar == MISSING_BAR else 100 + 0.5 * bar + 0.25 * (bar * 37 % 23)
        average = lib.VEXA_UPDATE2(price, 14, 0, a["filter"], a["vexa"], a["sort"], a["avg"],
                                   a["raw"], a["hist"])
        index = lib.RSI_UPDATE2(price, 14, a["rsi"])
        lines.append(f"bar {bar} {bits(average)} {bits(index)}")

    path = os.path.join(work, "two_inputs.coef").encode()
    lines.append(f"load {lib.TAVO_LOAD(1, path, None)} kind 0")
    rows, columns = ctypes.c_int16(), ctypes.c_int16()
    lib.TAVO_SHAPE(1, rows, columns)
    lines.append(f"shape {rows.value} x {columns.value}")
    lib.TAVO_INPUT(1, 1, 14)
    lib.TAVO_INPUT(1, 2, 25)
    out1, out2 = ctypes.c_float(), ctypes.c_float()
    lib.TAVO_OUTPUT(1, 1, out1)
    lib.TAVO_OUTPUT(1, 2, out2)
    lines.append(f"outputs {bits(out1.value)} {bits(out2.value)}")

    missing = os.path.join(work, "missing.coef").encode()
    loaded = lib.TAVO_LOAD(2, missing, None)
    lines.append(f"missing {loaded} kind {LOAD_CANNOT_OPEN} cannot open True")
    reports = []
    report_type = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p,
                                   ctypes.c_uint16)
    report = report_type(lambda _, text, title, style: reports.append((title, text)))
    lib.TAVO_SET_REPORTER(ctypes.cast(report, ctypes.c_void_p), None, None)
    opened = lib.XAL_TAVO_OPEN(2, missing)
    lib.TAVO_SET_REPORTER(None, None, None)
    lines += [f"report: {title.decode()}: {text.decode()}" for title, text in reports]
    lines.append(f"open {opened}")
    lines.append(f"WEP {lib.WEP(0)}")
    lib.TAVO_SHAPE(1, rows, columns)
    lines.append(f"shape {rows.value} x {columns.value}")
    return lines


def main():
    markdown, library, work = sys.argv[1:4]
    library = os.path.abspath(library)
    os.makedirs(work, exist_ok=True)
    source = os.path.join(work, "host.cs")
    with open(source, "w", encoding="utf-8") as f:
        f.write(csharp_source(markdown, library))
    program = os.path.join(work, "host.exe")
    subprocess.run(["mcs", "-warnaserror", "-out:" + program, source], check=True)
    run = subprocess.run(["mono", program, work], check=True, capture_output=True, text=True)
    got = run.stdout.splitlines()
    want = expected_lines(bind(library), work)
    if got != want:
        for number, (g, w) in enumerate(zip(got + [""] * len(want), want + [""] * len(got))):
            if g != w:
                print(f"line {number + 1}: C# printed {g!r}, the library gives {w!r}")
        sys.exit(1)
    print(f"C# host: {len(got)} lines as the library gives them")


if __name__ == "__main__":
    main()
