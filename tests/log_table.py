#!/usr/bin/env python3
"""The module's log against its table (include/env_log_table.h).

  log_table.py reset RECORD
      empties the record the unit suites append to (ENV_LOG_RECORD).
  log_table.py lines RECORD
      every line the unit suites printed is made of rows of the table.
  log_table.py rows RECORD
      the above, and every row of the table is printed by some tested path:
      a line of the unit suites, or a line the kernel scenarios expect.
  log_table.py scenarios
      every module line the kernel scenarios (qemu/guest) expect is a row.
  log_table.py dmesg FILE...
      every module line of a guest's captured kernel log is a row.
  log_table.py selftest
      the checks above catch what they are meant to, on made-up lines.

The record holds one line per log line: the writing thread, then format and
text of each write, tab-separated, with control bytes escaped (see
platform/host/log.cpp).  A write is either the prefix "%s: " naming a routine
of the table, or a row's format; a row with a routine must follow a prefix
of that routine written by the same thread (a prefix may wait while a
nested message prints, as crc32's line inside save_env's revised CRC).

Prints "N passed, N failed" over its checks.
"""
import glob
import os
import re
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TABLE = os.path.join(TOP, "include", "env_log_table.h")

C_STRING = r'"((?:[^"\\]|\\.)*)"'


def c_unescape(s):
    out, i = [], 0
    simple = {"n": "\n", "t": "\t", "\\": "\\", '"': '"', "'": "'", "0": "\0"}
    while i < len(s):
        if s[i] == "\\":
            out.append(simple[s[i + 1]])
            i += 2
        else:
            out.append(s[i])
            i += 1
    return "".join(out)


class Row:
    def __init__(self, name, fn, routine, level, fmt):
        self.name, self.fn, self.routine, self.level, self.fmt = name, fn, routine, level, fmt

    def regex(self):
        """The text the row prints, a shell placeholder PTR for pointers."""
        conv = {
            "d": r"-?[0-9]+", "u": r"[0-9]+", "x": r"[0-9a-f]+", "X": r"[0-9A-F]+",
            "p": r"(?:PTR|0x[0-9a-f]+|\(nil\)|[0-9a-f]+|\(_*ptrval_*\))",
            "s": r".*?", "c": r".",
        }
        out, i, f = [], 0, self.fmt.rstrip("\n")
        while i < len(f):
            m = re.match(r"%(0?)([0-9]*)(l{0,2})([duxXpsc%])", f[i:])
            if not m:
                out.append(re.escape(f[i]))
                i += 1
                continue
            zero, width, _, c = m.groups()
            if c == "%":
                out.append("%")
            elif zero and width and c in "xX":
                out.append("(?:%s{%s,}|\\x00)" % ("[0-9a-f]" if c == "x" else "[0-9A-F]", width))
            else:
                out.append("(?:%s|\\x00)" % conv[c])
            i += len(m.group(0))
        return "".join(out)


def read_table():
    fns, rows = {}, []
    for line in open(TABLE):
        m = re.match(r"#define (ENV_FN_\w+)\s+" + C_STRING + r"\s*$", line)
        if m:
            fns[m.group(1)] = m.group(2)
            continue
        m = re.match(r"#define (ENV_MSG_\w+)\s+(ENV_FN_\w+),\s*(-?\w+),\s*" + C_STRING + r"\s*$", line)
        if m:
            rows.append(Row(m.group(1), m.group(2), fns[m.group(2)], m.group(3), c_unescape(m.group(4))))
        elif line.startswith("#define ENV_MSG_") and not line.startswith(("#define ENV_MSG_ROUTINE", "#define ENV_MSG_LEVEL", "#define ENV_MSG_FORMAT")):
            sys.exit("%s: a row that is not one line of routine, level and one format: %s" % (TABLE, line.strip()))
    return fns, rows


class Checks:
    def __init__(self, quiet=False):
        self.passed = self.failed = 0
        self.quiet = quiet

    def ok(self, cond, what):
        if cond:
            self.passed += 1
        else:
            self.failed += 1
            if not self.quiet:
                print("FAIL", what)
        return cond

    def done(self):
        print("%d passed, %d failed" % (self.passed, self.failed))
        return 1 if self.failed else 0


# Rows no test prints, each with the reason; the rows check lists them.
UNPRINTED = {
    "ENV_MSG_SAVE_NO_ROOM": "a save's last word when every block is known and none may take the "
                            "copy, which the ring's model check (ring_model_test) never finds",
}


