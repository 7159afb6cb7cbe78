"""Side-by-side whole-process measurements for bench/run (not a test)."""
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

build = sys.argv[1]
tvr = os.path.join(build, "tvr")
hello = os.path.join(build, "bench", "static-hello")
gateway = os.path.join(build, "tvr-fake-gateway")
peer = os.path.join(build, "tvr-fake-mcp-peer")
RUNS = int(os.environ.get("BENCH_RUNS", "30"))
ROUNDS_PER_RUN = 10  # the round limit of one request
RUNS_PER_SAMPLE = 5  # one plain run: a request and 4 continuations, 5 x 10 = 50 rounds
ROUNDS = ROUNDS_PER_RUN * RUNS_PER_SAMPLE
BULK_ITEMS = 3  # a request that has done more than two items of a bulk job leaves a suggestion


def run_timed(argv, env=None, cwd=None, stdout=subprocess.DEVNULL):
    """Wall seconds and child CPU seconds (user + system) of one process and what it waited for."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(argv, env=env, cwd=cwd, stdout=stdout, stderr=subprocess.DEVNULL, check=True)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def script():
    """One plain run of 50 rounds, every answer streamed in 40 pieces.

    A run of the plain mode goes on by itself while a bulk job is under way: here each of the
    first four requests calls a writing MCP tool (the fake MCP peer's "env") for three items,
    the fewest that leave the suggestion to go on, then a built-in tool (TaskList) six times,
    then answers. The fifth calls only the built-in tool, so the run ends after its answer.
    Most rounds call the built-in tool, whose work is tvr's own.
    """
    replies = []
    for run in range(RUNS_PER_SAMPLE):
        for i in range(ROUNDS_PER_RUN - 1):
            pieces = [f"round {i} piece {j} " for j in range(39)]
            if run < RUNS_PER_SAMPLE - 1 and i < BULK_ITEMS:
                call = {"tool": "mcp__peer__env", "args": {"name": f"ITEM_{run}_{i}"}}
            else:
                call = {"tool": "TaskList", "args": {}}
            pieces.append("\n```json\n" + json.dumps(call) + "\n```")
            replies.append({"chunks": pieces, "usage": {"prompt_tokens": 100, "completion_tokens": 40}})
        replies.append({"chunks": [f"final piece {j} " for j in range(40)]})
    return replies


def one_round_script():
    """Requests of one round (the final answer only): their cost is the fixed cost of a request."""
    return [{"chunks": [f"final piece {j} " for j in range(40)]}] * RUNS_PER_SAMPLE


def start_gateway(replies, script_path):
    with open(script_path, "w") as f:
        json.dump(replies, f)
    gw = subprocess.Popen([gateway, "--port", "0", "--key", "k", "--script", script_path],
                          stdout=subprocess.PIPE, text=True)
    return gw, gw.stdout.readline().strip().removeprefix("listening on ")


def stop_gateway(gw):
    gw.terminate()
    gw.wait()


def main():
    work = tempfile.mkdtemp(prefix="tvr-bench-")
    home = os.path.join(work, "home")
    os.makedirs(os.path.join(home, ".tavrune", "secrets"), mode=0o700)
    script_path = os.path.join(work, "script.json")

    # Start-up, interleaved.
    hello_w, tvr_w = [], []
    for _ in range(RUNS):
        hello_w.append(run_timed([hello])[0])
        tvr_w.append(run_timed([tvr, "--version"], env={**os.environ, "HOME": home})[0])

    env = {**os.environ, "HOME": home, "MARLOX_API_KEY": ""}

    # The MCP peer the bulk job calls, started by tvr for the run. It is a server of its own,
    # like the gateway: the CPU it reports for itself is taken off tvr's (which, counted
    # from the processes tvr waited for, includes it).
    peer_report = os.path.join(work, "peer-cpu.txt")
    with open(os.path.join(home, ".tavrune", "settings.json"), "w") as f:
        json.dump({"mcps": {"peer": {"server": {"command": peer, "args": ["--cpu-report", peer_report]},
                                     "persistence": "persistent", "autoStart": True,
                                     "createdAt": "2026-01-01T00:00:00Z"}}}, f)

    def tvr_run(stdout=subprocess.DEVNULL):
        """CPU seconds of one `tvr -p` run, the MCP peer's own taken off."""
        open(peer_report, "w").close()
        cpu = run_timed([tvr, "-p", "bench"], env=env, cwd=work, stdout=stdout)[1]
        with open(peer_report) as f:
            reports = [line.split() for line in f if line.strip()]
        if not reports:
            sys.exit("the MCP peer reported no CPU: did the run start it?")
        return cpu - sum(int(user) + int(system) for user, system in reports) / 1e6

    # Per-round cost, interleaved: one gateway per measurement so that its script starts fresh.
    tvr_cpu, curl_cpu, fixed_cpu, marginal_cpu = [], [], [], []
    body = json.dumps({"model": "auto", "stream": True, "messages": [{"role": "user", "content": "x"}]})

    def use_gateway(url):
        with open(os.path.join(home, ".tavrune", "secrets", "auth.json"), "w") as f:
            json.dump({"marlox": {"api_url": url, "api_key": "k"}}, f)

    for _ in range(max(3, RUNS // 6)):
        gw, url = start_gateway(script(), script_path)
        use_gateway(url)
        out_path = os.path.join(work, "run.txt")
        with open(out_path, "w") as out:
            run_cpu = tvr_run(stdout=out)
        stop_gateway(gw)
        with open(out_path, encoding="utf-8") as f:
            printed = f.read()
        rounds, continued = printed.count("LLM [round "), printed.count("AUTO-CONTINUE (")
        if (rounds, continued) != (ROUNDS, RUNS_PER_SAMPLE - 1):
            sys.exit(f"the plain run made {rounds} rounds and {continued} continuations; see {out_path}")
        gw, url = start_gateway(one_round_script(), script_path)
        use_gateway(url)
        one_round = statistics.median(tvr_run() for _ in range(RUNS_PER_SAMPLE))
        stop_gateway(gw)
        # Start-up work is not per-round work: take the version run's CPU off.
        start_cpu = statistics.median(run_timed([tvr, "--version"], env=env)[1] for _ in range(5))
        tvr_cpu.append((run_cpu - start_cpu) / ROUNDS)
        # A request's own fixed cost (login check, client set-up, the first use of everything),
        # and the cost of each round after the first.
        fixed_cpu.append(one_round - start_cpu)
        marginal_cpu.append((run_cpu - one_round) / (ROUNDS - 1))
        # The same 50 streams fetched by curl, one process each.
        gw, url = start_gateway(script(), script_path)
        cpu = 0.0
        for _ in range(ROUNDS):
            cpu += run_timed(["curl", "-sN", "-H", "Authorization: Bearer k", "-H", "Content-Type: application/json",
                              "-d", body, url + "/v1/chat/completions"])[1]
        curl_cpu.append(cpu / ROUNDS)
        stop_gateway(gw)

    med = statistics.median
    print("| measure | tvr | baseline | ratio |")
    print("|---|---|---|---|")
    print(f"| start-up wall (median of {RUNS}) | {med(tvr_w)*1000:.2f} ms | static hello {med(hello_w)*1000:.2f} ms "
          f"| {med(tvr_w)/med(hello_w):.2f}x |")
    print(f"| CPU per round (median of {len(tvr_cpu)} plain runs of {ROUNDS} rounds) | {med(tvr_cpu)*1000:.3f} ms "
          f"| curl -sN {med(curl_cpu)*1000:.3f} ms | {med(tvr_cpu)/med(curl_cpu):.2f}x |")
    print(f"| of which: CPU of each round after the first (the run less a 1-round request) | {med(marginal_cpu)*1000:.3f} ms "
          f"| curl -sN {med(curl_cpu)*1000:.3f} ms | {med(marginal_cpu)/med(curl_cpu):.2f}x |")
    print(f"| of which: fixed CPU of a request beyond start-up (1-round requests) | {med(fixed_cpu)*1000:.3f} ms | | |")


main()
