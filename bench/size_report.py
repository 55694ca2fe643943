#!/usr/bin/env python3
"""Where the bytes of the installed commands come from.

    bench/size_report.py BUILD_DIR [BUILD_DIR ...]

For each build folder (the host build, build-cross/arm/build, build-cross/mipsel/build): the
stripped size of service, nvram and init, and for service the bytes of the loaded sections
(code, read-only data, initialised data, unwinding tables) by origin, read from the linker map
that the build writes beside each program (<program>.map): our own code, the C library, the C++
library, LMDB, the compiler's runtime, others. The stripped size needs the build's strip program:
it is found from the map's C library path (<triplet>-strip) or is the machine's strip.
"""
import os
import re
import subprocess
import sys
import tempfile

ORIGINS = [
    # (with link-time optimisation our code arrives as the optimiser's partitions, *.ltrans.o)
    ("our code", re.compile(r"(libtarnix_[a-z]+\.a|CMakeFiles/[a-z_]+\.dir/|\.ltrans\.o)")),
    ("libc", re.compile(r"/(libc|libm|libm-[0-9.]+|libmvec|libpthread|libresolv|libdl|librt)\.a\(")),
    ("libstdc++", re.compile(r"/lib(stdc\+\+|supc\+\+)\.a\(")),
    ("LMDB", re.compile(r"/liblmdb\.a\(")),
    ("libgcc", re.compile(r"/libgcc(_eh)?\.a\(|/crt[a-zA-Z0-9]*\.o")),
]
# Output sections that take no room in the file or are dropped by strip.
NOT_LOADED = re.compile(r"^\.(bss|tbss|debug|comment|note|stab|gnu\.warning|gnu_debug|symtab|strtab|shstrtab)")


def origin_of(path):
    for name, pattern in ORIGINS:
        if pattern.search(path):
            return name
    return "others"


def contributions(map_path):
    sums = {}
    out_section = None
    pending = None  # an input section name on a line of its own
    in_map = False
    with open(map_path, errors="replace") as f:
        for line in f:
            if not in_map:
                in_map = line.startswith("Linker script and memory map")
                continue
            if line and not line[0].isspace():
                out_section = line.split()[0] if line.strip() else out_section
                pending = None
                continue
            if out_section is None or NOT_LOADED.match(out_section):
                continue
            parts = line.split()
            if not parts:
                pending = None
                continue
            if parts[0].startswith(".") or parts[0] == "COMMON":
                if len(parts) == 1:
                    pending = parts[0]
                    continue
                fields = parts[1:]
            elif pending:
                fields = parts
            else:
                continue
            pending = None
            if len(fields) < 3 or not fields[0].startswith("0x") or not fields[1].startswith("0x"):
                continue
            size = int(fields[1], 16)
            src = " ".join(fields[2:])
            if size == 0 or src.startswith("load address"):
                continue
            key = origin_of(src)
            sums[key] = sums.get(key, 0) + size
    return sums


def strip_program(map_path):
    with open(map_path, errors="replace") as f:
        head = f.read(200000)
    m = re.search(r"/usr/lib/gcc-cross/([a-z0-9_]+-linux-gnu[a-z]*)/", head)
    return f"{m.group(1)}-strip" if m else "strip"


def stripped_size(program, strip):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "p")
        subprocess.run([strip, "-o", out, program], check=True)
        return os.path.getsize(out)


def report(build):
    service = os.path.join(build, "service")
    map_path = service + ".map"
    if not os.path.exists(map_path):
        print(f"{build}: no service.map (build it first)")
        return
    strip = strip_program(map_path)
    target = strip[:-len("-strip")] if strip != "strip" else os.uname().machine + " (host)"
    sizes = []
    for cmd in ("service", "nvram", "init"):
        path = os.path.join(build, cmd)
        if os.path.exists(path):
            sizes.append(f"{cmd} {stripped_size(path, strip):,}")
    print(f"{target}: stripped bytes: " + ", ".join(sizes))
    sums = contributions(map_path)
    total = sum(sums.values())
    for name in [o[0] for o in ORIGINS] + ["others"]:
        n = sums.get(name, 0)
        print(f"  {name:<10} {n:>10,} bytes {100.0 * n / total if total else 0:5.1f} %")
    print(f"  {'loaded':<10} {total:>10,} bytes (sections of service kept in the file)")


def main():
    if len(sys.argv) < 2:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    for build in sys.argv[1:]:
        report(build)
    return 0


if __name__ == "__main__":
    sys.exit(main())