def check_table(fns, rows, c):
    keys = {}
    for r in rows:
        c.ok((r.routine, r.fmt) not in keys, "row %s: routine and format as in %s" % (r.name, keys.get((r.routine, r.fmt))))
        keys[(r.routine, r.fmt)] = r.name
        c.ok((r.routine == "") == (r.level == "ENV_LEVEL_ALWAYS" or r.fmt == "%c"),
             "row %s: only the dump and the trace print without a routine" % r.name)
    # Every call site in the module names a row that exists, and nothing
    # prints around the table.
    names = {r.name for r in rows}
    for src in sorted(glob.glob(os.path.join(TOP, "*", "*.cpp")) + glob.glob(os.path.join(TOP, "*", "*.h"))):
        rel = os.path.relpath(src, TOP)
        if rel.split(os.sep)[0] not in ("store", "editing", "device", "exports", "lifecycle", "include"):
            continue
        # The log's own headers, and the seam that declares env_printk.
        if rel in ("include/env_log.h", "include/env_log_table.h", "include/env_platform.h"):
            continue
        text = open(src).read()
        for m in re.finditer(r"\b(ENV_DBG|ENV_PRINT)\((\w+)", text):
            c.ok(m.group(2) in names, "%s: %s(%s) names no row" % (rel, m.group(1), m.group(2)))
        for m in re.finditer(r"\b(env_printk|ENV_DBG_AS|printk)\(", text):
            c.ok(False, "%s: %s( bypasses the table" % (rel, m.group(1)))


def unescape_record(s):
    return re.sub(r"\\(\\|x[0-9a-f]{2})", lambda m: "\\" if m.group(1) == "\\" else chr(int(m.group(1)[1:], 16)), s)


def check_record(path, fns, rows, c, seen):
    by_fmt = {}
    for r in rows:
        by_fmt.setdefault(r.fmt, []).append(r)
    routines = {v for v in fns.values() if v}
    stacks = {}
    nlines = 0
    bad = 0
    for raw in open(path, encoding="latin-1"):
        nlines += 1
        parts = raw.rstrip("\n").split("\t")
        thread, segs = parts[0], parts[1:]
        stack = stacks.setdefault(thread, [])
        problem = None
        if len(segs) % 2:
            problem = "torn record"
        for i in range(0, len(segs) - 1, 2):
            fmt, text = unescape_record(segs[i]), unescape_record(segs[i + 1])
            if fmt == "%s: ":
                name = text[:-2] if text.endswith(": ") else None
                if name not in routines:
                    problem = "prefix %r names no routine of the table" % text
                    break
                stack.append(name)
                continue
            cands = by_fmt.get(fmt)
            if not cands:
                problem = "format %r is no row" % fmt
                break
            bare = [r for r in cands if not r.routine]
            if bare:
                seen.add(bare[0].name)
                continue
            top = stack.pop() if stack else None
            match = [r for r in cands if r.routine == top]
            if not match:
                problem = "format %r after prefix %r: no row of that routine" % (fmt, top)
                break
            seen.add(match[0].name)
        if problem:
            bad += 1
            if bad <= 20 and not c.quiet:
                print("  %s: %s in: %s" % (os.path.basename(path), problem, raw.strip()[:300]))
    c.ok(bad == 0, "every recorded line (%d) is made of rows of the table (%d not)" % (nlines, bad))
    return nlines


# ---- the kernel scenarios ---------------------------------------------------

SCEN_DIR = os.path.join(TOP, "qemu", "guest")


def line_regex(rows, fns):
    """One log line: list-dump bytes, then a message (prefix and row, a
    nested prefix between allowed), or a row body alone (a row without
    routine, or one whose prefix stood on an earlier line before a nested
    message).  A NUL in the text stands for a shell expansion and fits any
    conversion."""
    routines = "|".join(re.escape(v) for v in fns.values() if v)
    out = []
    for r in rows:
        if r.fmt == "%c":
            continue
        body = r.regex()
        if r.routine:
            out.append((r, re.compile(r"^(?P<dump>[^:]*?)(?:(?:%s): )?%s: %s$" % (routines, re.escape(r.routine), body))))
        out.append((r, re.compile(r"^%s$" % body)))
    return out


def match_line(text, regexes):
    for r, rx in regexes:
        if rx.match(text):
            return r
    return None


