#!/usr/bin/env python3
"""Runs the benchmarks of bench/ one after the other against one build and prints one table: each
figure beside its anchor measured in the same run, the ratio, and the goal with its verdict where
the benchmark states one. Each benchmark's own report goes to <build>/bench-logs/<name>.log, and
its lines are echoed to standard error as they come. scripts/bench builds first and then runs this.

Usage: bench/all.py --build-dir DIR [--only a,b] [--skip a,b] [--quick]
Benchmarks: records, http, copy, idle, web, and every other bench/*_bench.py (run without arguments).
--quick shortens each run (fewer rounds, shorter loads) for a look in about three minutes."""

import argparse
import json
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import threading
import time

from results import figure

HERE = pathlib.Path(__file__).resolve().parent
PY = sys.executable

# Each run is cut off after this long, so that one stuck benchmark cannot hold the rest.
RUN_LIMIT = 420


def python_bench(script, normal=(), quick=()):
    return lambda build, fast, out: [PY, str(HERE / script), *[str(a) for a in (quick if fast else normal)]]


def records_command(build, fast, out):
    return [str(build / "bench" / "records_bench"), f"--benchmark_out={out}", "--benchmark_out_format=json",
            *(["--benchmark_min_time=0.05"] if fast else [])]


def idle_command(build, fast, out):
    return [PY, str(HERE / "idle_bench.py"), str(build), "10" if fast else "30"]


# name -> the command for (build dir, quick, results file); the order is that of the runs.
KNOWN = {
    "records": records_command,
    "http": python_bench("http_bench.py", (5, 30), (2, 10)),
    "copy": python_bench("copy_bench.py", (3,), (1,)),
    "idle": idle_command,
    "web": python_bench("web_bench.py", (5,), (3,)),
}


def all_benchmarks():
    names = dict(KNOWN)
    for script in sorted(HERE.glob("*_bench.py")):
        name = script.name.removesuffix("_bench.py")
        names.setdefault(name, python_bench(script.name))
    return names


def records_figures(report):
    """Google Benchmark's JSON report as figures: the time of one iteration."""
    return [dict(figure(b["name"], b["real_time"], b.get("time_unit", "ns")), bench="records")
            for b in json.loads(report)["benchmarks"]]


def stop(proc):
    """Interrupts a benchmark's process group, so that it takes down the daemon and peers it
    started; kills it if it does not end soon after."""
    try:
        os.killpg(proc.pid, signal.SIGINT)
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def run(name, command, build, log_dir, results_file):
    """Runs one benchmark; returns its figures (or one row saying how it failed) and the seconds."""
    env = dict(os.environ, CVB_BUILD_DIR=str(build), CVB_BENCH_RESULTS=str(results_file), PYTHONUNBUFFERED="1")
    log = log_dir / f"{name}.log"
    results_file.unlink(missing_ok=True)
    started = time.monotonic()
    print(f"== {name}: {' '.join(command)}", file=sys.stderr, flush=True)
    with open(log, "w", encoding="utf-8") as out:
        try:
            # A session of its own: a time-out or Ctrl-C interrupts it and everything it started.
            proc = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                    start_new_session=True)
        except OSError as e:
            return [failed(name, f"did not start: {e}")], 0.0
        timer = threading.Timer(RUN_LIMIT, stop, (proc,))
        timer.start()
        try:
            for line in proc.stdout:
                out.write(line)
                print(f"[{name}] {line}", end="", file=sys.stderr, flush=True)
            code = proc.wait()
        except KeyboardInterrupt:
            stop(proc)
            raise
        finally:
            timer.cancel()
            timer.join()
    seconds = time.monotonic() - started
    if seconds >= RUN_LIMIT:
        return [failed(name, f"stopped after {RUN_LIMIT} s; see {log.name}")], seconds
    if code != 0:
        return [failed(name, f"failed (exit status {code}); see {log.name}")], seconds
    if not results_file.exists():
        return [failed(name, f"no figures reported; see {log.name}")], seconds
    text = results_file.read_text()
    if name == "records":
        return records_figures(text), seconds
    return [json.loads(line) for line in text.splitlines() if line.strip()], seconds


def failed(name, why):
    return {"bench": name, "name": why, "value": None, "unit": "", "anchor": None, "anchor_value": None, "goal": None}


def number(value, unit):
    if value is None:
        return ""
    if isinstance(value, int) or unit in ("req/s", ""):
        return f"{value:,.0f}"
    return f"{value:,.3f}" if abs(value) < 10 else f"{value:,.1f}"


OPS = {"<": lambda a, b: a < b, "<=": lambda a, b: a <= b, ">=": lambda a, b: a >= b, ">": lambda a, b: a > b}


def row(f):
    unit = f["unit"]
    value = number(f["value"], unit)
    anchor = f"{f['anchor']} {number(f['anchor_value'], unit)}" if f.get("anchor") else ""
    ratio = f["value"] / f["anchor_value"] if f.get("anchor_value") else None
    goal = verdict = ""
    if f.get("goal"):
        on, op, limit = f["goal"]
        measured = ratio if on == "ratio" else f["value"]
        goal = f"{'ratio' if on == 'ratio' else 'value'} {op} {limit:g}"
        verdict = "met" if measured is not None and OPS[op](measured, limit) else "MISSED"
    return [f["bench"], f["name"], f"{value} {unit}".strip(), anchor, f"{ratio:.3f}" if ratio else "", goal, verdict]


def print_table(figures):
    head = ["bench", "figure", "value", "anchor (same run)", "ratio", "goal", ""]
    rows = [head] + [row(f) for f in figures]
    widths = [max(len(r[i]) for r in rows) for i in range(len(head))]
    right = {2, 3, 4}
    for i, r in enumerate(rows):
        print("  ".join(c.rjust(w) if j in right else c.ljust(w) for j, (c, w) in enumerate(zip(r, widths))).rstrip())
        if i == 0:
            print("  ".join("-" * w for w in widths))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", required=True, type=pathlib.Path)
    parser.add_argument("--only", default="", help="comma-separated benchmarks to run")
    parser.add_argument("--skip", default="", help="comma-separated benchmarks to leave out")
    parser.add_argument("--quick", action="store_true", help="shorter runs")
    args = parser.parse_args()

    benchmarks = all_benchmarks()
    only = [n for n in args.only.split(",") if n]
    skip = [n for n in args.skip.split(",") if n]
    unknown = [n for n in only + skip if n not in benchmarks]
    if unknown:
        parser.error(f"unknown benchmark {', '.join(unknown)}; there are {', '.join(benchmarks)}")
    build = args.build_dir.resolve()
    log_dir = build / "bench-logs"
    log_dir.mkdir(parents=True, exist_ok=True)

    figures, timings = [], []
    with tempfile.TemporaryDirectory() as tmp:
        results_file = pathlib.Path(tmp) / "figures.jsonl"
        for name, command in benchmarks.items():
            if (only and name not in only) or name in skip:
                continue
            got, seconds = run(name, command(build, args.quick, results_file), build, log_dir, results_file)
            figures += got
            timings.append(f"{name} {seconds:.0f} s")

    print()
    print(f"Benchmarks of {build}{' (quick)' if args.quick else ''}: {', '.join(timings)}; reports in {log_dir}")
    print_table(figures)
    return 1 if any(f["value"] is None for f in figures) else 0


if __name__ == "__main__":
    sys.exit(main())
