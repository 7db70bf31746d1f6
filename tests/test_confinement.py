"""The helper confines itself before it serves: while it waits for the next
request it cannot gain privileges, is not dumpable, and runs under a system
call filter (left out of sanitizer builds, whose leak check needs calls the
filter refuses)."""

import os
import subprocess
import unittest

import harness
from test_service import encode


class WaitingHelper(unittest.TestCase):
    def test_confined_while_it_waits_for_input(self):
        with harness.HelperCopy() as copy:
            p = subprocess.Popen(copy.command(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=harness.test_env())
            try:
                p.stdin.write(encode("version"))
                p.stdin.flush()
                # A reply means start-up is over and the loop is serving.
                self.assertTrue(os.read(p.stdout.fileno(), 4096))
                st = harness.status(p.pid)
                owner = os.stat(f"/proc/{p.pid}/environ").st_uid
            finally:
                _, err = p.communicate(timeout=30)  # closes standard input: the helper ends
            self.assertEqual(p.returncode, 0, err)

        self.assertEqual(st["Uid"].split()[0], str(copy.user.pw_uid))
        self.assertEqual(st["NoNewPrivs"], "1")
        # The /proc files of a process that is not dumpable belong to root.
        self.assertEqual(owner, 0)
        if harness.sanitizer_build():
            self.assertEqual(st["Seccomp"], "0")
        else:
            self.assertEqual(st["Seccomp"], "2")
            self.assertEqual(st["Seccomp_filters"], "1")


if __name__ == "__main__":
    unittest.main()
