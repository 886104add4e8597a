"""A short crash run (the long one is scripts/torture): the daemon, driven through its API by
concurrent clients, killed with SIGKILL 50 times at random moments, keeps every change it
answered 2xx, parsable files, no temporary files, no stale "syncing", no child of a killed
daemon and no duplicate copy or Syncthing; afterwards its folders get synced and its Syncthing
holds exactly the console's backups."""

import os

import torture


def test_fifty_kills(tmp_path):
    seed = int(os.environ.get("CVB_TORTURE_SEED", "19"))
    run = torture.Run(tmp_path, seed=seed, kills=50, minutes=4)
    run.run()
    assert run.kills == 50
    assert not run.failures, run.summary()
