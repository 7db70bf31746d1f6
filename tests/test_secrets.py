"""No secret outlives start-up, and a root-only token file is never read: after the helper has read its settings from
the parameter store (signing with keys from the environment or from the
shared credentials file, which holds another profile's secret too) and
answers requests, neither the helper's memory nor its process reader's
holds any of the secrets, as root reads them through /proc/PID/mem."""

import os
import re
import subprocess
import unittest

import harness
from fakes.container import FakeContainerCredentials
from test_parameter_store import (BOX_AUTH, BOX_KEY, BOX_SECRET, BOX_TOKEN, PROFILE_KEY,
                                  PROFILE_SECRET, SECRET, StoreFixture)
from test_privsep import reader_of
from test_service import encode

OTHER_KEY, OTHER_SECRET = "AKIAE2EOTHERKEY00007", "e2eOtherProfileSecret/bPxRfiCYEXAMPLE07"

MAPS_RE = re.compile(r"^([0-9a-f]+)-([0-9a-f]+) (\S+)")


def memory_hits(pid, secrets):
    """The secrets found in the readable mappings of process `pid`."""
    found = set()
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb", 0) as mem:
        for line in maps:
            m = MAPS_RE.match(line)
            start, end, perms = int(m[1], 16), int(m[2], 16), m[3]
            if "r" not in perms or line.rstrip().endswith("[vvar]"):
                continue
            try:
                mem.seek(start)
                data = mem.read(end - start)
            except (OSError, ValueError, OverflowError):
                continue
            for s in secrets:
                if s.encode() in data:
                    found.add(s)
    return found


@unittest.skipIf(harness.sanitizer_build(), "sanitizer builds stay one process")
class SecretsAfterStartUp(StoreFixture, unittest.TestCase):
    def serve(self, env):
        self.ssm.put("/zr/config-file", "/nonexistent/du-zave.json")
        os.chmod(self.home, 0o755)
        os.chmod(self.pki.dir, 0o755)
        os.chmod(self.pki.ca_cert, 0o644)
        with harness.HelperCopy() as copy:
            p = subprocess.Popen(copy.command("-parameter-store-prefix=/zr"),
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=env)
            try:
                p.stdin.write(encode("version"))
                p.stdin.flush()
                reply = os.read(p.stdout.fileno(), 4096)
                pids = [p.pid, reader_of(p.pid)]
                hits = {pid: memory_hits(pid, [SECRET, PROFILE_SECRET, OTHER_SECRET])
                        for pid in pids}
            finally:
                p.stdin.close()
                err = p.stderr.read().decode(errors="replace")
                p.wait(timeout=30)
                p.stdout.close()
                p.stderr.close()
        self.assertTrue(reply, err)
        self.assertEqual(self.ssm.paths_requested(), ["/zr/"])
        self.assertNotIn(None, pids)
        return hits

    def test_keys_from_the_environment(self):
        hits = self.serve(self.env())
        self.assertEqual(hits, {pid: set() for pid in hits})

    def test_keys_from_the_shared_credentials_file(self):
        path = self.write(".aws/credentials",
                          f"[default]\naws_access_key_id = {PROFILE_KEY}\n"
                          f"aws_secret_access_key = {PROFILE_SECRET}\n\n"
                          f"[other]\naws_access_key_id = {OTHER_KEY}\n"
                          f"aws_secret_access_key = {OTHER_SECRET}\n")
        os.chmod(os.path.dirname(path), 0o755)
        os.chmod(path, 0o644)
        hits = self.serve(self.env(AWS_ACCESS_KEY_ID=None, AWS_SECRET_ACCESS_KEY=None))
        self.assertEqual(hits, {pid: set() for pid in hits})


@unittest.skipIf(harness.sanitizer_build(), "sanitizer builds keep the capabilities")
class RootOnlyTokenFile(StoreFixture, unittest.TestCase):
    def test_is_refused_and_never_sent(self):
        box = FakeContainerCredentials(BOX_KEY, BOX_SECRET, BOX_TOKEN, authorization=BOX_AUTH)
        self.fakes.append(box)
        token = self.write("root-only-token", BOX_AUTH)
        os.chmod(token, 0o600)
        os.chmod(self.home, 0o755)
        os.chmod(self.pki.dir, 0o755)
        os.chmod(self.pki.ca_cert, 0o644)
        env = self.env(AWS_ACCESS_KEY_ID=None, AWS_SECRET_ACCESS_KEY=None,
                       AWS_CONTAINER_CREDENTIALS_FULL_URI=box.url,
                       AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE=token)
        with harness.HelperCopy() as copy:
            r = harness.run_helper(encode("version"), "-parameter-store-prefix=/zr", copy=copy,
                                   env=env)
        err = r.stderr.decode(errors="replace")
        self.assertEqual(r.returncode, 1, err)
        self.assertIn("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", err)
        self.assertNotIn(BOX_AUTH, err)
        self.assertEqual(box.log, [])
        self.assertEqual(self.ssm.requests, [])


if __name__ == "__main__":
    unittest.main()