def match_expected(text, rows, regexes):
    """The row of an expected line, whose NULs stand for shell expansions."""
    hit = match_line(text, regexes)
    if hit is None and "\0" in text:
        # an expansion in place of literal text: the expected line as a
        # pattern over the row as written
        pat = re.compile("^" + ".*".join(re.escape(p) for p in text.split("\0")) + "$")
        hit = next((r for r in rows if pat.match((r.routine + ": " if r.routine else "") + r.fmt.rstrip("\n"))), None)
    for fill in ("0x0", "0", "x"):
        # an expansion that holds literal text and a conversion
        hit = hit or match_line(text.replace("\0", fill), regexes)
    return hit


def shell_expand(text, vars_):
    """Literal variables of the script substituted, every other expansion
    (variables set by commands, $(...)) a NUL."""
    while True:
        text, n = re.subn(r"\$\(\([^()]*\)\)|\$\([^()]*\)", "\0", text)
        if not n:
            break
    return re.sub(r"\$\{?([A-Za-z_][A-Za-z_0-9]*)\}?", lambda m: vars_.get(m.group(1), "\0"), text)


def expected_lines(path):
    """The lines a scenario expects from the module: klog_check bodies, the
    expected argument of check when it is compared with the log, and the
    echo lines of the helpers that build expected text."""
    src = open(path).read()
    vars_ = {}
    for m in re.finditer(r'^\s*([A-Z][A-Z0-9_]*)="([^"$`\\]*)"\s*$', src, re.M):
        vars_[m.group(1)] = m.group(2)
    lines = []
    for m in re.finditer(r"klog_check\b[^\n]*<<('?)(\w+)'?\n(.*?)\n\2\n", src, re.S):
        for l in m.group(3).split("\n"):
            lines.append((l if m.group(1) else shell_expand(l, vars_), "klog_check"))
    for m in re.finditer(r'check\s+"[^"]*"\s+"((?:[^"\\]|\\.)*)"\s+"\$\(klog([^"]*)"', src, re.S):
        if re.search(r"grep -c|wc ", m.group(2)):
            continue  # a count of lines, not lines
        for l in m.group(1).split("\n"):
            lines.append((shell_expand(l, vars_), "check"))
    for m in re.finditer(r'^\s*echo "((?:[^"\\]|\\.)*)"\s*$', src, re.M):
        lines.append((shell_expand(m.group(1), vars_), "echo"))
    return lines


def check_scenarios(fns, rows, c, seen):
    regexes = line_regex(rows, fns)
    routines = tuple(v + ": " for v in fns.values() if v)
    nlines = 0
    for path in sorted(glob.glob(os.path.join(SCEN_DIR, "scenarios", "*.sh"))) + [os.path.join(SCEN_DIR, "lib.sh")]:
        rel = os.path.relpath(path, TOP)
        for text, how in expected_lines(path):
            if not text.strip("\0"):
                continue  # a line made by a helper, checked where it is made
            if how == "echo" and not text.startswith(routines + ("\0",)):
                continue  # a helper's echo of other text
            nlines += 1
            hit = match_expected(text, rows, regexes)
            if hit is None and "=" in text and not text.startswith(routines):
                continue  # a line of the list dump
            if c.ok(hit is not None, "%s: expected line %r is no row" % (rel, text.replace("\0", "$(...)"))):
                seen.add(hit.name)
    c.ok(nlines > 0, "the scenarios expect module lines (%d)" % nlines)


def check_dmesg(files, fns, rows, c, seen):
    """The guest's kernel log at the default level (qemu/guest/init prints
    it as ENVLOG lines, pointers as PTR).  Other kernel code speaks at that
    level too, so a line is the module's when it starts with a routine of
    the table or is a row; a line of the list dump holds a "=" (a guest's
    dump is of its own lists, all of name=value entries)."""
    regexes = line_regex(rows, fns)
    routines = tuple(v + ": " for v in fns.values() if v)
    for f in files:
        n = bad = other = 0
        for l in open(f, encoding="latin-1"):
            m = re.match(r"^ENVLOG (.*)$", l.rstrip("\r\n"))
            if not m:
                continue
            text = m.group(1)
            r = match_line(text, regexes)
            if r:
                n += 1
                seen.add(r.name)
            elif text.startswith(routines):
                n += 1
                bad += 1
                print("    | %s: %r is no row" % (os.path.basename(f), text))
            elif "=" in text:
                n += 1
            else:
                other += 1
        what = "%s: every module line of the guest's log (%d) is a row of the log table (%d other kernel lines)" % (
            os.path.basename(f), n, other)
        if c.ok(bad == 0, what):
            print("PASS", what)


