"""End-to-end: the helper reads option values from the parameter store.

The helper runs directly (it prints -help/-help-json output and ends before
its start-up guards), with a clean environment whose AWS settings point
only at loopback fakes: the service over HTTPS with a CA made for the run,
a container credentials endpoint and an instance metadata service.

The endpoint tests need the service's own host names: they run the helper
and the fake in a private network and mount namespace whose /etc/hosts maps
those names to 127.0.0.1, so none of them resolves or is reached outside.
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
from fakes import netns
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

CURRENT_RE = re.compile(r'^  -(\S+)\s+"(.*)"$')


def current_values(usage):
    """The current-value table of the usage text: option name -> value."""
    _, _, table = usage.partition("-" * 44 + "\n")
    return dict(m.groups() for m in map(CURRENT_RE.match, table.splitlines()) if m)


KEYS = {KEY: (SECRET, None), PROFILE_KEY: (PROFILE_SECRET, None),
        TEMP_KEY: (TEMP_SECRET, TEMP_TOKEN), BOX_KEY: (BOX_SECRET, BOX_TOKEN),
        IMDS_KEY: (IMDS_SECRET, IMDS_TOKEN)}


class StoreFixture:
    """A fake service, a home directory and the helper run against them."""
    command_prefix = ()

    @classmethod
    def setUpClass(cls):
        cls.pki = Pki("ssm")

    @classmethod
    def tearDownClass(cls):
        cls.pki.close()

    def make_ssm(self):
        return FakeSsm(self.pki, KEYS)

    def setUp(self):
        self.ssm = self.make_ssm()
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
        return harness.store_env(dict(
            HOME=self.home, AWS_ENDPOINT_URL=self.ssm.url, AWS_CA_BUNDLE=self.pki.ca_cert,
            AWS_REGION="eu-west-1", AWS_ACCESS_KEY_ID=KEY, AWS_SECRET_ACCESS_KEY=SECRET) | overrides)

    def run_helper(self, *args, env=None):
        proc = subprocess.run([*self.command_prefix, harness.helper_bin(), *args],
                              env=env or self.env(),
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

    def fatal_lines(self, proc):
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stdout, "")
        return [l for l in proc.stderr.splitlines() if "[FATAL]" in l]


class ParameterStoreTest(StoreFixture, unittest.TestCase):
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

    def test_control_characters_of_an_error_message_are_escaped(self):
        # An endpoint that shapes its error message must not reach the
        # terminal with escape sequences, bells or a NUL that hides the rest.
        self.ssm.errors["/zr/"] = (400, "AccessDeniedException",
                                   "denied\x1b[2J\x1b]0;owned\x07\x00hidden\x7f\tend")
        proc = self.run_helper("-help", "-parameter-store-prefix=/zr")
        lines = self.fatal_lines(proc)
        self.assertEqual(len(lines), 1, proc.stderr)
        self.assertIn("AccessDeniedException: denied\\x1b[2J\\x1b]0;owned\\x07\\x00hidden"
                      "\\x7f\\tend (HTTP 400", lines[0])
        self.assertIsNone(re.search(r"[\x00-\x08\x0b-\x1f\x7f]", proc.stderr), proc.stderr)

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

    def test_retry_settings(self):
        config = self.write(".aws/config", "[default]\nretry_mode = legacy\n"
                                           "[profile four]\nmax_attempts = 4\n")
        cases = [
            ("AWS_MAX_ATTEMPTS", {"AWS_MAX_ATTEMPTS": "5"}, 5),
            ("legacy mode in the profile", {"AWS_CONFIG_FILE": config}, 5),
            ("max_attempts in the profile",
             {"AWS_CONFIG_FILE": config, "AWS_PROFILE": "four"}, 4),
            ("environment over profile",
             {"AWS_CONFIG_FILE": config, "AWS_RETRY_MODE": "standard"}, 3),
            ("adaptive reads as standard", {"AWS_RETRY_MODE": "adaptive"}, 3),
            ("a single attempt", {"AWS_MAX_ATTEMPTS": "1"}, 1),
        ]
        self.ssm.fail_500.add("/zr/")
        for name, env, attempts in cases:
            with self.subTest(name):
                self.ssm.requests.clear()
                proc = self.run_helper("-help", "-parameter-store-prefix=/zr",
                                       env=self.env(**env))
                fatal = self.fatal_lines(proc)
                self.assertEqual(len(fatal), 1, proc.stderr)
                self.assertIn("InternalServerError", fatal[0])
                if attempts > 1:
                    self.assertIn(f"after {attempts} attempts", fatal[0])
                else:
                    self.assertNotIn("attempts", fatal[0])
                self.assertEqual(self.ssm.paths_requested(), ["/zr/"] * attempts)

        # A throttled request with one attempt allowed is not retried.
        self.ssm.requests.clear()
        self.ssm.throttle_once.add("/th/")
        proc = self.run_helper("-help", "-parameter-store-prefix=/th",
                               env=self.env(AWS_MAX_ATTEMPTS="1"))
        self.assertIn("ThrottlingException", self.fatal_lines(proc)[0])
        self.assertEqual(self.ssm.paths_requested(), ["/th/"])

        for env, want in (({"AWS_RETRY_MODE": "eager"}, "AWS_RETRY_MODE must be legacy, "
                                                        "standard or adaptive"),
                          ({"AWS_MAX_ATTEMPTS": "0"}, "AWS_MAX_ATTEMPTS must be a whole "
                                                      "number of at least 1")):
            with self.subTest(want):
                self.ssm.requests.clear()
                proc = self.run_helper("-help", "-parameter-store-prefix=/zr",
                                       env=self.env(**env))
                self.assertIn("Failed to create ssm client", self.fatal_lines(proc)[0])
                self.assertIn(want, proc.stderr)
                self.assertEqual(self.ssm.requests, [])

    def test_skewed_clock_refused_then_served(self):
        self.ssm.put("/zr/config-file", "after-skew")
        self.ssm.clock_offset = 3 * 3600  # the service's clock is three hours ahead
        self.ssm.page_size = 1
        self.ssm.put("/zr/x-second-page", "v")
        values = self.help_values("-parameter-store-prefix=/zr")
        self.assertEqual(values["config-file"], "after-skew")
        # One refusal, then both pages signed on the service's time.
        self.assertEqual(self.ssm.skew_refusals, 1)
        self.assertEqual([r["NextToken"] for r in self.ssm.requests], [None, "tok1"])

    def test_fips_or_dualstack_beside_configured_endpoint(self):
        # The configured endpoint is used as it is, and one WARN line says
        # what was not applied to it.
        self.ssm.put("/zr/config-file", "/from/store")
        self.write(".aws/config", f"[profile custom]\nendpoint_url = {self.ssm.url}\n"
                                  "use_dualstack_endpoint = true\n")
        config = os.path.join(self.home, ".aws/config")
        host = self.ssm.url.split("//", 1)[1].rstrip("/")
        cases = [
            ("FIPS with AWS_ENDPOINT_URL", {"AWS_USE_FIPS_ENDPOINT": "true"}, "FIPS"),
            ("dual-stack with AWS_ENDPOINT_URL_SSM",
             {"AWS_USE_DUALSTACK_ENDPOINT": "TRUE", "AWS_ENDPOINT_URL_SSM": self.ssm.url},
             "dual-stack"),
            ("both", {"AWS_USE_DUALSTACK_ENDPOINT": "true", "AWS_USE_FIPS_ENDPOINT": "true"},
             "FIPS and dual-stack"),
            ("dual-stack with the profile's endpoint_url",
             {"AWS_ENDPOINT_URL": None, "AWS_CONFIG_FILE": config, "AWS_PROFILE": "custom"},
             "dual-stack"),
        ]
        for name, env, what in cases:
            with self.subTest(name):
                before = len(self.ssm.requests)
                proc = self.run_helper("-help", "-parameter-store-prefix=/zr",
                                       env=self.env(**env))
                self.assertEqual(proc.returncode, 0, proc.stderr)
                warn = [l for l in proc.stderr.splitlines() if "[WARN]" in l]
                self.assertEqual(warn and warn[0].split("parameter store client: ", 1)[-1],
                                 f"{what} not applied: requests go to the configured endpoint"
                                 f" at {host}", proc.stderr)
                self.assertEqual(len(warn), 1, proc.stderr)
                self.assertGreater(len(self.ssm.requests), before)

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
            # A config file that is a directory is read as none.
            ("credentials file profile, config file a directory",
             {**no_keys, "AWS_SHARED_CREDENTIALS_FILE": creds, "AWS_PROFILE": "e2e",
              "AWS_CONFIG_FILE": os.path.dirname(creds)}, PROFILE_KEY, "eu-west-1"),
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
        malformed = self.write("malformed-config", "[default]\nregion = a\nregion = b\n")
        cases = [
            ("unknown profile", {"AWS_PROFILE": "no-such-profile"},
             ["profile \"no-such-profile\" not found", "Failed to create ssm client"]),
            ("malformed config file", {"AWS_CONFIG_FILE": malformed},
             ["Failed to create ssm client", "the key appears earlier in its section"]),
            ("no credentials", {"AWS_ACCESS_KEY_ID": None, "AWS_SECRET_ACCESS_KEY": None},
             ["no credentials found (environment: AWS_ACCESS_KEY_ID not set",
              "instance metadata: disabled by AWS_EC2_METADATA_DISABLED)"]),
            ("no region", {"AWS_REGION": None}, ["no region configured"]),
            ("untrusted certificate", {"AWS_CA_BUNDLE": self.other_ca()},
             ["GetParametersByPath: TLS: the certificate of 127.0.0.1 is not trusted"]),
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


AWS_HOSTS = ["ssm.eu-west-1.amazonaws.com", "ssm-fips.eu-west-1.amazonaws.com",
             "ssm.eu-west-1.api.aws", "ssm-fips.eu-west-1.api.aws"]
CONFIGURED_HOSTS = ["env-ssm.endpoint.test", "env.endpoint.test", "section.endpoint.test",
                    "profile.endpoint.test"]


@unittest.skipUnless(netns.available(), "needs root, unshare, nsenter and ip")
class EndpointTest(StoreFixture, unittest.TestCase):
    """The host each endpoint setting sends the store request to, on the
    service's own names inside a private namespace."""

    @classmethod
    def setUpClass(cls):
        cls.pki = Pki("aws", names=AWS_HOSTS + CONFIGURED_HOSTS)
        cls.ns = netns.HostsNamespace(AWS_HOSTS + CONFIGURED_HOSTS)

    @classmethod
    def tearDownClass(cls):
        cls.ns.close()
        cls.pki.close()

    def make_ssm(self):
        self.command_prefix = self.ns.command()
        return FakeSsm(self.pki, KEYS, port=443, namespace=self.ns,
                       hosts=AWS_HOSTS + CONFIGURED_HOSTS)

    def test_each_setting_and_its_precedence(self):
        self.ssm.put("/zr/config-file", "reached")
        self.write(".aws/config",
                   "[default]\nservices = local\nendpoint_url = https://profile.endpoint.test\n"
                   "[services local]\nssm =\n  endpoint_url = https://section.endpoint.test\n"
                   "sts =\n  endpoint_url = https://127.0.0.1:9\n"
                   "[profile plain]\n"
                   "[profile fips]\nuse_fips_endpoint = true\n"
                   "[profile ignoring]\nignore_configured_endpoint_urls = true\n"
                   "endpoint_url = https://profile.endpoint.test\n")
        unset = {"AWS_ENDPOINT_URL": None}
        cases = [
            ("default host", {**unset, "AWS_PROFILE": "plain"}, "ssm.eu-west-1.amazonaws.com"),
            ("FIPS", {**unset, "AWS_PROFILE": "plain", "AWS_USE_FIPS_ENDPOINT": "true"},
             "ssm-fips.eu-west-1.amazonaws.com"),
            ("FIPS from the profile", {**unset, "AWS_PROFILE": "fips"},
             "ssm-fips.eu-west-1.amazonaws.com"),
            ("environment false over profile true",
             {**unset, "AWS_PROFILE": "fips", "AWS_USE_FIPS_ENDPOINT": "false"},
             "ssm.eu-west-1.amazonaws.com"),
            ("dual-stack", {**unset, "AWS_PROFILE": "plain", "AWS_USE_DUALSTACK_ENDPOINT": "true"},
             "ssm.eu-west-1.api.aws"),
            ("FIPS and dual-stack",
             {**unset, "AWS_PROFILE": "plain", "AWS_USE_DUALSTACK_ENDPOINT": "true",
              "AWS_USE_FIPS_ENDPOINT": "true"}, "ssm-fips.eu-west-1.api.aws"),
            ("AWS_ENDPOINT_URL_SSM first",
             {"AWS_ENDPOINT_URL_SSM": "https://env-ssm.endpoint.test",
              "AWS_ENDPOINT_URL": "https://env.endpoint.test"}, "env-ssm.endpoint.test"),
            ("then AWS_ENDPOINT_URL", {"AWS_ENDPOINT_URL": "https://env.endpoint.test",
                                       "AWS_ENDPOINT_URL_STS": "https://127.0.0.1:9"},
             "env.endpoint.test"),
            ("then the services section", unset, "section.endpoint.test"),
            ("then the profile's endpoint_url",
             {**unset, "AWS_PROFILE": "ignoring", "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS": "false"},
             "profile.endpoint.test"),
            ("ignored by the environment",
             {"AWS_ENDPOINT_URL_SSM": "https://env-ssm.endpoint.test",
              "AWS_ENDPOINT_URL": "https://env.endpoint.test",
              "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS": "true"}, "ssm.eu-west-1.amazonaws.com"),
            ("ignored by the profile", {**unset, "AWS_PROFILE": "ignoring"},
             "ssm.eu-west-1.amazonaws.com"),
        ]
        for name, env, host in cases:
            with self.subTest(name):
                self.ssm.requests.clear()
                values = self.help_values("-parameter-store-prefix=/zr", env=self.env(**env))
                self.assertEqual(values["config-file"], "reached")
                self.assertEqual([r["host"] for r in self.ssm.requests], [host])


if __name__ == "__main__":
    unittest.main()
