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
RUNS = int(os.environ.get("BENCH_RUNS", "30"))
ROUNDS_PER_RUN = 10  # the round limit of one request
RUNS_PER_SAMPLE = 5  # 5 requests x 10 rounds = 50 rounds


def run_timed(argv, env=None, cwd=None):
    """Wall seconds and child CPU seconds (user + system) of one process."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(argv, env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def script():
    """Nine rounds that call a tool and a final answer, each streamed in 40 pieces."""
    replies = []
    for i in range(ROUNDS_PER_RUN - 1):
        pieces = [f"round {i} piece {j} " for j in range(39)]
        pieces.append('\n```json\n{"tool": "TaskList", "args": {}}\n```')
        replies.append({"chunks": pieces, "usage": {"prompt_tokens": 100, "completion_tokens": 40}})
    replies.append({"chunks": [f"final piece {j} " for j in range(40)]})
    # Then the same number of one-round requests (the final answer only): their cost is the
    # fixed cost of a request, which tells the per-round work from the per-request work.
    return replies * RUNS_PER_SAMPLE + replies[-1:] * RUNS_PER_SAMPLE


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

    # Per-round cost, interleaved: one gateway per sample so the script starts fresh.
    tvr_cpu, curl_cpu, fixed_cpu, marginal_cpu = [], [], [], []
    body = json.dumps({"model": "auto", "stream": True, "messages": [{"role": "user", "content": "x"}]})
    for _ in range(max(3, RUNS // 6)):
        with open(script_path, "w") as f:
            json.dump(script(), f)
        gw = subprocess.Popen([gateway, "--port", "0", "--key", "k", "--script", script_path],
                              stdout=subprocess.PIPE, text=True)
        url = gw.stdout.readline().strip().removeprefix("listening on ")
        with open(os.path.join(home, ".tavrune", "secrets", "auth.json"), "w") as f:
            json.dump({"marlox": {"api_url": url, "api_key": "k"}}, f)
        env = {**os.environ, "HOME": home, "MARLOX_API_KEY": ""}
        cpu = 0.0
        for _ in range(RUNS_PER_SAMPLE):
            cpu += run_timed([tvr, "-p", "bench"], env=env, cwd=work)[1]
        one_round = 0.0
        for _ in range(RUNS_PER_SAMPLE):
            one_round += run_timed([tvr, "-p", "bench"], env=env, cwd=work)[1]
        # Start-up work is not per-round work: take the version run's CPU off each request.
        start_cpu = statistics.median(run_timed([tvr, "--version"], env=env)[1] for _ in range(5))
        tvr_cpu.append((cpu - RUNS_PER_SAMPLE * start_cpu) / (RUNS_PER_SAMPLE * ROUNDS_PER_RUN))
        # A request's own fixed cost (login check, client set-up, the first use of everything)
        # and the cost of each further round.
        fixed_cpu.append((one_round - RUNS_PER_SAMPLE * start_cpu) / RUNS_PER_SAMPLE)
        marginal_cpu.append((cpu - one_round) / (RUNS_PER_SAMPLE * (ROUNDS_PER_RUN - 1)))
        # The same 50 streams fetched by curl.
        with open(script_path, "w") as f:
            json.dump(script(), f)
        gw.terminate()
        gw.wait()
        gw = subprocess.Popen([gateway, "--port", "0", "--key", "k", "--script", script_path],
                              stdout=subprocess.PIPE, text=True)
        url = gw.stdout.readline().strip().removeprefix("listening on ")
        cpu = 0.0
        for _ in range(RUNS_PER_SAMPLE * ROUNDS_PER_RUN):
            cpu += run_timed(["curl", "-sN", "-H", "Authorization: Bearer k", "-H", "Content-Type: application/json",
                              "-d", body, url + "/v1/chat/completions"])[1]
        curl_cpu.append(cpu / (RUNS_PER_SAMPLE * ROUNDS_PER_RUN))
        gw.terminate()
        gw.wait()

    med = statistics.median
    print("| measure | tvr | baseline | ratio |")
    print("|---|---|---|---|")
    print(f"| start-up wall (median of {RUNS}) | {med(tvr_w)*1000:.2f} ms | static hello {med(hello_w)*1000:.2f} ms "
          f"| {med(tvr_w)/med(hello_w):.2f}x |")
    print(f"| CPU per round (median of {len(tvr_cpu)} samples of 50 rounds) | {med(tvr_cpu)*1000:.3f} ms "
          f"| curl -sN {med(curl_cpu)*1000:.3f} ms | {med(tvr_cpu)/med(curl_cpu):.2f}x |")
    print(f"| of which: CPU of each further round (10-round less 1-round requests) | {med(marginal_cpu)*1000:.3f} ms "
          f"| curl -sN {med(curl_cpu)*1000:.3f} ms | {med(marginal_cpu)/med(curl_cpu):.2f}x |")
    print(f"| of which: fixed CPU of a request beyond start-up (1-round requests) | {med(fixed_cpu)*1000:.3f} ms | | |")


main()
