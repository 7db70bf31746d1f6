"""End-to-end: start-up against a parameter store (or a credential source)
that misbehaves ends within its stated bound, with one FATAL line that names
the cause and holds no secret.

The bounds follow the README's formula ("Parameter store: time limits"):
each request makes at most ATTEMPTS attempts, each ended by its deadline,
with the backoff sleeps between them; credential look-ups come first. The
scenarios run side by side, so the whole test takes about as long as the
slowest one.
"""

import datetime
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

import harness
from fakes.faulty import FaultyServer
from fakes.tls import Pki

KEY, SECRET = "AKIAE2EFAULTSKEY0001", "e2eFaultsSecret/K7MDENG+bPxRfiCYEXAMPLE01"

# The client's limits (config/ssm): attempts per request, the deadline of
# one attempt (the whole exchange) and of its connection with the TLS
# handshake, the longest backoff sleeps before the second and third
# attempts (the store's, and the container endpoint's), and the container
# credentials request's deadline.
ATTEMPTS = 3
ATTEMPT_DEADLINE = 20.0
CONNECT_DEADLINE = 5.0
BACKOFF = 1.0 + 2.0
CONTAINER_BACKOFF = 0.1 + 0.2
CONTAINER_DEADLINE = 5.0
# Process start and a loaded machine.
SLACK = 10.0



class ParameterStoreFaultsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pki = Pki("faults")
        cls.other_name = Pki("other-name", alt_names="DNS:other.example")

    @classmethod
    def tearDownClass(cls):
        cls.pki.close()
        cls.other_name.close()

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="ssm-faults-home-")
        self.servers = []

    def tearDown(self):
        for s in self.servers:
            s.stop()
        shutil.rmtree(self.home, ignore_errors=True)

    def server(self, behaviour, pki=None, scheme="https"):
        s = FaultyServer(behaviour, pki=pki, scheme=scheme)
        self.servers.append(s)
        return s

    def env(self, endpoint, ca, **overrides):
        return harness.store_env(dict(
            HOME=self.home, AWS_ENDPOINT_URL=endpoint, AWS_CA_BUNDLE=ca,
            AWS_REGION="eu-west-1", AWS_ACCESS_KEY_ID=KEY, AWS_SECRET_ACCESS_KEY=SECRET) | overrides)

    def fifo(self, name):
        path = os.path.join(self.home, name)
        os.mkfifo(path)
        return path

    def test_misbehaving_servers_end_start_up_in_time(self):
        pki = self.pki
        request_bound = ATTEMPTS * ATTEMPT_DEADLINE + BACKOFF
        silent = self.server("silent")
        box = self.server("silent", scheme="http")  # plain HTTP, as containers serve it
        # A credential process whose credentials expire within the refresh
        # window: each run appends a line to `runs`.
        runs = os.path.join(self.home, "runs")
        expiring = (datetime.datetime.now(datetime.timezone.utc)
                    + datetime.timedelta(minutes=3)).strftime("%Y-%m-%dT%H:%M:%SZ")
        process = os.path.join(self.home, "creds.sh")
        with open(process, "w") as f:
            f.write(f"#!/bin/sh\necho run >> {runs}\n"
                    f"echo '{{\"Version\": 1, \"AccessKeyId\": \"{KEY}\", "
                    f"\"SecretAccessKey\": \"{SECRET}\", \"Expiration\": \"{expiring}\"}}'\n")
        os.chmod(process, 0o755)
        config = os.path.join(self.home, "config")
        with open(config, "w") as f:
            f.write(f"[default]\ncredential_process = {process}\n")
        no_keys = {"AWS_ACCESS_KEY_ID": None, "AWS_SECRET_ACCESS_KEY": None}
        # name, server, extra environment, attempts, cause in the FATAL line, bound
        scenarios = [
            ("accepts, never answers", silent, {}, ATTEMPTS,
             "timed out after 5000 ms during the TLS handshake", ATTEMPTS * CONNECT_DEADLINE + BACKOFF),
            ("handshake, then silence", self.server("tls_silent", pki), {}, ATTEMPTS,
             "timed out after 20000 ms with 0 bytes of the reply received", request_bound),
            ("a byte a second", self.server("drip", pki), {}, ATTEMPTS,
             "timed out after 20000 ms with", request_bound),
            ("reset mid-reply", self.server("reset", pki), {}, ATTEMPTS,
             "Connection reset by peer", request_bound),
            ("100 MB reply", self.server("huge", pki), {}, 1,
             "response body too large", ATTEMPT_DEADLINE),
            ("100 MB reply, no length", self.server("huge_stream", pki), {}, 1,
             "response body too large", ATTEMPT_DEADLINE),
            ("TLS handshake failure", self.server("alert"), {}, ATTEMPTS,
             "handshake failure", request_bound),
            ("certificate for another name", self.server("tls_silent", self.other_name),
             {"AWS_CA_BUNDLE": self.other_name.ca_cert}, 1,
             "TLS: the certificate of 127.0.0.1 is not trusted: IP address mismatch",
             ATTEMPT_DEADLINE),
            ("container credentials never answer", box,
             {"AWS_ACCESS_KEY_ID": None, "AWS_SECRET_ACCESS_KEY": None,
              "AWS_CONTAINER_CREDENTIALS_FULL_URI": box.url + "/creds",
              "AWS_ENDPOINT_URL": "https://127.0.0.1:9"}, ATTEMPTS,
             "container credentials: timed out after 5000 ms with 0 bytes",
             ATTEMPTS * CONTAINER_DEADLINE + CONTAINER_BACKOFF),
            # The corrected attempt is the third of three, not a new round.
            ("two time-outs, then a clock-skew refusal", self.server("late_skew", pki), {},
             ATTEMPTS, "InvalidSignatureException: Signature expired", request_bound),
            ("credentials expiring within 5 minutes, store unavailable",
             self.server("unavailable", pki), {**no_keys, "AWS_CONFIG_FILE": config}, ATTEMPTS,
             "HTTP 503", request_bound),
            # FIFOs that nobody writes to: refused at once, nothing is sent.
            ("web identity token file is a FIFO", self.server("silent"),
             {**no_keys, "AWS_WEB_IDENTITY_TOKEN_FILE": self.fifo("web-token"),
              "AWS_ROLE_ARN": "arn:aws:iam::123456789012:role/r"}, 0,
             "(AWS_WEB_IDENTITY_TOKEN_FILE): " + os.path.join(self.home, "web-token")
             + " is not a regular file", 1.0),
            ("config file is a FIFO", self.server("silent"),
             {"AWS_CONFIG_FILE": self.fifo("config-fifo")}, 0,
             "AWS_CONFIG_FILE: " + os.path.join(self.home, "config-fifo")
             + " is not a regular file", 1.0),
            ("container token file is a FIFO", self.server("silent", scheme="http"),
             {**no_keys, "AWS_CONTAINER_CREDENTIALS_FULL_URI": "http://127.0.0.1:9/creds",
              "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE": self.fifo("box-token")}, 0,
             "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE: " + os.path.join(self.home, "box-token")
             + " is not a regular file", 1.0),
        ]
        results = {}

        def run(name, server, extra, bound):
            env = self.env(server.url, pki.ca_cert, **extra)
            start = time.monotonic()
            proc = subprocess.Popen(
                [harness.helper_bin(), "-help", "-parameter-store-prefix=/zr"], env=env,
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                text=True)
            try:
                out, err = proc.communicate(timeout=bound + SLACK)
            except subprocess.TimeoutExpired:
                proc.kill()
                out, err = proc.communicate()
                results[name] = (None, time.monotonic() - start, out, err)
                return
            results[name] = (proc.returncode, time.monotonic() - start, out, err)

        threads = [threading.Thread(target=run, args=(n, s, e, b))
                   for n, s, e, _, _, b in scenarios]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

        for name, server, _, attempts, cause, bound in scenarios:
            with self.subTest(name):
                status, elapsed, out, err = results[name]
                print(f"\n{name}: {elapsed:.1f} s (bound {bound:.1f} s), "
                      f"{server.connections} connection(s): {err.strip()}")
                self.assertIsNotNone(status, f"still running after {bound + SLACK:.0f} s")
                self.assertEqual(status, 1, err)
                self.assertEqual(out, "")
                # One FATAL line, the last; a client that cannot be created
                # gives its reason in a WARN line before it.
                lines = err.splitlines()
                self.assertIn("[FATAL]", lines[-1], err)
                self.assertTrue(all("[WARN]" in l for l in lines[:-1]), err)
                self.assertIn(cause, lines[-1] if len(lines) == 1 else err)
                self.assertNotIn(SECRET, err)
                self.assertEqual(server.connections, attempts)
                self.assertLess(elapsed, bound + SLACK)
        # Credentials are fetched once for the three attempts of the request.
        with open(runs) as f:
            self.assertEqual(f.read().splitlines(), ["run"])


if __name__ == "__main__":
    unittest.main()
