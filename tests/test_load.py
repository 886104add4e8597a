"""A short load run (the long one is scripts/load): wrk on the protected routes at 64
connections for 5 seconds while 10 folder loops copy to the LAN stand-in. Every answer is 2xx,
no folder ends in error, and after a settle the daemon holds no more threads than at rest before,
and no more descriptors, or none more after one further burst (idle connections are kept up to a
bound)."""

import load


def test_load_leaves_nothing_behind(tmp_path):
    run = load.Load(tmp_path, seconds=5, folders=10)
    problems = run.run()
    assert run.report["requests"] > 0
    assert not problems, run.report
