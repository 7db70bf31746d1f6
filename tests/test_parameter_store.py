"""End-to-end: the helper reads option values from the parameter store.

The helper runs directly (it prints -help/-help-json output and ends before
its start-up guards), with a clean environment whose AWS settings point
only at loopback fakes: the service over HTTPS with a CA made for the run,
a container credentials endpoint and an instance metadata service.
"""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness
from fakes.container import FakeContainerCredentials
from fakes.imds import FakeImds
from fakes.ssm import FakeSsm
from fakes.tls import Pki

KEY, SECRET = "AKIAE2EEXAMPLEKEY001", "e2eSecret/K7MDENG+bPxRfiCYEXAMPLEKEY0001"
PROFILE_KEY, PROFILE_SECRET = "AKIAE2EPROFILEKEY002", "e2eProfileSecret+bPxRfiCYEXAMPLEKEY002"
TEMP_KEY, TEMP_SECRET, TEMP_TOKEN = (
    "ASIAE2ETEMPORARYK003", "e2eTempSecret/MDENG+bPxRfiCYEXAMPLEKEY3",
    "IQoJb3JpZ2luX2VjEXAMPLESESSIONTOKEN//e2e+token=3")
BOX_KEY, BOX_SECRET, BOX_TOKEN = (
    "ASIAE2ECONTAINERK004", "e2eContainerSecret/bPxRfiCYEXAMPLEKEY4",
    "IQoJb3JpZ2luX2VjEXAMPLECONTAINERTOKEN//e2e=4")
IMDS_KEY, IMDS_SECRET, IMDS_TOKEN = (
    "ASIAE2EINSTANCEKEY05", "e2eInstanceSecret/bPxRfiCYEXAMPLEKEY05",
    "IQoJb3JpZ2luX2VjEXAMPLEINSTANCETOKEN//e2e=5")
BOX_AUTH = "Bearer e2e-container-authorization"
SECURE_VALUE = "decrypted-secure-string-e2e-6"
SECRETS = [SECRET, PROFILE_SECRET, TEMP_SECRET, TEMP_TOKEN, BOX_SECRET, BOX_TOKEN,
           IMDS_SECRET, IMDS_TOKEN, BOX_AUTH, SECURE_VALUE]

PROXY_VARS = {"http_proxy", "https_proxy", "all_proxy", "no_proxy"}
CURRENT_RE = re.compile(r'^  -(\S+)\s+"(.*)"$')


def current_values(usage):
    """The current-value table of the usage text: option name -> value."""
    _, _, table = usage.partition("-" * 44 + "\n")
    return dict(m.groups() for m in map(CURRENT_RE.match, table.splitlines()) if m)


class ParameterStoreTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pki = Pki("ssm")

    @classmethod
    def tearDownClass(cls):
        cls.pki.close()

    def setUp(self):
        self.ssm = FakeSsm(self.pki, {
            KEY: (SECRET, None), PROFILE_KEY: (PROFILE_SECRET, None),
            TEMP_KEY: (TEMP_SECRET, TEMP_TOKEN), BOX_KEY: (BOX_SECRET, BOX_TOKEN),
            IMDS_KEY: (IMDS_SECRET, IMDS_TOKEN)})
        self.ssm.put("/zr/prod/zz-secure", SECURE_VALUE)
        self.home = tempfile.mkdtemp(prefix="ssm-e2e-home-")
        self.fakes = [self.ssm]

    def tearDown(self):
        for fake in self.fakes:
            fake.stop()
        shutil.rmtree(self.home, ignore_errors=True)
        self.assertEqual(self.ssm.violations, [])

    def env(self, **overrides):
        """Loopback-only AWS settings with the environment keys; an override
        of None removes a variable."""
        env = harness.test_env(
            HOME=self.home, AWS_ENDPOINT_URL=self.ssm.url, AWS_CA_BUNDLE=self.pki.ca_cert,
            AWS_REGION="eu-west-1", AWS_ACCESS_KEY_ID=KEY, AWS_SECRET_ACCESS_KEY=SECRET)
        env = {k: v for k, v in env.items() if k.lower() not in PROXY_VARS}
        for k, v in overrides.items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        return env

    def run_helper(self, *args, env=None):
        proc = subprocess.run([harness.helper_bin(), *args], env=env or self.env(),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=60)
        for secret in SECRETS + [r.get("sig") for r in self.ssm.requests]:
            self.assertNotIn(secret, proc.stdout)
            self.assertNotIn(secret, proc.stderr)
        return proc

    def help_values(self, *args, env=None):
        proc = self.run_helper("-help", *args, env=env)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        return current_values(proc.stdout)

    def write(self, name, content):
        path = os.path.join(self.home, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(content)
        return path

    # -- reading ----------------------------------------------------------

    def test_store_value_becomes_current_value(self):
        self.ssm.put("/zr/prod/config-file", "/etc/du-zave/from-store.json")
        self.ssm.put("/zr/prod/Config-File", "/wrong/case")
        self.ssm.put("/zr/prod/deeper/config-file", "/wrong/depth")
        values = self.help_values("-parameter-store-prefix=/zr/prod")
        self.assertEqual(values["config-file"], "/etc/du-zave/from-store.json")
        self.assertEqual(values["parameter-store-prefix"], "/zr/prod")
        self.assertEqual(self.ssm.paths_requested(), ["/zr/prod/"])

    def test_help_json_set_in_store_prints_description(self):
        self.ssm.put("/zr/prod/help-json", "true")
        proc = self.run_helper(env=self.env(ZR_PARAMETER_STORE_PREFIX="/zr/prod"))
        self.assertEqual(proc.returncode, 0, proc.stderr)
        lines = proc.stdout.splitlines()
        self.assertEqual(len(lines), 1, proc.stdout)
        doc = json.loads(lines[0])
        self.assertEqual(doc["name"], "du-zave")
        self.assertIn("parameter-store-prefix", [o["name"] for o in doc["options"]])

    def test_prefix_with_or_without_trailing_slash(self):
        self.ssm.put("/zr/prod/config-file", "/from/store")
        a = self.run_helper("-help", "-parameter-store-prefix=/zr/prod")
        b = self.run_helper("-help", "-parameter-store-prefix=/zr/prod/")
        self.assertEqual(current_values(a.stdout)["config-file"], "/from/store")
        self.assertEqual(current_values(b.stdout)["config-file"], "/from/store")
        self.assertEqual(self.ssm.paths_requested(), ["/zr/prod/", "/zr/prod/"])

    def test_earlier_prefix_wins(self):
        self.ssm.put("/a/config-file", "from-a")
        self.ssm.put("/b/config-file", "from-b")
        for prefixes, want in (("/a,/b", "from-a"), ("/b,/a", "from-b")):
            with self.subTest(prefixes=prefixes):
                values = self.help_values("-parameter-store-prefix=" + prefixes)
                self.assertEqual(values["config-file"], want)
        self.assertEqual(self.ssm.paths_requested(), ["/a/", "/b/", "/b/", "/a/"])

    def test_trailing_comma_reads_root(self):
        self.ssm.put("/config-file", "from-root")
        values = self.help_values("-parameter-store-prefix=/nothing,")
        self.assertEqual(values["config-file"], "from-root")
        self.assertEqual(self.ssm.paths_requested(), ["/nothing/", "/"])

    def test_pages_and_repeated_token(self):
        self.ssm.page_size = 2
        for name in ("x1", "x2", "x3", "x4", "config-file"):
            self.ssm.put("/pg/" + name, "paged-" + name)
        values = self.help_values("-parameter-store-prefix=/pg")
        self.assertEqual(values["config-file"], "paged-config-file")
        self.assertEqual([r["NextToken"] for r in self.ssm.requests], [None, "tok2", "tok4"])

        # A service that hands back the token it was sent ends the listing
        # after that page has been used.
        self.ssm.requests.clear()
        self.ssm.repeat_token.add("/rep/")
        for name in ("x1", "x2", "config-file"):
            self.ssm.put("/rep/" + name, "rep-" + name)
        values = self.help_values("-parameter-store-prefix=/rep")
        self.assertEqual(values["config-file"], "rep-config-file")
        self.assertEqual([r["NextToken"] for r in self.ssm.requests], [None, "tok2"])

    def test_failure_on_second_prefix_is_fatal(self):
        self.ssm.put("/ok/config-file", "fine")
        self.ssm.errors["/denied/"] = (
            400, "AccessDeniedException",
            "User: arn:aws:iam::123456789012:user/e2e is not authorized to perform: "
            "ssm:GetParametersByPath")
        proc = self.run_helper("-help", "-parameter-store-prefix=/ok,/denied")
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stdout, "")
        lines = proc.stderr.splitlines()
        self.assertEqual(len(lines), 1, proc.stderr)
        self.assertIn("[FATAL]", lines[0])
        self.assertIn("AccessDeniedException: User: arn:aws:iam::123456789012:user/e2e is not "
                      "authorized", lines[0])
        self.assertEqual(self.ssm.paths_requested(), ["/ok/", "/denied/"])

    def test_throttled_once_then_served(self):
        self.ssm.put("/zr/config-file", "after-throttle")
        self.ssm.throttle_once.add("/zr/")
        values = self.help_values("-parameter-store-prefix=/zr")
        self.assertEqual(values["config-file"], "after-throttle")
        self.assertEqual(self.ssm.paths_requested(), ["/zr/", "/zr/"])

    def test_server_error_ends_after_three_attempts(self):
        self.ssm.fail_500.add("/zr/")
        proc = self.run_helper("-help", "-parameter-store-prefix=/zr")
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stdout, "")
        self.assertIn("[FATAL]", proc.stderr)
        self.assertIn("InternalServerError", proc.stderr)
        self.assertIn("after 3 attempts", proc.stderr)
        self.assertEqual(self.ssm.paths_requested(), ["/zr/"] * 3)

    def test_higher_sources_keep_their_values(self):
        self.ssm.put("/zr/config-file", "/from/store")
        self.ssm.put("/zr/help-json", "true")
        empty = self.write("empty.json", "{}")
        with_prefix = self.write("with-prefix.json",
                                 '{"help-json": false, "parameter-store-prefix": "/zr"}')
        cases = [
            ("command line", ["-help-json=false", "-config-file=" + empty,
                              "-parameter-store-prefix=/zr"], {}, empty),
            ("environment", ["-parameter-store-prefix=/zr"],
             {"ZR_CONFIG_FILE": empty, "ZR_HELP_JSON": "false"}, empty),
            ("file", ["-config-file=" + with_prefix], {}, with_prefix),
        ]
        for name, args, env, config_file in cases:
            with self.subTest(name):
                self.ssm.requests.clear()
                values = self.help_values(*args, env=self.env(**env))
                self.assertEqual(values["help-json"], "false")
                self.assertEqual(values["config-file"], config_file)
                self.assertEqual(self.ssm.paths_requested(), ["/zr/"])

    # -- credentials, region and transport ---------------------------------

    def test_each_credential_source_signs(self):
        self.ssm.put("/zr/config-file", "signed")
        creds = self.write("shared/credentials",
                           f"[e2e]\naws_access_key_id = {PROFILE_KEY}\n"
                           f"aws_secret_access_key = {PROFILE_SECRET}\n")
        self.write(".aws/config", f"[profile cfg]\nregion = ap-southeast-2\n"
                                  f"aws_access_key_id = {TEMP_KEY}\n"
                                  f"aws_secret_access_key = {TEMP_SECRET}\n"
                                  f"aws_session_token = {TEMP_TOKEN}\n")
        token_file = self.write("box-token", BOX_AUTH + "\n")
        box = FakeContainerCredentials(BOX_KEY, BOX_SECRET, BOX_TOKEN, authorization=BOX_AUTH)
        imds = FakeImds(IMDS_KEY, IMDS_SECRET, IMDS_TOKEN, region="sa-east-1")
        self.fakes += [box, imds]
        no_keys = {"AWS_ACCESS_KEY_ID": None, "AWS_SECRET_ACCESS_KEY": None}
        cases = [
            ("environment keys", {}, KEY, "eu-west-1"),
            ("environment session", {"AWS_ACCESS_KEY_ID": TEMP_KEY,
                                     "AWS_SECRET_ACCESS_KEY": TEMP_SECRET,
                                     "AWS_SESSION_TOKEN": TEMP_TOKEN}, TEMP_KEY, "eu-west-1"),
            ("credentials file profile", {**no_keys, "AWS_SHARED_CREDENTIALS_FILE": creds,
                                          "AWS_PROFILE": "e2e"}, PROFILE_KEY, "eu-west-1"),
            ("config file profile with its region",
             {**no_keys, "AWS_PROFILE": "cfg", "AWS_REGION": None}, TEMP_KEY, "ap-southeast-2"),
            ("container token", {**no_keys, "AWS_CONTAINER_CREDENTIALS_FULL_URI": box.url,
                                 "AWS_CONTAINER_AUTHORIZATION_TOKEN": BOX_AUTH},
             BOX_KEY, "eu-west-1"),
            ("container token file", {**no_keys, "AWS_CONTAINER_CREDENTIALS_FULL_URI": box.url,
                                      "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE": token_file},
             BOX_KEY, "eu-west-1"),
            ("instance metadata with its region",
             {**no_keys, "AWS_REGION": None, "AWS_EC2_METADATA_DISABLED": None,
              "AWS_EC2_METADATA_SERVICE_ENDPOINT": imds.url}, IMDS_KEY, "sa-east-1"),
        ]
        for name, env, key, region in cases:
            with self.subTest(name):
                self.ssm.requests.clear()
                self.ssm.region = region
                values = self.help_values("-parameter-store-prefix=/zr", env=self.env(**env))
                self.assertEqual(values["config-file"], "signed")
                self.assertEqual([r["key"] for r in self.ssm.requests], [key])
        self.assertEqual({auth for _, auth in box.log}, {BOX_AUTH})
        self.assertEqual(imds.log[0][0], "PUT")
        self.assertTrue(all(valid for method, _, valid in imds.log if method == "GET"), imds.log)
        self.assertIn(("GET", "/latest/meta-data/placement/region", True), imds.log)

    def test_configuration_errors(self):
        os.makedirs(os.path.join(self.home, "a-directory"))
        cases = [
            ("unknown profile", {"AWS_PROFILE": "no-such-profile"},
             ["profile \"no-such-profile\" not found", "Failed to create ssm client"]),
            ("unreadable config file",
             {"AWS_CONFIG_FILE": os.path.join(self.home, "a-directory")},
             ["Failed to create ssm client"]),
            ("no credentials", {"AWS_ACCESS_KEY_ID": None, "AWS_SECRET_ACCESS_KEY": None},
             ["no credentials found (environment: AWS_ACCESS_KEY_ID not set",
              "instance metadata: disabled by AWS_EC2_METADATA_DISABLED)"]),
            ("no region", {"AWS_REGION": None}, ["no region configured"]),
            ("untrusted certificate", {"AWS_CA_BUNDLE": self.other_ca()},
             ["GetParametersByPath: SSL"]),
        ]
        for name, env, wants in cases:
            with self.subTest(name):
                proc = self.run_helper("-help", "-parameter-store-prefix=/zr",
                                       env=self.env(**env))
                self.assertEqual(proc.returncode, 1)
                self.assertEqual(proc.stdout, "")
                fatal = [l for l in proc.stderr.splitlines() if "[FATAL]" in l]
                self.assertEqual(len(fatal), 1, proc.stderr)
                for want in wants:
                    self.assertIn(want, proc.stderr)
        self.assertEqual(self.ssm.requests, [])

    def other_ca(self):
        other = Pki("other")
        self.addCleanup(other.close)
        return other.ca_cert


if __name__ == "__main__":
    unittest.main()
