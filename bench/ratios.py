#!/usr/bin/env python3
"""Prints the ratios of one benchmark run (Google Benchmark JSON) as tables.

Every figure comes from the same run: the medians of its repetitions."""
import json
import sys


def load(path):
    with open(path) as f:
        data = json.load(f)
    runs = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        if b.get("error_occurred"):
            print(f"ERROR {b['name']}: {b.get('error_message')}")
            continue
        name = b.get("run_name", b["name"])
        unit = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
        runs[name] = {"real_ns": b["real_time"] * unit, "cpu_ns": b["cpu_time"] * unit}
    return data.get("context", {}), runs


def get(runs, name, key="real_ns"):
    r = runs.get(name)
    return r[key] if r else None


def fmt_ns(v):
    if v is None:
        return "-"
    if v >= 1e6:
        return f"{v / 1e6:.2f} ms"
    if v >= 1e3:
        return f"{v / 1e3:.2f} us"
    return f"{v:.1f} ns"


def table(head, rows):
    widths = [max(len(str(x)) for x in col) for col in zip(head, *rows)]
    line = lambda r: "| " + " | ".join(str(x).rjust(w) for x, w in zip(r, widths)) + " |"
    print(line(head))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print(line(r))
    print()


def main():
    ctx, runs = load(sys.argv[1])
    print(f"One run: {ctx.get('date', '?')}, {ctx.get('num_cpus', '?')} CPUs at "
          f"{ctx.get('mhz_per_cpu', '?')} MHz, library build {ctx.get('library_build_type', '?')}\n")

    print("crc32: the module's against the plain byte loop and zlib's crc32")
    rows = []
    for n in (1, 8, 16, 64, 256, 1024, 4096, 16379, 16384):
        m = get(runs, f"BM_crc_module/{n}")
        p = get(runs, f"BM_crc_plain/{n}")
        z = get(runs, f"BM_crc_zlib/{n}")
        if m is None:
            continue
        rows.append([n, fmt_ns(m), fmt_ns(p), fmt_ns(z),
                     f"{p / m:.2f}x" if p else "-", f"{z / m:.2f}" if z else "-",
                     f"{n / m * 1e9 / 2**20:.0f}"])
    table(["bytes", "module", "plain loop", "zlib", "module vs plain", "module speed / zlib's", "module MiB/s"], rows)
    crc_area = get(runs, "BM_crc_module/16379")

    print("Load (one open of the read minor; every block holds a valid copy) and save")
    rows = []
    for n in (1, 4, 16, 64, 256, 1024):
        cpu = get(runs, f"BM_load/{n}/manual_time")
        timed = get(runs, f"BM_load_timed/{n}/manual_time")
        scpu = get(runs, f"BM_save/{n}/manual_time")
        stimed = get(runs, f"BM_save_timed/{n}/manual_time")
        if cpu is None:
            continue
        crc_share = n * crc_area / cpu if crc_area else None
        rows.append([n, fmt_ns(cpu), fmt_ns(cpu / n), f"{crc_share * 100:.0f}%" if crc_share else "-",
                     fmt_ns(timed), f"{(timed - cpu) / timed * 100:.1f}%" if timed else "-",
                     fmt_ns(scpu), fmt_ns(stimed)])
    table(["blocks", "load", "load per block", "CRC share of load", "load with flash model",
           "flash share", "save", "save with flash model"], rows)

    print("Load of a partition holding one copy, every other block erased: before and after the")
    print("erased-block test ahead of the CRC (processor time, one run)")
    rows = []
    for n in (8, 256, 1024):
        before = get(runs, f"BM_load_erased/{n}/1/manual_time")
        after = get(runs, f"BM_load_erased/{n}/0/manual_time")
        if before is None or after is None:
            continue
        rows.append([n, fmt_ns(before), fmt_ns(after), f"{after / before:.2f}"])
    table(["blocks", "before (every block CRC'd)", "after", "after / before"], rows)

    print("Editing a full data area (16,379 bytes, 60 free)")
    rows = []
    for name, what in (("BM_set_replace_first", "set: replace the first variable"),
                       ("BM_delete_first", "delete the first variable"),
                       ("BM_set_new", "set: a new variable (appended)"),
                       ("BM_list_all", "list the whole area as text"),
                       ("BM_find_last", "look up the last variable")):
        v = get(runs, name)
        if v is not None:
            rows.append([what, fmt_ns(v), f"{v / crc_area:.1f}" if crc_area else "-"])
    table(["operation", "time", "in CRCs of a data area"], rows)

    envctl_table(runs)