def selftest(fns, rows):
    """Made-up records and lines, each known good or bad."""
    import tempfile
    pre = lambda r: "%s: \t" + r + ": "
    records = [
        (True, "1.0\t" + pre("read_env") + "\tblk %d\\x0a\tblk 3\\x0a"),
        # the revised CRC: crc32's line inside save_env's, the text alone after
        (True, "1.1\t" + pre("save_env") + "\t" + pre("crc32") + "\tinitial crc 0x%08x buf %p len %u\\x0a\tinitial crc 0x00000000 buf 0x1 len 1\\x0a\n"
               "1.1\trevised CRC = 0x%08X\\x0a\trevised CRC = 0x00000001\\x0a"),
        (False, "1.1\trevised CRC = 0x%08X\\x0a\trevised CRC = 0x00000001\\x0a"),
        (True, "1.2\t%c\ta\t%c\t=\t%c\t1\t%c\t\\x0a"),
        (True, "1.3\twrite single len %d, buf %p, buflen %d\\x0a\twrite single len 1, buf 0x1, buflen 0\\x0a"),
        (False, "2.0\t" + pre("read_env") + "\tblk %d CRC good\\x0a\tblk 3 CRC good\\x0a"),
        (False, "2.1\t" + pre("save_env") + "\tblk %d\\x0a\tblk 3\\x0a"),
        (False, "2.2\t" + pre("read_envx") + "\tblk %d\\x0a\tblk 3\\x0a"),
        (False, "2.3\tblk %d\\x0a\tblk 3\\x0a"),
        (False, "2.4\tblk %d"),
    ]
    lines = [
        (True, "read_env: blk 3 CRC MISMATCH calc: 0123ABCD device: FFFFFFFF"),
        (True, "b=2crc32: initial crc 0x00000000 buf PTR len 16379"),
        (True, "save_env: crc32: initial crc 0x00000000 buf PTR len 16379"),
        (True, "revised CRC = 0x\0"),
        (True, "env_open: minor=\0 not available for \0"),
        (True, "write single len 4, buf PTR, buflen 0"),
        (False, "read_env: blk 3 CRC MISMATCH calc: 0123ABCD"),
        (False, "save_env: blk 3"),
        (False, "env_open: minor=1 not available for writing"),
    ]
    c = Checks()
    for good, rec in records:
        with tempfile.NamedTemporaryFile("w", suffix=".rec") as f:
            f.write(rec + "\n")
            f.flush()
            inner = Checks(quiet=True)
            check_record(f.name, fns, rows, inner, set())
            c.ok((inner.failed == 0) == good, "record %r judged %s" % (rec, "bad" if good else "good"))
    regexes = line_regex(rows, fns)
    for good, text in lines:
        c.ok((match_expected(text, rows, regexes) is not None) == good, "line %r judged %s" % (text, "bad" if good else "good"))
    return c


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    mode = argv[1]
    if mode == "reset":
        open(argv[2], "w").close()
        return 0
    fns, rows = read_table()
    c = Checks()
    seen = set()
    if mode in ("lines", "rows"):
        check_table(fns, rows, c)
        c.ok(os.path.exists(argv[2]), "the record %s exists" % argv[2])
        if os.path.exists(argv[2]):
            check_record(argv[2], fns, rows, c, seen)
        if mode == "rows":
            unit = set(seen)
            check_scenarios(fns, rows, c, seen)
            for r in rows:
                if r.name in UNPRINTED and r.name not in seen:
                    print("not printed by any test: %s: %s" % (r.name, UNPRINTED[r.name]))
                    continue
                c.ok(r.name in seen, "row %s (%s %r) is printed by no tested path" % (r.name, r.routine or "-", r.fmt))
            for name in UNPRINTED:
                c.ok(name not in seen, "row %s is printed now: take it off the unprinted list" % name)
            print("rows %d: %d printed by the unit suites, %d more only expected by the kernel scenarios"
                  % (len(rows), len(unit), len(seen - unit)))
    elif mode == "scenarios":
        check_table(fns, rows, c)
        check_scenarios(fns, rows, c, seen)
    elif mode == "selftest":
        c = selftest(fns, rows)
    elif mode == "dmesg":
        check_dmesg(argv[2:], fns, rows, c, seen)
    else:
        sys.exit(__doc__)
    return c.done()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
