"""Console latency through a pseudo-terminal (not a test), run by bench/console.

1. Keystroke to echo: tvr's prompt and `bash --norc` (readline) each get the same pty of
   200x50. A line of 200 Hangul syllables is typed first; then 1,000 keys are timed, a
   syllable typed at its end and a Backspace taking it away, in turn: the time from writing a
   key to the master until its echo is read back (the syllable's bytes; for Backspace the
   first byte of the redraw). A third program, bench/raw_echo.c, gets the same keys: it only
   sends each key back, so its figures are the floor of this machine and its pty. The three
   run side by side and get each key in turn (the order goes through every permutation, two
   keys each), so a stall of the machine falls on all alike rather than on whichever happened
   to be measured then. p50 and p99 of each program, and CPU per key (all threads, from
   /proc) over the 1,000 keys.
2. Start to the first prompt: from starting tvr on the pty (fake gateway on loopback, no MCP
   server) until its prompt is read, against the static hello program's whole run.
"""
import fcntl
import itertools
import json
import os
import pty
import select
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import time

build = os.path.abspath(sys.argv[1])
tvr = os.path.join(build, "tvr")
hello = os.path.join(build, "bench", "static-hello")
raw_echo = os.path.join(build, "bench", "raw-echo")
gateway = os.path.join(build, "tvr-fake-gateway")
KEYS = int(os.environ.get("BENCH_KEYS", "1000"))
LINE = 200
STARTS = int(os.environ.get("BENCH_STARTS", "20"))
SYLLABLES = [chr(0xAC00 + i * 37) for i in range(LINE + 1)]


class Pty:
    def __init__(self, argv, env, cwd=None):
        self.master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 200, 0, 0))
        self.start = time.perf_counter()
        self.proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, env=env, cwd=cwd,
                                     start_new_session=True,
                                     preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        os.close(slave)
        self.seen = b""

    def read_until(self, want, timeout=30.0):
        """Reads until `want` is among the bytes read since the last call; the time it came."""
        deadline = time.perf_counter() + timeout
        while want not in self.seen:
            left = deadline - time.perf_counter()
            if left <= 0:
                raise TimeoutError(f"waited for {want!r}; got {self.seen[-300:]!r}")
            r, _, _ = select.select([self.master], [], [], left)
            if r:
                self.seen += os.read(self.master, 65536)
        t = time.perf_counter()
        self.seen = self.seen[self.seen.index(want) + len(want):]
        return t

    def read_any(self, timeout=30.0):
        r, _, _ = select.select([self.master], [], [], timeout)
        if not r:
            raise TimeoutError("no echo")
        t = time.perf_counter()
        self.seen += os.read(self.master, 65536)
        return t

    def drain(self, quiet=0.05):
        while True:
            r, _, _ = select.select([self.master], [], [], quiet)
            if not r:
                self.seen = b""
                return
            self.seen += os.read(self.master, 65536)

    def key(self, data):
        os.write(self.master, data)
        return time.perf_counter()

    def close(self):
        self.proc.kill()
        self.proc.wait()
        os.close(self.master)


def cpu_ns(pid):
    """CPU time of every thread of the process, in nanoseconds."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total


def prepare(p, prompt):
    """Waits for the prompt and types the 200-syllable line."""
    p.read_until(prompt)
    p.drain()
    for s in SYLLABLES[:LINE]:
        p.key(s.encode())
        p.read_until(s.encode())
    p.drain()


def one_key(p, i):
    """Types a syllable (even i) or a Backspace (odd i): the time until its echo is read."""
    if i % 2 == 0:
        s = SYLLABLES[LINE].encode()
        t0 = p.key(s)
        t = p.read_until(s) - t0
    else:
        t0 = p.key(b"\x7f")
        t = p.read_any() - t0
    p.drain(0.002)
    return t


def echo_latencies(ps, prompt):
    """Keystroke to echo for several programs at once, key by key in turn, so that what else
    the machine does at any moment falls on all of them alike. The order goes through every
    permutation, two keys (a syllable and a Backspace) each, so each program gets each place
    in the order and each kind of key alike. Returns each program's latencies and CPU per key."""
    for p in ps:
        prepare(p, prompt)
    cpu0 = [cpu_ns(p.proc.pid) for p in ps]
    lat = [[] for _ in ps]
    orders = list(itertools.permutations(range(len(ps))))
    for i in range(KEYS):
        for j in orders[(i // 2) % len(orders)]:
            lat[j].append(one_key(ps[j], i))
    return [(lat[j], (cpu_ns(p.proc.pid) - cpu0[j]) / KEYS) for j, p in enumerate(ps)]


def pct(xs, q):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(q * len(xs)))]