def envctl_table(runs):
    r = lambda name: get(runs, f"BM_{name}/real_time")
    t = r("spawn_true")
    if r("envctl_print") is None:
        print("envctl: (no envctl in this build)\n")
        return
    fp, fg, fs = r("floor_print"), r("floor_get"), r("floor_set")
    ratio = lambda a, b: f"{a / b:.2f}x" if a is not None and b else "-"

    def verdict(v, bound):
        if v is None or bound is None:
            return "-"
        return f"<= {fmt_ns(bound)}: " + ("met" if v <= bound else "MISSED")

    # The targets are the package's envctl's, against the floor built and
    # linked the same way (scripts/bench.sh): print and get at most 1.1x the
    # floor, set 1.1x the loading floor (save), help and a usage error 1.5x.
    # The floors of print, get and save find the erase size from the image,
    # as envctl does when it is not told it; the floor told it (reading the
    # block starts alone) is shown beside them.
    pe = lambda what: r(f"package_envctl_{what}")
    pf = lambda what: r(f"package_floor_{what}")
    if pe("print") is None:
        print("the package's envctl: (not in this run: scripts/bench.sh with BENCH_PACKAGE=0)\n")
    else:
        print("The package's envctl (dpkg-buildpackage, debian/rules: dpkg-buildflags' flags and hardening,")
        print("libstdc++ and libgcc static, libc shared) against bench/floor.c built with the same flags and")
        print("linked the same way; 1 MiB image, 8 x 128 KiB blocks, whole processes; the floors of print,")
        print("get and save find the erase size from the image (every 4 KiB read and judged), as envctl must")
        rows = [["/bin/true", fmt_ns(t), "1.00x", "-", "-"]]
        for what, floor_what, label, bound in [("print", "print", "floor print", 1.1),
                                               ("get", "get", "floor get", 1.1),
                                               ("set", "save", "loading floor (save)", 1.1),
                                               ("help_option", "help", "floor help", 1.5),
                                               ("usage_error", "usage", "floor usage error", 1.5)]:
            f, mine = pf(floor_what), pe(what)
            rows += [[label, fmt_ns(f), ratio(f, t), "1.00x", "-"],
                     [f"envctl {what.replace('_option', ' (--help)').replace('_', ' ')}", fmt_ns(mine),
                      ratio(mine, t), ratio(mine, f),
                      verdict(mine, bound * f if f else None) + f" ({bound} x {label})"]]
        for what, label in [("print", "print"), ("get", "get")]:
            given = pf(f"{what}_given")
            rows.append([f"floor {label} told the erase size (8 block reads)", fmt_ns(given), ratio(given, t),
                         "-", f"envctl {label}: {ratio(pe(what), given)} of it"])
        plain = pf("set")
        rows.append(["floor set (told the erase size; no lock, check or erase)", fmt_ns(plain), ratio(plain, t),
                     "-", "-"])
        table(["process", "wall time", "vs /bin/true", "vs floor", "target"], rows)

    # The build's own envctl, linked static, beside the static floor.
    sp, sg, ss = r("floor_static_print"), r("floor_static_get"), r("floor_static_set")
    spg = r("floor_static_print_given")
    sv, sh, su = r("floor_static_save"), r("floor_static_help"), r("floor_static_usage")
    print("This build's envctl (linked static) on the same image; floor = bench/floor.c "
          "(dynamic with shared zlib, and static as this envctl is)")
    rows = [["/bin/true", fmt_ns(t), "1.00x", "-"]]
    for what, fd, fst, mine in [("print", fp, sp, r("envctl_print")),
                                ("get", fg, sg, r("envctl_get")),
                                ("set", fs, ss, r("envctl_set"))]:
        rows += [[f"floor {what}", fmt_ns(fd), ratio(fd, t), "-"],
                 [f"floor {what} (static)", fmt_ns(fst), ratio(fst, t), "1.00x"]]
        if what == "print":
            rows.append(["floor print told the erase size (static)", fmt_ns(spg), ratio(spg, t), "-"])
        if what == "set":
            rows.append(["loading floor (save, static)", fmt_ns(sv), ratio(sv, t), "-"])
        rows.append([f"envctl {what}", fmt_ns(mine), ratio(mine, t), ratio(mine, fst)])
    rows.append(["envctl set vs the static loading floor", "", "", ratio(r("envctl_set"), sv)])
    table(["process", "wall time", "vs /bin/true", "vs static floor"], rows)

    print("help and a usage error: this build's envctl --help and envctl frob against the static floor's help "
          "(a text of the same length) and usage error (one line, status 2)")
    table(["process", "wall time", "vs /bin/true", "vs static floor"],
          [["floor help (static)", fmt_ns(sh), ratio(sh, t), "1.00x"],
           ["envctl --help", fmt_ns(r("envctl_help_option")), ratio(r("envctl_help_option"), t),
            ratio(r("envctl_help_option"), sh)],
           ["envctl help", fmt_ns(r("envctl_help")), ratio(r("envctl_help"), t), ratio(r("envctl_help"), sh)],
           ["floor usage (static)", fmt_ns(su), ratio(su, t), "1.00x"],
           ["envctl usage error", fmt_ns(r("envctl_usage_error")), ratio(r("envctl_usage_error"), t),
            ratio(r("envctl_usage_error"), su)]])

    print("envctl start-up: the process alone (the help command, no flash), static and dynamic")
    table(["process", "wall time", "vs /bin/true"],
          [["envctl help (static)", fmt_ns(r("envctl_help")), ratio(r("envctl_help"), t)],
           ["envctl help (dynamic)", fmt_ns(r("envctl_dynamic_help")), ratio(r("envctl_dynamic_help"), t)],
           ["envctl print (dynamic)", fmt_ns(r("envctl_dynamic_print")), ratio(r("envctl_dynamic_print"), t)]])

    print("print on a 2 GiB sparse image (16384 x 128 KiB blocks, one copy)")
    table(["process", "wall time", "vs floor"],
          [["floor print (told the erase size)", fmt_ns(r("floor_print_sparse2g")), "1.00x"],
           ["envctl print", fmt_ns(r("envctl_print_sparse2g")),
            ratio(r("envctl_print_sparse2g"), r("floor_print_sparse2g"))]])


if __name__ == "__main__":
    main()
