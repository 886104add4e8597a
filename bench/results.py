"""The figures of a benchmark run in one shape, so that scripts/bench can put every benchmark's
figures into one table: each figure with its unit, the anchor it is measured against in the same run
(when it has one) and its goal (when the benchmark states one). A benchmark prints its own report
as well; when CVB_BENCH_RESULTS names a file, emit() also appends its figures there, one JSON
object per line."""

import json
import os


def figure(name, value, unit, anchor=None, anchor_value=None, goal=None):
    """One measured figure. `goal` is (on, op, limit): `on` is "ratio" (value / anchor_value) or
    "value", `op` one of "<", "<=", ">=", ">"."""
    return {"name": name, "value": value, "unit": unit, "anchor": anchor, "anchor_value": anchor_value,
            "goal": list(goal) if goal else None}


def emit(bench, figures):
    path = os.environ.get("CVB_BENCH_RESULTS")
    if not path:
        return
    with open(path, "a", encoding="utf-8") as out:
        for f in figures:
            out.write(json.dumps(dict(f, bench=bench)) + "\n")
