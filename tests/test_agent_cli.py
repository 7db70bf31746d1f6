"""The agent tool's command line: --help and --version on standard output
with status 0, and every wrong option value refused with status 2 and a
message naming the option, before any helper is started."""

import os
import shutil
import subprocess
import tempfile
import unittest

import harness


def agent(*args, env=None):
    return subprocess.run([harness.agent_bin(), *args], stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=env or harness.test_env(), timeout=30)


class AgentCommandLine(unittest.TestCase):
    def setUp(self):
        # A stand-in helper that leaves a mark when it is started.
        self.dir = tempfile.mkdtemp(prefix="du-zave-agent-cli-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.mark = os.path.join(self.dir, "started")
        self.helper = os.path.join(self.dir, "helper")
        with open(self.helper, "w") as f:
            f.write(f"#!/bin/sh\ntouch {self.mark}\nexec sleep 60\n")
        os.chmod(self.helper, 0o755)

    def test_help_and_version(self):
        for args in (["--help"], ["-h"], ["run", "--help"], ["run", "--helper", "x", "-h"],
                     ["decode", "--help"]):
            with self.subTest(args=args):
                p = agent(*args)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertTrue(p.stdout.startswith(b"usage: du-zave-agent run "), p.stdout)
                self.assertIn(b"--reply-timeout S", p.stdout)
                self.assertEqual(p.stderr, b"")
        p = agent("--version")
        self.assertEqual((p.returncode, p.stdout, p.stderr),
                         (0, f"du-zave-agent version {harness.release()}\n".encode(), b""))

    def test_wrong_command_lines(self):
        timeout_error = "option --reply-timeout: \"{}\" is not a whole number of seconds"
        cases = [
            (["run", "--reply-timeout", "abc"], timeout_error.format("abc")),
            (["run", "--reply-timeout", "-1"], timeout_error.format("-1")),
            (["run", "--reply-timeout", "0"], timeout_error.format("0")),
            (["run", "--reply-timeout", "1.5"], timeout_error.format("1.5")),
            (["run", "--reply-timeout", "5s"], timeout_error.format("5s")),
            (["run", "--reply-timeout", " 5"], timeout_error.format(" 5")),
            (["run", "--reply-timeout", "2147484"], timeout_error.format("2147484")),
            (["run", "--reply-timeout="], timeout_error.format("")),
            # A missing value: the option is the last argument.
            (["run", "version", "--reply-timeout"], "option --reply-timeout needs a value"),
            (["run", "version", "--as-user"], "option --as-user needs a value"),
            (["run", "--as-user="], "option --as-user: the user name is empty"),
            (["run", "--no-such-option"], "unknown option --no-such-option"),
            (["run", "--no-such=1"], "unknown option --no-such"),
            (["bogus"], "unknown command bogus"),
            (["decode", "versions"], "unknown reply kind versions"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                if args[0] == "run":
                    args = ["run", "--helper", self.helper, *args[1:]]
                    if "version" not in args:
                        args += ["--", "version"]
                p = agent(*args)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertEqual(p.stdout, b"")
                self.assertIn(f"du-zave-agent: {message}".encode(), p.stderr)
                self.assertIn(b"usage: du-zave-agent", p.stderr)
                self.assertFalse(os.path.exists(self.mark), "the helper was started")
        p = agent()
        self.assertEqual((p.returncode, p.stdout), (2, b""))
        self.assertTrue(p.stderr.startswith(b"usage: du-zave-agent"), p.stderr)
        env = harness.test_env()
        env.pop("DU_ZAVE_BIN", None)
        p = agent("run", "version", env=env)
        self.assertEqual(p.returncode, 2, p.stderr)
        self.assertIn(b"no helper: give --helper PATH or set DU_ZAVE_BIN", p.stderr)

    def test_accepted_time_out_forms(self):
        # Both spellings set the deadline: a helper that never answers is
        # given up on after that many seconds.
        for args in (["--reply-timeout", "1"], ["--reply-timeout=1"]):
            with self.subTest(args=args):
                p = agent("run", "--helper", self.helper, *args, "--", "version")
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertIn(b"no reply from the helper within 1 s", p.stderr)
                self.assertTrue(os.path.exists(self.mark))


if __name__ == "__main__":
    unittest.main()
