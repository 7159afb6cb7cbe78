"""ListSessions and SearchSessions against rg, interleaved in one run (not a test).

Usage: measure.py CORPUS_HOME TVR_SESSIONS
Checks first that the corpus holds 1,000 conversations, that a search finds exactly the
conversations rg finds for a word they alone hold, and that the searches meant to match
nothing find nothing; then times whole processes side by side (the page cache warm) and
prints a markdown table of medians and ratios: CPU time (user + system, all threads), which
a machine shared with other work disturbs little, and wall time.
"""
import os
import resource
import statistics
import subprocess
import sys
import time

home, harness = sys.argv[1], sys.argv[2]
RUNS = int(os.environ.get("BENCH_RUNS", "15"))
folder = os.path.join(home, ".tavrune", "sessions")
env = dict(os.environ, HOME=home, USERPROFILE=home)

NO_MATCH = [("ASCII", "zebra-quasar-11"), ("Hangul", "존재하지않는문구")]
SOME = "quokka-session"  # held by every tenth conversation, in another case


def run(argv, with_cpu=False):
    """Wall seconds and output (and CPU seconds, user + system) of one process."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if p.returncode not in (0, 1):
        sys.exit(f"{argv[0]} failed ({p.returncode}): {p.stderr.decode(errors='replace')}")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    out = p.stdout.decode("utf-8", "replace")
    return (wall, out, cpu) if with_cpu else (wall, out)


def rg(query):
    return ["rg", "-i", "-F", "-l", query, folder]


files = [n for n in os.listdir(folder) if n.endswith(".json")]
sizes = [os.path.getsize(os.path.join(folder, n)) for n in files]
listed = int(run([harness, "list"])[1])
if listed != len(files) or listed != 1000:
    sys.exit(f"listed {listed} of {len(files)} files")
ours = sorted(run([harness, "search", SOME])[1].split())
theirs = sorted(os.path.basename(p)[:-5] for p in run(rg(SOME))[1].split())
if ours != theirs or len(ours) != 100:
    sys.exit(f"search found {len(ours)}, rg {len(theirs)}")
for _, q in NO_MATCH:
    if run([harness, "search", q])[1].strip() or run(rg(q))[1].strip():
        sys.exit(f"{q!r} matched something")

cases = [("list", [harness, "list"])]
for name, q in NO_MATCH:
    cases.append((f"search, no match ({name})", [harness, "search", q]))
    cases.append((f"rg, no match ({name})", rg(q)))
cases.append(("search, 100 matches in texts", [harness, "search", SOME]))
cases.append(("rg, 100 matches", rg(SOME)))

for _, argv in cases:  # warm the page cache
    run(argv)
walls = {name: [] for name, _ in cases}
cpus = {name: [] for name, _ in cases}
for _ in range(RUNS):
    for name, argv in cases:
        wall, _, cpu = run(argv, with_cpu=True)
        walls[name].append(wall)
        cpus[name].append(cpu)
wall = {name: statistics.median(t) * 1000 for name, t in walls.items()}
cpu = {name: statistics.median(t) * 1000 for name, t in cpus.items()}

print(f"corpus: {len(files)} files, {sum(sizes) / 1e6:.1f} MB (smallest {min(sizes) // 1024} KB, "
      f"largest {max(sizes) // 1024} KB); medians of {RUNS} runs each, interleaved; "
      f"load average {os.getloadavg()[0]:.2f}")
print()
print("| measure | tvr CPU | rg CPU | ratio | tvr wall | rg wall | ratio |")
print("|---|---|---|---|---|---|---|")
print(f"| list 1,000 conversations | {cpu['list']:.1f} ms | | | {wall['list']:.1f} ms | | |")


def row(label, ours, theirs):
    print(f"| {label} | {cpu[ours]:.1f} ms | {cpu[theirs]:.1f} ms | {cpu[ours] / cpu[theirs]:.2f}x "
          f"| {wall[ours]:.1f} ms | {wall[theirs]:.1f} ms | {wall[ours] / wall[theirs]:.2f}x |")


for name, _ in NO_MATCH:
    row(f"search, no match ({name})", f"search, no match ({name})", f"rg, no match ({name})")
row("search, 100 matches in message texts", "search, 100 matches in texts", "rg, 100 matches")
