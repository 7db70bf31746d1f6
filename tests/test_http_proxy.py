"""End-to-end: the parameter store client through HTTP proxies, as the AWS
SDKs use them: `https_proxy` / `http_proxy` / `no_proxy` in either case,
a CONNECT tunnel for https (TLS still verified against the service's name,
end to end), the whole URL for plain http, proxy credentials from the
proxy's URL, and container credentials fetched directly whatever the
variables say.

Which variable wins is compared with botocore on the python3 of PATH, run
against the same loopback fakes, where it can be imported; without it the
test says so and holds the helper to the table alone.
"""

import base64
import json
import os
import shutil
import subprocess
import tempfile
import unittest

import harness
from fakes.container import FakeContainerCredentials
from fakes.proxy import FakeProxy
from fakes.ssm import FakeSsm
from fakes.tls import Pki

KEY, SECRET = "AKIAE2EPROXYKEY00001", "e2eProxySecret/K7MDENG+bPxRfiCYEXAMPLE001"
BOX_KEY, BOX_SECRET, BOX_TOKEN = (
    "ASIAE2EPROXYBOXKEY02", "e2eProxyBoxSecret/bPxRfiCYEXAMPLEKEY02",
    "IQoJb3JpZ2luX2VjEXAMPLEPROXYBOXTOKEN//e2e=2")
KEYS = {KEY: (SECRET, None), BOX_KEY: (BOX_SECRET, BOX_TOKEN)}

BOTOCORE_RUN = """
import sys, botocore.session, botocore.config
c = botocore.session.get_session().create_client(
    "ssm", config=botocore.config.Config(retries={"total_max_attempts": 1}))
c.get_parameters_by_path(Path="/zr/", WithDecryption=True)
"""


def botocore_python():
    """The python3 of PATH when it imports botocore, else None."""
    python = shutil.which("python3")
    if python is None:
        return None
    ok = subprocess.run([python, "-c", "import botocore"], stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL).returncode == 0
    return python if ok else None


class HttpProxyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pki = Pki("proxy")
        cls.other_name = Pki("proxy-other-name", alt_names="DNS:other.example")

    @classmethod
    def tearDownClass(cls):
        cls.pki.close()
        cls.other_name.close()

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="ssm-proxy-home-")
        self.fakes = []

    def tearDown(self):
        for f in self.fakes:
            f.stop()
        shutil.rmtree(self.home, ignore_errors=True)

    def fake(self, f):
        self.fakes.append(f)
        return f

    def store(self, pki):
        ssm = self.fake(FakeSsm(pki, KEYS))
        ssm.put("/zr/config-file", "/from/the/store.json")
        return ssm

    def run_helper(self, ssm, ca=None, **env):
        env = harness.store_env(dict(
            HOME=self.home, AWS_ENDPOINT_URL=ssm.url, AWS_CA_BUNDLE=ca,
            AWS_REGION="eu-west-1", AWS_ACCESS_KEY_ID=KEY, AWS_SECRET_ACCESS_KEY=SECRET) | env)
        proc = subprocess.run([harness.helper_bin(), "-help", "-parameter-store-prefix=/zr"],
                              env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=60)
        self.assertNotIn(SECRET, proc.stderr)
        return proc

    def test_https_through_a_connect_tunnel(self):
        ssm = self.store(self.pki)
        proxy = self.fake(FakeProxy())
        port = ssm.url.rsplit(":", 1)[1]
        proc = self.run_helper(ssm, self.pki.ca_cert,
                               HTTPS_PROXY=f"http://me%40corp:pa%3Ass@{proxy.authority}")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn("/from/the/store.json", proc.stdout)
        self.assertEqual(ssm.paths_requested(), ["/zr/"])
        auth = "Basic " + base64.b64encode(b"me@corp:pa:ss").decode()
        self.assertEqual(proxy.requests, [("CONNECT", f"127.0.0.1:{port}", auth)])

        # The certificate is checked against the service's name, not the
        # proxy's: one for another name is refused through the tunnel too.
        other = self.store(self.other_name)
        proc = self.run_helper(other, self.other_name.ca_cert,
                               HTTPS_PROXY=f"http://{proxy.authority}")
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertIn("TLS: the certificate of 127.0.0.1 is not trusted: IP address mismatch",
                      proc.stderr)
        self.assertEqual(other.requests, [])

    def test_plain_http_names_the_whole_url(self):
        ssm = self.store(None)
        proxy = self.fake(FakeProxy())
        proc = self.run_helper(ssm, http_proxy=proxy.authority)  # no scheme: http
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn("/from/the/store.json", proc.stdout)
        self.assertEqual(proxy.requests, [("POST", ssm.url + "/", None)])

    def test_container_credentials_are_fetched_directly(self):
        ssm = self.store(None)
        box = self.fake(FakeContainerCredentials(BOX_KEY, BOX_SECRET, BOX_TOKEN))
        proxy = self.fake(FakeProxy())
        proc = self.run_helper(ssm, AWS_ACCESS_KEY_ID=None, AWS_SECRET_ACCESS_KEY=None,
                               AWS_CONTAINER_CREDENTIALS_FULL_URI=box.url,
                               HTTP_PROXY=proxy.authority, NO_PROXY="other.example")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual([p for p, _ in box.log], ["/v1/credentials"])
        # The store's request goes through the proxy, the credentials' not.
        self.assertEqual(proxy.requests, [("POST", ssm.url + "/", None)])

    def test_which_variable_wins(self):
        """Each row: the variables (P1 and P2 stand for the two proxies) and
        the proxy that carries the store's request, or None for a direct
        one; for https and plain http endpoints."""
        p1, p2 = self.fake(FakeProxy()), self.fake(FakeProxy())
        https, http = self.store(self.pki), self.store(None)
        rows = [
            ("https", {"HTTPS_PROXY": "P1"}, "P1"),
            ("https", {"https_proxy": "P1"}, "P1"),
            ("https", {"HTTPS_PROXY": "P1", "https_proxy": "P2"}, "P2"),
            ("https", {"HTTPS_PROXY": "P1", "https_proxy": ""}, None),
            ("https", {"HTTP_PROXY": "P1", "ALL_PROXY": "P2", "all_proxy": "P2"}, None),
            ("http", {"HTTP_PROXY": "P1", "http_proxy": "P2"}, "P2"),
            ("http", {"HTTPS_PROXY": "P1"}, None),
            ("http", {"http_proxy": "P1", "NO_PROXY": "127.0.0.1"}, None),
            ("http", {"http_proxy": "P1", "NO_PROXY": "127.0.0.1", "no_proxy": "other"}, "P1"),
            ("http", {"http_proxy": "P1", "NO_PROXY": "127.0.0.1", "no_proxy": ""}, "P1"),
            ("http", {"http_proxy": "P1", "no_proxy": "*"}, None),
            ("http", {"http_proxy": "P1", "no_proxy": "other,*"}, "P1"),
            ("http", {"http_proxy": "P1", "no_proxy": " .0.0.1 "}, None),
            ("http", {"http_proxy": "P1", "no_proxy": "127.0.0.1:PORT"}, None),
            ("http", {"http_proxy": "P1", "no_proxy": "127.0.0.1:1"}, "P1"),
            ("http", {"http_proxy": "P1", "no_proxy": "127.0.0.0/8"}, "P1"),
        ]
        python = botocore_python()
        if python is None:
            print("\nbotocore cannot be imported by the python3 of PATH: "
                  "the rows are not compared with it")
        for scheme, variables, want in rows:
            ssm = https if scheme == "https" else http
            port = ssm.url.rsplit(":", 1)[1]
            env = {k: v.replace("P1", f"http://{p1.authority}")
                   .replace("P2", f"http://{p2.authority}").replace("PORT", port)
                   for k, v in variables.items()}
            clients = [("du-zave", lambda: self.run_helper(ssm, self.pki.ca_cert, **env))]
            if python is not None:
                clients.append(("botocore", lambda: self.run_botocore(python, ssm, env)))
            for client, run in clients:
                with self.subTest(client=client, scheme=scheme, variables=variables):
                    p1.requests.clear()
                    p2.requests.clear()
                    before = len(ssm.requests)
                    run()
                    got = ("P1" if p1.requests else "P2" if p2.requests else None)
                    self.assertEqual(got, want)
                    self.assertEqual(len(p1.requests) + len(p2.requests), 1 if want else 0)
                    self.assertEqual(len(ssm.requests), before + 1, "the store was not reached")

    def run_botocore(self, python, ssm, variables):
        env = harness.store_env(dict(
            HOME=self.home, AWS_ENDPOINT_URL=ssm.url, AWS_CA_BUNDLE=self.pki.ca_cert,
            AWS_DEFAULT_REGION="eu-west-1", AWS_ACCESS_KEY_ID=KEY, AWS_SECRET_ACCESS_KEY=SECRET)
            | variables)
        proc = subprocess.run([python, "-c", BOTOCORE_RUN], env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(proc.returncode, 0, proc.stderr)


if __name__ == "__main__":
    unittest.main()
