"""Runs one end-to-end test module for CTest:

    python3 runner.py MODULE

The tests need root (a user owning the helper's copy, capabilities, fresh
namespaces). Without root, or with DU_ZAVE_E2E=skip (a package build), the
module is not run and the runner exits with SKIP_CODE, which CTest reports as
"skipped".

Every temporary file or folder a test makes through `tempfile` lands in one
folder of this run, removed at the end whatever the tests did, so a failing
test leaves nothing behind."""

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


def main(argv):
    if len(argv) != 2:
        print("usage: runner.py MODULE", file=sys.stderr)
        return 2
    module = argv[1]
    reason = skip_reason()
    if reason:
        print(f"{module}: skipped: {reason}")
        return SKIP_CODE
    scratch = tempfile.mkdtemp(prefix=f"du-zave-e2e-{module}-")
    # The test user reaches the helper's copy below this folder.
    os.chmod(scratch, 0o755)
    os.environ["TMPDIR"] = scratch
    tempfile.tempdir = scratch
    try:
        program = unittest.main(module=module, argv=[argv[0], "-v"], exit=False)
        return 0 if program.result.wasSuccessful() else 1
    finally:
        tempfile.tempdir = None
        # Never into a file system a test left mounted below the folder.
        subprocess.run(["rm", "-rf", "--one-file-system", scratch], check=False)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
