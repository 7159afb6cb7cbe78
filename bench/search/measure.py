"""Grep against rg and Glob against fdfind, interleaved in one run (not a test).

Usage: measure.py CORPUS TVR_SEARCH
Checks first that both sides find the same files (and, for Grep, the same number of
matching lines per file), then times whole processes side by side and prints a
markdown table of medians and ratios.
"""
import os
import resource
import statistics
import subprocess
import sys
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

GREP_CASES = [
    ("literal", "PyErr_SetString", False),
    ("case-insensitive word", r"\bdeprecated\b", True),
    ("alternation", "malloc|calloc|realloc", False),
]
GLOB_CASE = "*.json"


def run(argv, with_cpu=False):
    """Wall seconds, output and (optionally) CPU seconds (user + system) of one process."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    p = subprocess.run(argv, cwd=corpus, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    out = p.stdout.decode("utf-8", "replace")
    return (wall, out, cpu) if with_cpu else (wall, out)


def strip_dot(path):
    return path[2:] if path.startswith("./") else path


def grep_counts_tvr(pattern, icase):
    argv = [harness, "grep", pattern, ".", "--mode", "count", "--head-limit", "0"]
    if icase:
        argv.append("--ignore-case")
    out = run(argv)[1].strip()
    if out == "No matches found.":
        return {}
    counts = {}
    for line in out.splitlines():
        path, _, n = line.rpartition(": ")
        counts[strip_dot(path)] = int(n)
    return counts


def grep_counts_rg(pattern, icase):
    argv = RG + ["--count"] + (["-i"] if icase else []) + ["-e", pattern]
    counts = {}
    for line in run(argv)[1].splitlines():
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
    """Median wall and CPU times of a and of b, run alternately (who goes first alternates too)."""
    ra, rb = [], []
    for i in range(RUNS):
        order = [(a, ra), (b, rb)] if i % 2 == 0 else [(b, rb), (a, ra)]
        for argv, sink in order:
            wall, _, cpu = run(argv, with_cpu=True)
            sink.append((wall, cpu))
    med = lambda rs, k: statistics.median(r[k] for r in rs)
    return (med(ra, 0), med(ra, 1)), (med(rb, 0), med(rb, 1))


def main():
    files = sum(len(f) for _, _, f in os.walk(corpus))
    load_before = os.getloadavg()
    rows = []
    ok = True
    for name, pattern, icase in GREP_CASES:
        ours, theirs = grep_counts_tvr(pattern, icase), grep_counts_rg(pattern, icase)
        ok &= compare(name, ours, theirs)
        tvr_argv = [harness, "grep", pattern, ".", "--head-limit", "0"] + (["--ignore-case"] if icase else [])
        rg_argv = RG + ["-n"] + (["-i"] if icase else []) + ["-e", pattern]
        t_tvr, t_rg = interleaved(tvr_argv, rg_argv)
        rows.append((f"Grep {name} `{pattern}`{' -i' if icase else ''}", len(ours), sum(ours.values()),
                     t_tvr, t_rg))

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
    print("| case | files | lines | tvr wall | other wall | wall ratio | tvr CPU | other CPU | CPU ratio |")
    print("|---|---|---|---|---|---|---|---|---|")
    for name, nfiles, nlines, (aw, ac), (bw, bc) in rows:
        print(f"| {name} | {nfiles} | {nlines} | {aw * 1000:.0f} ms | {bw * 1000:.0f} ms | {aw / bw:.2f}x "
              f"| {ac * 1000:.0f} ms | {bc * 1000:.0f} ms | {ac / bc:.2f}x |")
    if not ok:
        sys.exit(1)


main()
