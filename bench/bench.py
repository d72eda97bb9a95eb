#!/usr/bin/env python3
"""Times pixbake against the I/O floor (cp) and against ImageMagick.

Each case runs its commands in turn (A B C, A B C, ...) on warm files, after
one warm-up round, each run starting with nothing left to write, and reports
the median wall time of each and the median of the per-round ratios, so that
a machine whose speed drifts still compares fairly. Peak resident memory is the kernel's accounting of each command, as
GNU time reports it.

The vector level pixbake runs at is the processor's best, or the lower one
--simd names (avx2, ssse3 or plain), passed to every run as PIXBAKE_SIMD.

Usage: bench.py --pixbake PATH --png-floor PATH --inputs DIR --results FILE [--runs N] [--simd LEVEL]
"""

import argparse
import datetime
import glob
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

IMAGEMAGICK = "/usr/bin/convert"  # a directory earlier on PATH may hold another "convert"


def run(command, cwd):
    """Wall seconds and peak resident KiB of one run of a command.

    GNU time starts the command and reports its peak: a child forked straight
    from this Python process would count Python's own pages in its peak.
    Whatever the runs before left to be written goes to the disk first,
    untimed, so that no command pays for another's writes (cp -r leaves
    megabytes of them).
    """
    os.sync()
    with tempfile.NamedTemporaryFile("r") as peak_file:
        start = time.perf_counter()
        child = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak_file.name] + command, cwd=cwd,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wall = time.perf_counter() - start
        if child.returncode != 0:
            sys.exit(f"bench: {' '.join(command)} failed ({child.returncode}): "
                     f"{child.stderr.decode(errors='replace').strip()}")
        return wall, int(peak_file.read().split()[-1])


def warm(paths):
    for path in paths:
        with open(path, "rb") as f:
            while f.read(1 << 20):
                pass


def compare(commands, runs, cwd, prepare=None):
    """commands: {name: argv}. Returns {name: (walls, peaks)} over `runs` rounds.
    prepare: {name: function}, called before each run of that command, untimed."""
    prepare = prepare or {}
    for name, argv in commands.items():  # warm-up round
        prepare.get(name, lambda: None)()
        run(argv, cwd)
    results = {name: ([], []) for name in commands}
    for _ in range(runs):
        for name, argv in commands.items():
            prepare.get(name, lambda: None)()
            wall, peak = run(argv, cwd)
            results[name][0].append(wall)
            results[name][1].append(peak)
    return results


def ratio(results, a, b):
    return statistics.median(x / y for x, y in zip(results[a][0], results[b][0]))


