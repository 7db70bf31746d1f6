"""Runs one end-to-end test module for CTest:

    python3 runner.py MODULE

The tests need root (a user owning the helper's copy, capabilities, fresh
namespaces). Without root, or with DU_ZAVE_E2E=skip (a package build), the
module is not run and the runner exits with SKIP_CODE, which CTest reports as
"skipped". So it does when the module passes with cases that skipped
themselves (a sanitizer build, a missing tool or runtime): such a run is
not a pass of the whole module, and the runner's last lines name each
skipped case and its reason.

Every temporary folder or file the module makes through tempfile.mkdtemp or
tempfile.mkstemp (TemporaryDirectory included) is removed at the end if it
is still there, so a test that fails half-way through its set-up leaves
nothing behind. The paths themselves stay as tempfile makes them (short
paths matter to some runtimes' sockets)."""

import os
import subprocess
import sys
import tempfile
import unittest

SKIP_CODE = 77


def skip_reason():
    if os.environ.get("DU_ZAVE_E2E") == "skip":
        return "DU_ZAVE_E2E=skip"
    if os.geteuid() != 0:
        return "needs root (a test user, capabilities and fresh namespaces)"
    return None


def track_temporaries():
    """Records what tempfile makes; returns the list of paths."""
    made = []
    mkdtemp, mkstemp = tempfile.mkdtemp, tempfile.mkstemp

    def tracked_mkdtemp(*args, **kwargs):
        path = mkdtemp(*args, **kwargs)
        made.append(os.path.abspath(path))
        return path

    def tracked_mkstemp(*args, **kwargs):
        fd, path = mkstemp(*args, **kwargs)
        made.append(os.path.abspath(path))
        return fd, path

    tempfile.mkdtemp, tempfile.mkstemp = tracked_mkdtemp, tracked_mkstemp
    return made


def main(argv):
    if len(argv) != 2:
        print("usage: runner.py MODULE", file=sys.stderr)
        return 2
    module = argv[1]
    reason = skip_reason()
    if reason:
        print(f"{module}: skipped: {reason}")
        return SKIP_CODE
    made = track_temporaries()
    try:
        program = unittest.main(module=module, argv=[argv[0], "-v"], exit=False)
        result = program.result
        if not result.wasSuccessful():
            return 1
        if result.skipped:
            print(f"{module}: skipped {len(result.skipped)} of {result.testsRun}:")
            for case, reason in result.skipped:
                print(f"  {case.id()}: {reason}")
            return SKIP_CODE
        return 0
    finally:
        left = [p for p in reversed(made) if os.path.lexists(p)]
        if left:
            print(f"{module}: removing what the tests left: {' '.join(left)}", file=sys.stderr)
            # Never into a file system a test left mounted below a folder.
            subprocess.run(["rm", "-rf", "--one-file-system", "--", *left], check=False)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
