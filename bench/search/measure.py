"""Grep against rg and Glob against fdfind, interleaved in one run (not a test).

Usage: measure.py CORPUS TVR_SEARCH
Checks first that both sides find the same files (and, for Grep, the same number of
matching lines per file), then times whole processes side by side and prints a
markdown table of medians and ratios.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

corpus, harness = sys.argv[1], sys.argv[2]
RUNS = int(os.environ.get("BENCH_RUNS", "15"))

SKIP_DIRS = ["node_modules", ".git", "__pycache__", ".venv", "venv", ".tox", "dist", "build",
             ".mypy_cache", ".pytest_cache"]
BINARY_EXT = [".png", ".jpg", ".jpeg", ".gif", ".pdf", ".zip", ".tar", ".gz", ".exe", ".dll",
              ".so", ".bin", ".wasm", ".lock"]

RG = (["rg", "--no-config", "--no-ignore", "--hidden", "--max-filesize", "1M", "--text"]
      + [f"--glob=!{d}/" for d in SKIP_DIRS] + [f"--iglob=!*{e}" for e in BINARY_EXT])
FD = (["fdfind", "--no-ignore", "--hidden", "--type", "f", "--color", "never"]
      + [arg for d in SKIP_DIRS for arg in ("--exclude", f"{d}/")])

# The kinds of pattern models send. rg's Unicode \b, \s, \w and case folding differ from
# RE2's ASCII ones: those cases give rg "(?-u)" ("u": False) so that both find the same
# lines; the counts are checked before timing either way.
def case(name, pattern, icase=False, u=True, multiline=False, context=0, mode="content"):
    return dict(name=name, pattern=pattern, icase=icase, u=u, multiline=multiline, context=context, mode=mode)


GREP_CASES = [
    case("literal", "PyErr_SetString"),
    case("case-insensitive literal", "deprecated", icase=True),
    case("word", r"\bname\b", u=False),
    case("case-insensitive word", r"\bname\b", icase=True, u=False),
    case("alternation", "malloc|calloc|realloc"),
    case("alternation and call", r"(malloc|calloc|realloc)\s*\(", u=False),
    case("import", "import .* from"),
    case("markers", "TODO|FIXME|XXX"),
    case("class-led", r"[A-Za-z_]+Error\b", u=False),
    case("no literal", r"[0-9]{4}-[0-9]{2}"),
    case("multiline", r"def \w+\(self.*\):", u=False, multiline=True),
    case("context lines", r"\bdeprecated\b", icase=True, u=False, context=2),
    case("files with matches", r"\bname\b", icase=True, u=False, mode="files_with_matches"),
]
# Fewer than 200 matches (Glob stops there): BENCH_GLOB=*.css for the ten-fold tree.
GLOB_CASE = os.environ.get("BENCH_GLOB", "*.json")


def run(argv, with_cpu=False):
    """Wall seconds, output and (optionally) CPU seconds (user + system) of one process."""
    start = time.perf_counter()
    p = subprocess.Popen(argv, cwd=corpus, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    if with_cpu:
        while p.stdout.read(1 << 16):
            pass
        data = b""
    else:
        data = p.stdout.read()
    _, _, usage = os.wait4(p.pid, 0)
    p.returncode = 0
    wall = time.perf_counter() - start
    out = data.decode("utf-8", "replace")
    return (wall, out, usage.ru_utime + usage.ru_stime) if with_cpu else (wall, out)


def peak_mib(argv):
    """Peak resident memory of one process in MiB, as /usr/bin/time reports it (a process
    forked from this script would carry the script's own peak)."""
    with tempfile.NamedTemporaryFile("r") as f:
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", f.name] + argv, cwd=corpus, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return int(f.read().split()[-1]) / 1024


def strip_dot(path):
    return path[2:] if path.startswith("./") else path


def tvr_grep_argv(c, mode):
    argv = [harness, "grep", c["pattern"], ".", "--head-limit", "0", "--mode", mode]
    if c["icase"]:
        argv.append("--ignore-case")
    if c["multiline"]:
        argv.append("--multiline")
    if c["context"] and mode == "content":
        argv += ["--context", str(c["context"])]
    return argv


def rg_grep_argv(c, mode):
    pattern = ("(?s)" if c["multiline"] else "") + c["pattern"]
    if not c["u"]:
        pattern = "(?-u)" + pattern
    flags = {"content": ["-n"], "count": ["--count"], "files_with_matches": ["-l"]}[mode]
    if c["context"] and mode == "content":
        flags += ["-C", str(c["context"])]
    return RG + flags + (["-i"] if c["icase"] else []) + ["-e", pattern, "."]


def grep_counts_tvr(c):
    out = run(tvr_grep_argv(c, "count"))[1].strip()
    if out.startswith("No matches found."):
        return {}
    counts = {}
    for line in out.splitlines():
        if line.startswith("(") and line.endswith(")"):
            continue  # the note on files over the size limit
        path, _, n = line.rpartition(": ")
        counts[strip_dot(path)] = int(n)
    return counts


def grep_counts_rg(c):
    counts = {}
    for line in run(rg_grep_argv(c, "count"))[1].splitlines():
        path, _, n = line.rpartition(":")
        counts[strip_dot(path)] = int(n)
    return counts


def compare(name, ours, theirs):
    if ours == theirs:
        return True
    only_ours = sorted(set(ours) - set(theirs))[:5]
    only_theirs = sorted(set(theirs) - set(ours))[:5]
    differ = sorted(k for k in set(ours) & set(theirs) if ours[k] != theirs[k])[:5]
    print(f"DISAGREE on {name}: only tvr {only_ours}, only other {only_theirs}, counts differ {differ}",
          file=sys.stderr)
    return False


def interleaved(a, b):
    """Median wall and CPU times and the peak memory of a and of b, run alternately (who
    goes first alternates too)."""
    ra, rb = [], []
    for i in range(RUNS):
        order = [(a, ra), (b, rb)] if i % 2 == 0 else [(b, rb), (a, ra)]
        for argv, sink in order:
            wall, _, cpu = run(argv, with_cpu=True)
            sink.append((wall, cpu))
    med = lambda rs, k: statistics.median(r[k] for r in rs)
    return (med(ra, 0), med(ra, 1), peak_mib(a)), (med(rb, 0), med(rb, 1), peak_mib(b))


def main():
    files = sum(len(f) for _, _, f in os.walk(corpus))
    only = os.environ.get("BENCH_ONLY")
    load_before = os.getloadavg()
    rows = []
    ok = True
    for c in GREP_CASES:
        if only and not any(word in c["name"] for word in only.split(",")):
            continue
        ours, theirs = grep_counts_tvr(c), grep_counts_rg(c)
        ok &= compare(c["name"], ours, theirs)
        mode = c["mode"]
        t_tvr, t_rg = interleaved(tvr_grep_argv(c, mode), rg_grep_argv(c, mode))
        label = f"Grep {c['name']} `{c['pattern']}`"
        label += " -i" if c["icase"] else ""
        label += " multiline" if c["multiline"] else ""
        label += f" -C {c['context']}" if c["context"] else ""
        label += " -l" if mode == "files_with_matches" else ""
        label += "" if c["u"] else " (rg: `(?-u)`)"
        rows.append((label.replace("|", "\\|"), len(ours), sum(ours.values()), t_tvr, t_rg))
        print(f"{label}: tvr {t_tvr[0] * 1000:.0f} ms, rg {t_rg[0] * 1000:.0f} ms, load {os.getloadavg()[0]:.1f}",
              file=sys.stderr)

    if not only or "glob" in only.split(","):
        glob_ours = [strip_dot(p) for p in run([harness, "glob", "**/" + GLOB_CASE])[1].split("\n") if p.strip()]
        if glob_ours == ["No files matched."]:
            glob_ours = []
        glob_theirs = [strip_dot(p) for p in run(FD + ["--glob", GLOB_CASE])[1].splitlines()]
        ok &= compare("glob", {p: 1 for p in glob_ours}, {p: 1 for p in glob_theirs})
        if len(glob_ours) >= 200:
            print("the Glob case must match fewer than 200 files", file=sys.stderr)
            ok = False
        t_tvr, t_fd = interleaved([harness, "glob", "**/" + GLOB_CASE], FD + ["--glob", GLOB_CASE])
        rows.append((f"Glob `**/{GLOB_CASE}` vs fdfind", len(glob_ours), len(glob_ours), t_tvr, t_fd))
    load_after = os.getloadavg()

    print(f"Corpus: {files} files under {corpus}; {os.cpu_count()} cores; "
          f"load average {load_before[0]:.1f} before, {load_after[0]:.1f} after; {RUNS} interleaved runs each.")
    print()
    print("| case | files | lines | tvr wall | other wall | wall ratio | tvr CPU | other CPU | CPU ratio "
          "| tvr peak | other peak |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for name, nfiles, nlines, (aw, ac, am), (bw, bc, bm) in rows:
        print(f"| {name} | {nfiles} | {nlines} | {aw * 1000:.0f} ms | {bw * 1000:.0f} ms | {aw / bw:.2f}x "
              f"| {ac * 1000:.0f} ms | {bc * 1000:.0f} ms | {ac / bc:.2f}x | {am:.0f} MiB | {bm:.0f} MiB |")
    if not ok:
        sys.exit(1)


main()