def machine():
    model = "unknown processor"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        memory = int(f.readline().split()[1]) / (1 << 20)
    compiler = subprocess.run(["g++", "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    magick = subprocess.run([IMAGEMAGICK, "-version"], capture_output=True, text=True).stdout.splitlines()[0]
    return (f"{model}, {os.cpu_count()} cores, {memory:.0f} GiB, Linux {platform.release()}; "
            f"{compiler}; {magick.replace('Version: ', '')}")


MIB = 1 << 20


def make_tree(inputs, sprites):
    """10,000 sprites in 100 folders (the 2,000 sprites, each five times), made once."""
    tree = os.path.join(inputs, "tree")
    if not os.path.isfile(os.path.join(tree, "99", "9999.bmp")):
        for k in range(10000):
            folder = os.path.join(tree, f"{k // 100:02d}")
            os.makedirs(folder, exist_ok=True)
            shutil.copyfile(sprites[k % len(sprites)], os.path.join(folder, f"{k:04d}.bmp"))
    return tree


def tree_case(pixbake, inputs, sprites, scratch, runs):
    """pixbake --recursive --output-dir over the tree, its packets there from the
    warm-up round on, against cp -r of the tree into an empty folder each time
    (the copy before removed, untimed: one copy on the disk at a time)."""
    tree = make_tree(inputs, sprites)
    warm(sorted(glob.glob(os.path.join(tree, "*", "*.bmp"))))
    packets = os.path.join(scratch, "tree-packets")
    copies = os.path.join(scratch, "tree-copies")
    os.mkdir(packets)

    def empty_copies():
        shutil.rmtree(copies, ignore_errors=True)
        os.mkdir(copies)

    # Both through sh, as the other cases' commands of a shell's kind.
    result = compare({
        "pixbake --recursive": ["sh", "-c", f"exec '{pixbake}' --recursive --output-dir '{packets}' '{tree}'"],
        "cp -r": ["sh", "-c", f"exec cp -r '{tree}' '{copies}/tree'"],
    }, runs, inputs, prepare={"cp -r": empty_copies})
    shutil.rmtree(copies)
    return result


def compare_frames(pixbake, png_sheet, scratch, runs, cwd):
    """The PNG sheet cut into 4,096 frames of 64 x 64 against converting it
    whole, each into a fresh folder of its own every run: every packet new.
    (Emptying a folder of 4,096 packets is not pixbake's cost.)"""
    commands = {}
    for name, options in (("pixbake", []), ("pixbake --frames 64x64", ["--frames", "64x64"])):
        folder = os.path.join(scratch, "frames" if options else "whole")
        os.mkdir(folder)
        quoted = " ".join(f"'{word}'" for word in options)
        commands[name] = ["sh", "-c", f"exec '{pixbake}' {quoted} --output-dir \"$(mktemp -d -p '{folder}')\" "
                          f"'{png_sheet}'"]
    return compare(commands, runs, cwd)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pixbake", required=True)
    parser.add_argument("--png-floor", required=True)
    parser.add_argument("--inputs", required=True)
    parser.add_argument("--results", required=True)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--simd", choices=["avx2", "ssse3", "plain"])
    args = parser.parse_args()
    if args.simd:
        os.environ["PIXBAKE_SIMD"] = args.simd  # every command started from here inherits it
    pixbake = os.path.abspath(args.pixbake)
    png_floor = os.path.abspath(args.png_floor)
    inputs = os.path.abspath(args.inputs)
    scratch = tempfile.mkdtemp(prefix="pixbake-bench-", dir=inputs)
    try:
        sheets = {"sheet": "8192 × 8192 sheet, 24-bit", "sheet-noisy": "8192 × 8192 noisy sheet, 24-bit"}
        sprites = sorted(glob.glob(os.path.join(inputs, "sprites", "*.bmp")))
        formats = ["pal8", "rle8", "rgb16", "rgb24", "rgb32"]
        # The same pixel count as one wide row and as a square: (pixels, width).
        shapes = {"pal1-wide": (1 << 26, 1 << 26), "pal1-square": (1 << 26, 8192),
                  "rgb24-wide": (1 << 24, 1 << 24), "rgb24-square": (1 << 24, 4096)}
        png_sheet = os.path.join(inputs, "png", "sheet.png")
        png_sprites = sorted(glob.glob(os.path.join(inputs, "png", "sprites", "*.png")))
        batch = sorted(glob.glob(os.path.join(inputs, "batch", "*.bmp")))
        warm([os.path.join(inputs, s + ".bmp") for s in sheets] + sprites + [png_sheet] + png_sprites + batch +
             [os.path.join(inputs, "formats", f + ".bmp") for f in formats] +
             [os.path.join(inputs, "shapes", s + ".bmp") for s in shapes])
        rows = []

        # Each sheet: pixbake, the copy that bounds it from below, and the tool
        # a user would otherwise reach for.
        sheet_results = {}
        for name, title in sheets.items():
            path = os.path.join(inputs, name + ".bmp")
            sheet_results[name] = compare({
                "pixbake": [pixbake, path],
                "cp": ["cp", path, os.path.join(scratch, name + "-copy.bmp")],
                "imagemagick": [IMAGEMAGICK, path, "-define", "bmp:subtype=RGB565",
                                os.path.join(scratch, name + "-565.bmp")],
            }, args.runs, inputs)
            rows.append((title, sheet_results[name]))

        # The sheet one conversion at a time, as before batches went side by side.
        sheet_jobs = compare({
            "pixbake": [pixbake, os.path.join(inputs, "sheet.bmp")],
            "pixbake --jobs 1": [pixbake, "--jobs", "1", os.path.join(inputs, "sheet.bmp")],
        }, args.runs, inputs)

        # 2,000 sprites in one call, against one cp of the same files; every
        # core by default, and one at a time.
        copies = os.path.join(scratch, "sprites")
        os.mkdir(copies)
        sprite_result = compare({
            "pixbake": [pixbake] + sprites,
            "pixbake --jobs 1": [pixbake, "--jobs", "1"] + sprites,
            "cp": ["cp"] + sprites + [copies],
        }, args.runs, inputs)
        rows.append(("2,000 sprites, one call", sprite_result))

        # The same into an emptied folder: every packet new, none left as it
        # was because it came out the same.
        fresh = {name: os.path.join(scratch, name) for name in ("fresh-pixbake", "fresh-cp")}
        quoted = " ".join(f"'{s}'" for s in sprites)
        empty = lambda folder: f"rm -rf '{folder}' && mkdir '{folder}' && "
        fresh_result = compare({
            "pixbake": ["sh", "-c", empty(fresh["fresh-pixbake"]) +
                        f"exec '{pixbake}' --output-dir '{fresh['fresh-pixbake']}' {quoted}"],
            "cp": ["sh", "-c", empty(fresh["fresh-cp"]) + f"exec cp {quoted} '{fresh['fresh-cp']}'"],
        }, args.runs, inputs)
        rows.append(("2,000 sprites into an emptied folder", fresh_result))

        # A tree of sprites converted again, against copying it.
        tree_result = tree_case(pixbake, inputs, sprites, scratch, args.runs)
        rows.append(("10,000 sprites in 100 folders, again", tree_result))

        # 64 pictures of 1024 x 1024: every core against one.
        batch_result = compare({
            "pixbake": [pixbake] + batch,
            "pixbake --jobs 1": [pixbake, "--jobs", "1"] + batch,
        }, args.runs, inputs)
        rows.append(("64 pictures of 1024 × 1024", batch_result))

        # PNG: the RGBA sheet against decoding it alone and against ImageMagick;
        # the sprites as PNG against cp.
        png_result = compare({
            "pixbake": [pixbake, png_sheet],
            "libspng decode only": [png_floor, png_sheet],
            "imagemagick": [IMAGEMAGICK, png_sheet, "-define", "bmp:subtype=RGB565",
                            os.path.join(scratch, "png-sheet-565.bmp")],
        }, args.runs, inputs)
        rows.append(("4096 × 4096 sheet, RGBA PNG", png_result))
        frames_result = compare_frames(pixbake, png_sheet, scratch, args.runs, inputs)
        rows.append(("4096 × 4096 RGBA PNG, whole and in 4,096 frames of 64 × 64, into a fresh folder",
                     frames_result))
        png_copies = os.path.join(scratch, "png-sprites")
        os.mkdir(png_copies)
        png_sprite_result = compare({
            "pixbake": [pixbake] + png_sprites,
            "cp": ["cp"] + png_sprites + [png_copies],
        }, args.runs, inputs)
        rows.append(("2,000 RGBA PNG sprites, one call", png_sprite_result))

        # Each source format of the same 2048 × 2048 picture, per pixel against 24-bit.
        format_result = compare({f: [pixbake, os.path.join(inputs, "formats", f + ".bmp")] for f in formats},
                                args.runs, inputs)
        shape_result = compare({s: [pixbake, os.path.join(inputs, "shapes", s + ".bmp")] for s in shapes},
                               args.runs, inputs)

        peak = lambda result, name: max(result[name][1]) * 1024  # bytes
        sheet_vs_cp = max((ratio(sheet_results[s], "pixbake", "cp"), s) for s in sheets)
        sheet_vs_magick = ratio(sheet_results["sheet"], "imagemagick", "pixbake")
        sprites_vs_cp = ratio(sprite_result, "pixbake", "cp")
        worst_format = max((ratio(format_result, f, "rgb24"), f) for f in formats if f != "rgb24")
        wide_vs_square = max((ratio(shape_result, k + "-wide", k + "-square"), k) for k in ("pal1", "rgb24"))
        # Rows of at most 65,536 pixels: one cap; wider rows may add a few bytes per pixel of width.
        narrow = [(peak(sheet_results[s], "pixbake"), s) for s in sheets]
        narrow += [(peak(format_result, f), f) for f in formats]
        narrow += [(peak(shape_result, s), s) for s, (_, width) in shapes.items() if width <= 65536]
        worst_narrow = max(narrow)
        wide_extra = max(((peak(shape_result, s) - 64 * MIB) / width, s)
                         for s, (_, width) in shapes.items() if width > 65536)

        frames_vs_whole = ratio(frames_result, "pixbake --frames 64x64", "pixbake")
        level = os.environ.get("PIXBAKE_SIMD") or "the processor's best"
        lines = [
            "# Benchmark results",
            "",
            f"Run on {datetime.date.today().isoformat()}: {machine()}.",
            f"Vector level: {level}.",
            f"Median of {args.runs} alternating runs on warm files, after one warm-up round; "
            "whole-process wall time; ratios are medians of the per-round ratios.",
            "",
            "| case | command | median wall s | peak RSS MiB |",
            "|---|---|---:|---:|",
        ]
        for title, res in rows:
            for name, (walls, peaks) in res.items():
                lines.append(f"| {title} | {name} | {statistics.median(walls):.3f} | {max(peaks) / 1024:.1f} |")
        for group, res in (("2048 × 2048", format_result), ("shape", shape_result)):
            for name, (walls, peaks) in res.items():
                lines.append(f"| {group}, {name} | pixbake | {statistics.median(walls):.3f} | "
                             f"{max(peaks) / 1024:.1f} |")
        met = lambda ok: "met" if ok else "not met"
        lines += [
            "",
            "| target | figure | |",
            "|---|---:|---|",
            f"| sheets: pixbake ≤ 1.0 × cp | {sheet_vs_cp[0]:.2f} × cp ({sheet_vs_cp[1]}) "
            f"| {met(sheet_vs_cp[0] <= 1.0)} |",
            f"| sheet: ≥ 10 × faster than ImageMagick | {sheet_vs_magick:.1f} × faster "
            f"| {met(sheet_vs_magick >= 10)} |",
            f"| 2,000 sprites ≤ 1.0 × cp | {sprites_vs_cp:.2f} × cp | {met(sprites_vs_cp <= 1.0)} |",
            f"| (the same into an emptied folder: every packet new) | "
            f"{ratio(fresh_result, 'pixbake', 'cp'):.2f} × cp | |",
            f"| other formats ≤ 1.5 × the 24-bit time per pixel | {worst_format[0]:.2f} × ({worst_format[1]}) "
            f"| {met(worst_format[0] <= 1.5)} |",
            f"| peak memory ≤ 64 MiB, rows of up to 65,536 pixels | {worst_narrow[0] / MIB:.1f} MiB "
            f"({worst_narrow[1]}) | {met(worst_narrow[0] <= 64 * MIB)} |",
            f"| wider rows: ≤ 64 MiB + 8 bytes per pixel of width | {max(wide_extra[0], 0):.2f} bytes "
            f"({wide_extra[1]}) | {met(wide_extra[0] <= 8)} |",
            f"| a wide image ≤ 3 × the time of the square one | {wide_vs_square[0]:.2f} × ({wide_vs_square[1]}) "
            f"| {met(wide_vs_square[0] <= 3)} |",
            f"| PNG sheet ≤ 1.25 × decoding it alone | {ratio(png_result, 'pixbake', 'libspng decode only'):.2f} × "
            f"| {met(ratio(png_result, 'pixbake', 'libspng decode only') <= 1.25)} |",
            f"| PNG sheet ≥ 3.5 × faster than ImageMagick | {ratio(png_result, 'imagemagick', 'pixbake'):.1f} × faster "
            f"| {met(ratio(png_result, 'imagemagick', 'pixbake') >= 3.5)} |",
            f"| PNG sheet peak ≤ 6 bytes per pixel | {peak(png_result, 'pixbake') / (4096 * 4096):.2f} bytes "
            f"| {met(peak(png_result, 'pixbake') <= 6 * 4096 * 4096)} |",
            f"| 2,000 PNG sprites ≤ 2 × cp | {ratio(png_sprite_result, 'pixbake', 'cp'):.2f} × cp "
            f"| {met(ratio(png_sprite_result, 'pixbake', 'cp') <= 2)} |",
            f"| 2,000 sprites, every core, ≤ 0.8 × cp | {sprites_vs_cp:.2f} × cp | {met(sprites_vs_cp <= 0.8)} |",
            f"| 10,000 sprites in 100 folders made again (--recursive --output-dir) ≤ 0.8 × cp -r into an empty "
            f"folder | {ratio(tree_result, 'pixbake --recursive', 'cp -r'):.2f} × cp -r "
            f"| {met(ratio(tree_result, 'pixbake --recursive', 'cp -r') <= 0.8)} |",
            f"| 64 pictures of 1024 × 1024: every core ≥ 1.7 × faster than --jobs 1 "
            f"| {ratio(batch_result, 'pixbake --jobs 1', 'pixbake'):.2f} × faster "
            f"| {met(ratio(batch_result, 'pixbake --jobs 1', 'pixbake') >= 1.7)} |",
            f"| PNG sheet in 4,096 frames of 64 × 64 ≤ 2 × converting it whole | {frames_vs_whole:.2f} × "
            f"| {met(frames_vs_whole <= 2)} |",
            f"| sheet: every core no slower than --jobs 1 | {ratio(sheet_jobs, 'pixbake', 'pixbake --jobs 1'):.2f} × "
            f"| {met(ratio(sheet_jobs, 'pixbake', 'pixbake --jobs 1') <= 1.05)} |",
            "",
            f"The 24-bit sheet converts in "
            f"{statistics.median(sheet_results['sheet']['pixbake'][0]) * 1e9 / (8192 * 8192):.2f} ns per pixel.",
        ]
        with open(args.results, "w") as f:
            f.write("\n".join(lines) + "\n")
        print("\n".join(lines))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
        for tsa in glob.glob(os.path.join(inputs, "**", "*.tsa"), recursive=True):
            os.remove(tsa)


if __name__ == "__main__":
    main()