def main():
    work = tempfile.mkdtemp(prefix="tvr-bench-console-")
    home = os.path.join(work, "home")
    os.makedirs(os.path.join(home, ".tavrune", "secrets"), mode=0o700)
    gw = subprocess.Popen([gateway, "--port", "0", "--key", "k"], stdout=subprocess.PIPE, text=True)
    url = gw.stdout.readline().strip().removeprefix("listening on ")
    with open(os.path.join(home, ".tavrune", "secrets", "auth.json"), "w") as f:
        json.dump({"marlox": {"api_url": url, "api_key": "k"}}, f)
    env = {"PATH": "/usr/bin:/bin", "HOME": home, "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8", "TERM": "xterm-256color"}
    prompt = "\u203a ".encode()
    try:
        ps = [Pty([tvr], env, cwd=work),
              Pty(["bash", "--norc", "--noprofile", "-i"], {**env, "PS1": "\u203a "}, cwd=work),
              Pty([raw_echo], env, cwd=work)]
        (tvr_lat, tvr_cpu), (bash_lat, bash_cpu), (floor_lat, _) = echo_latencies(ps, prompt)
        for p in ps:
            p.close()

        starts, hellos = [], []
        for _ in range(STARTS):
            t0 = time.perf_counter()
            subprocess.run([hello], stdout=subprocess.DEVNULL, check=True)
            hellos.append(time.perf_counter() - t0)
            p = Pty([tvr], env, cwd=work)
            starts.append(p.read_until(prompt) - p.start)
            p.close()
    finally:
        gw.terminate()
        gw.wait()

    us = lambda s: f"{s * 1e6:.0f} µs"
    print("| measure | tvr | bash --norc (readline) | ratio |")
    print("|---|---|---|---|")
    print(f"| keystroke to echo, p50 ({KEYS} keys) | {us(pct(tvr_lat, 0.5))} | {us(pct(bash_lat, 0.5))} | "
          f"{pct(tvr_lat, 0.5) / pct(bash_lat, 0.5):.2f}x |")
    print(f"| keystroke to echo, p99 | {us(pct(tvr_lat, 0.99))} | {us(pct(bash_lat, 0.99))} | "
          f"{pct(tvr_lat, 0.99) / pct(bash_lat, 0.99):.2f}x |")
    print(f"| floor (raw echo): p50 / p99 | {us(pct(floor_lat, 0.5))} / {us(pct(floor_lat, 0.99))} | | "
          f"tvr's p99 {pct(tvr_lat, 0.99) / pct(floor_lat, 0.99):.2f}x the floor's, bash's "
          f"{pct(bash_lat, 0.99) / pct(floor_lat, 0.99):.2f}x |")
    print(f"| CPU per key | {tvr_cpu / 1e3:.0f} µs | {bash_cpu / 1e3:.0f} µs | {tvr_cpu / bash_cpu:.2f}x |")
    s, h = statistics.median(starts), statistics.median(hellos)
    print(f"| start to first prompt (median of {STARTS}) vs static hello | {s * 1e3:.1f} ms | {h * 1e3:.2f} ms (hello) | "
          f"{s / h:.1f}x |")


if __name__ == "__main__":
    main()
