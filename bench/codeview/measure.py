"""Builds the benchmark pairs, times ComputePatch (the harness) and difflib on them, and
times the highlighter. Prints markdown tables."""
import difflib, os, random, statistics, subprocess, sys, tempfile, time

bench, helper, root = sys.argv[1], sys.argv[2], sys.argv[3]
runs = int(os.environ.get("BENCH_RUNS", "15"))
work = tempfile.mkdtemp(prefix="tvr-codeview-bench-")
rng = random.Random(24)


def write(name, text):
    path = os.path.join(work, name)
    with open(path, "wb") as f:
        f.write(text.encode())
    return path


def scattered():
    # 10,000 lines of code-like text, 50 edits (changes, insertions, deletions) spread over it.
    lines = [f"    value_{i} = compute({i % 97}, \"{rng.randrange(10**6)}\");" for i in range(10000)]
    for i in range(0, 10000, 37):
        lines[i] = "}"
    for i in range(5, 10000, 53):
        lines[i] = ""
    new = list(lines)
    for k, at in enumerate(sorted(rng.sample(range(10000), 50), reverse=True)):
        if k % 3 == 0:
            new[at] = new[at] + " // changed"
        elif k % 3 == 1:
            new.insert(at, f"    inserted_{k}();")
        else:
            del new[at]
    return "\n".join(lines) + "\n", "\n".join(new) + "\n"


def repeated():
    # 5,000 lines made of three repeated lines, with 20 edits.
    pattern = ["    x += 1;", "", "}"]
    lines = [pattern[i % 3] for i in range(5000)]
    new = list(lines)
    for k, at in enumerate(sorted(rng.sample(range(5000), 20), reverse=True)):
        if k % 2:
            new.insert(at, "    y -= 1;")
        else:
            del new[at]
    return "\n".join(lines) + "\n", "\n".join(new) + "\n"


def difflib_ms(a, b):
    """difflib's grouped operations alone, and with the hunk lines ComputePatch returns
    (kind, text, old and new numbers): the same work as ComputePatch."""
    a = a.split("\n") if a else []
    b = b.split("\n") if b else []
    bare, full, groups = [], [], 0
    for _ in range(runs):
        t = time.process_time()
        grouped = list(difflib.SequenceMatcher(None, a, b).get_grouped_opcodes(3))
        bare.append((time.process_time() - t) * 1000)
        hunks = []
        for g in grouped:
            lines = []
            for tag, i1, i2, j1, j2 in g:
                if tag == "equal":
                    lines += [(" ", a[i1 + k], i1 + k + 1, j1 + k + 1) for k in range(i2 - i1)]
                    continue
                if tag in ("delete", "replace"):
                    lines += [("-", a[i], i + 1, 0) for i in range(i1, i2)]
                if tag in ("insert", "replace"):
                    lines += [("+", b[j], 0, j + 1) for j in range(j1, j2)]
            hunks.append((g[0][1] + 1, g[-1][2] - g[0][1], g[0][3] + 1, g[-1][4] - g[0][3], lines))
        full.append((time.process_time() - t) * 1000)
        groups = len(grouped)
    return statistics.median(bare), statistics.median(full), groups


def tvr_ms(a_path, b_path):
    out = subprocess.run([bench, "patch", a_path, b_path, str(runs)], check=True, capture_output=True, text=True).stdout
    ms, hunks = out.split()
    return float(ms), int(hunks)


print(f"python: {sys.version.split()[0]}; runs per case: {runs}; load average before: {os.getloadavg()[0]:.1f}")
print()
print("| pair | lines | hunks | ComputePatch CPU | difflib + hunk lines CPU | ratio | difflib operations only |")
print("|---|---|---|---|---|---|---|")
for name, (a, b) in [("10,000 lines, 50 scattered edits", scattered()), ("5,000 repeated lines, 20 edits", repeated())]:
    pa, pb = write("a", a), write("b", b)
    ours, hunks = tvr_ms(pa, pb)
    bare, theirs, groups = difflib_ms(a, b)
    if hunks != groups:
        sys.exit(f"{name}: {hunks} hunks against difflib's {groups}")
    print(f"| {name} | {a.count(chr(10))} | {hunks} | {ours:.2f} ms | {theirs:.1f} ms | {ours / theirs:.3f}x | {bare:.1f} ms ({ours / bare:.3f}x) |")

# A 1,000-line C++ file from this repository's sources (or the sources joined up to that).
src = []
for folder, _, files in sorted(os.walk(os.path.join(root, "src"))):
    for f in sorted(files):
        if f.endswith(".cc") and not f.endswith("_test.cc"):
            src += open(os.path.join(folder, f), encoding="utf-8", errors="replace").read().split("\n")
        if len(src) >= 1000:
            break
    if len(src) >= 1000:
        break
path = write("sample.cc", "\n".join(src[:1000]) + "\n")
first, again, changed = [], [], []
for _ in range(max(3, runs // 3)):
    out = subprocess.run([bench, "highlight", helper, path], check=True, capture_output=True, text=True).stdout.split()
    if out[4] != "1" or out[3] != "1000":
        sys.exit(f"highlight failed: {out}")
    first.append(float(out[0]))
    again.append(float(out[1]))
    changed.append(float(out[2]))
print()
print("| highlight of a 1,000-line C++ file | wall (median) |")
print("|---|---|")
print(f"| first (helper start included) | {statistics.median(first):.1f} ms |")
print(f"| repeated (cache) | {statistics.median(again):.3f} ms |")
print(f"| changed text (helper running) | {statistics.median(changed):.1f} ms |")
print(f"\nload average after: {os.getloadavg()[0]:.1f}")
