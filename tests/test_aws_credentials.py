"""End-to-end: the helper gets parameter store credentials from assumed
roles, web identity and credential processes.

As in test_parameter_store, every AWS setting points at loopback fakes:
the store and the security token service over HTTPS with a CA made for the
run, a container credentials endpoint and an instance metadata service.
The store's fake accepts only the credentials a test expects to end up
with, so a request that reached it signed proves the whole chain.
"""

import os
import json
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import harness
from fakes.container import FakeContainerCredentials
from fakes.imds import FakeImds
from fakes.ssm import FakeSsm
from fakes.sts import FakeSts
from fakes.tls import Pki

BASE_KEY, BASE_SECRET = "AKIAE2EBASEPROFILE01", "e2eBaseSecret/K7MDENG+bPxRfiCYEXAMPLE01"
MID = ("ASIAE2EMIDDLEROLE002", "e2eMiddleSecret/MDENG+bPxRfiCYEXAMPLE02",
       "IQoJb3JpZ2luX2VjEXAMPLEMIDDLETOKEN//e2e=2")
APP = ("ASIAE2EAPPROLEKEY003", "e2eAppSecret/MDENG+bPxRfiCYEXAMPLEKEY03",
       "IQoJb3JpZ2luX2VjEXAMPLEAPPTOKEN//e2e+token=3")
BOX = ("ASIAE2ECONTAINERK004", "e2eContainerSecret/bPxRfiCYEXAMPLEKEY4",
       "IQoJb3JpZ2luX2VjEXAMPLECONTAINERTOKEN//e2e=4")
PROC = ("ASIAE2EPROCESSKEY005", "e2eProcessSecret/bPxRfiCYEXAMPLEKEY005",
        "IQoJb3JpZ2luX2VjEXAMPLEPROCESSTOKEN//e2e=5")
WEB_TOKEN = "eyJhbGciOiJSUzI1NiJ9.e2e-web-identity-token.c2lnbmF0dXJl"
ROLE = "arn:aws:iam::123456789012:role/"
SECRETS = [BASE_SECRET, MID[1], MID[2], APP[1], APP[2], BOX[1], BOX[2], PROC[1], PROC[2],
           WEB_TOKEN]


def process_output(creds, expiration="2099-01-01T00:00:00Z"):
    key, secret, token = creds
    return ('{"Version": 1, "AccessKeyId": "%s", "SecretAccessKey": "%s", '
            '"SessionToken": "%s", "Expiration": "%s"}' % (key, secret, token, expiration))


class AwsCredentialsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pki = Pki("sts")
        os.chmod(cls.pki.dir, 0o755)  # the capability test runs the helper as another user

    @classmethod
    def tearDownClass(cls):
        cls.pki.close()

    def setUp(self):
        # The store accepts only the credentials each test should end with.
        self.ssm = FakeSsm(self.pki, {})
        self.ssm.put("/zr/config-file", "from-the-store")
        self.sts = FakeSts(self.pki, {BASE_KEY: (BASE_SECRET, None)})
        self.sts.role(ROLE + "mid", *MID)
        self.sts.role(ROLE + "app", *APP)
        self.home = tempfile.mkdtemp(prefix="sts-e2e-home-")
        os.chmod(self.home, 0o755)
        self.fakes = [self.ssm, self.sts]

    def tearDown(self):
        for fake in self.fakes:
            fake.stop()
        shutil.rmtree(self.home, ignore_errors=True)
        self.assertEqual(self.ssm.violations, [])
        self.assertEqual(self.sts.violations, [])

    def accept(self, creds):
        key, secret, token = creds
        self.ssm.keys[key] = (secret, token)

    def env(self, **overrides):
        return harness.store_env(dict(
            HOME=self.home, AWS_ENDPOINT_URL=self.ssm.url, AWS_ENDPOINT_URL_STS=self.sts.url,
            AWS_CA_BUNDLE=self.pki.ca_cert, AWS_REGION="eu-west-1") | overrides)

    def run_helper(self, env=None, command=None, timeout=90):
        cmd = command or [harness.helper_bin()]
        proc = subprocess.run(cmd + ["-help", "-parameter-store-prefix=/zr"],
                              env=env or self.env(), stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              timeout=timeout)
        for secret in SECRETS + self.sts.secrets() + [r["sig"] for r in self.ssm.requests]:
            self.assertNotIn(secret, proc.stdout)
            self.assertNotIn(secret, proc.stderr)
        return proc

    def assert_served(self, proc, key):
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertRegex(proc.stdout, re.compile(r'^  -config-file\s+"from-the-store"$', re.M))
        self.assertEqual([r["key"] for r in self.ssm.requests], [key])

    def assert_fatal(self, proc, *wants):
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertEqual(proc.stdout, "")
        fatal = [l for l in proc.stderr.splitlines() if "[FATAL]" in l]
        self.assertEqual(len(fatal), 1, proc.stderr)
        for want in wants:
            self.assertIn(want, proc.stderr)
        self.assertEqual(self.ssm.requests, [])

    def write(self, name, content, mode=0o644):
        path = os.path.join(self.home, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.chmod(os.path.dirname(path), 0o755)
        with open(path, "w") as f:
            f.write(content)
        os.chmod(path, mode)
        return path

    def script(self, name, body):
        return self.write(name, "#!/bin/sh\n" + body, mode=0o755)

    # -- assumed roles ------------------------------------------------------

    def test_role_chain_of_two_profiles(self):
        self.accept(APP)
        self.write(".aws/config",
                   f"[profile app]\nrole_arn = {ROLE}app\nsource_profile = mid\n"
                   "external_id = e2e-external\nduration_seconds = 1800\n"
                   "role_session_name = e2e-app\n"
                   f"[profile mid]\nrole_arn = {ROLE}mid\nsource_profile = base\n")
        self.write(".aws/credentials", f"[base]\naws_access_key_id = {BASE_KEY}\n"
                                       f"aws_secret_access_key = {BASE_SECRET}\n")
        proc = self.run_helper(self.env(AWS_PROFILE="app"))
        self.assert_served(proc, APP[0])
        self.assertEqual([(r["fields"]["RoleArn"], r["key"]) for r in self.sts.requests],
                         [(ROLE + "mid", BASE_KEY), (ROLE + "app", MID[0])])
        app = self.sts.requests[1]["fields"]
        self.assertEqual((app["ExternalId"], app["DurationSeconds"], app["RoleSessionName"]),
                         ("e2e-external", "1800", "e2e-app"))
        self.assertRegex(self.sts.requests[0]["fields"]["RoleSessionName"],
                         r"^du-zave-session-\d+$")
        self.assertNotIn("ExternalId", self.sts.requests[0]["fields"])

    def test_refusals(self):
        self.write(".aws/config",
                   "[profile a]\nrole_arn = arn:a\nsource_profile = b\n"
                   "[profile b]\nrole_arn = arn:b\nsource_profile = a\n"
                   "[profile env]\nrole_arn = arn:e\ncredential_source = Environment\n"
                   f"[profile denied]\nrole_arn = {ROLE}other\nsource_profile = base\n"
                   f"[profile base]\naws_access_key_id = {BASE_KEY}\n"
                   f"aws_secret_access_key = {BASE_SECRET}\n"
                   "[profile sso]\nsso_session = corp\nsso_account_id = 123456789012\n"
                   "sso_role_name = ReadOnly\n")
        cases = [
            ("loop", "a", ['the source_profile settings form a loop: "a" -> "b" -> "a"']),
            ("environment without keys", "env",
             ['credential_source Environment gave no credentials']),
            ("role refused", "denied",
             [f'profile "denied": role {ROLE}other: AssumeRole: AccessDenied: Not authorized']),
            ("single sign-on", "sso", ['profile "sso" signs in through SSO',
                                       "it needs an interactive login"]),
        ]
        for name, profile, wants in cases:
            with self.subTest(name):
                self.assert_fatal(self.run_helper(self.env(AWS_PROFILE=profile)), *wants)

    def test_credential_sources(self):
        box = FakeContainerCredentials(*BOX)
        imds = FakeImds(*BOX)
        self.fakes += [box, imds]
        self.accept(APP)
        self.sts.keys[BOX[0]] = (BOX[1], BOX[2])
        for source, env in (("EcsContainer", {"AWS_CONTAINER_CREDENTIALS_FULL_URI": box.url}),
                            ("Ec2InstanceMetadata", {"AWS_EC2_METADATA_DISABLED": None,
                                                     "AWS_EC2_METADATA_SERVICE_ENDPOINT":
                                                         imds.url})):
            with self.subTest(source):
                self.ssm.requests.clear()
                self.sts.requests.clear()
                self.write(".aws/config", f"[default]\nrole_arn = {ROLE}app\n"
                                          f"credential_source = {source}\n")
                self.assert_served(self.run_helper(self.env(**env)), APP[0])
                self.assertEqual([r["key"] for r in self.sts.requests], [BOX[0]])
        self.assertEqual(len(box.log), 1)
        self.assertTrue(any(path.endswith("/" + imds.role) for _, path, _ in imds.log))

    def test_instance_metadata_without_a_session_token(self):
        """A token request that answers 403, 404, 405, 500 or nothing at all
        falls back to requests without a token (IMDSv1), unless that is
        switched off; a 400 is an error."""
        self.accept(BOX)
        cases = [
            ("404", 404, {}, None),
            ("405", 405, {}, None),
            ("403", 403, {}, None),
            ("500", 500, {}, None),
            ("no answer", "silent", {}, None),
            ("400", 400, {}, "session token request got HTTP 400"),
            ("switched off", 403, {"AWS_EC2_METADATA_V1_DISABLED": "true"},
             "no session token (HTTP 403), and AWS_EC2_METADATA_V1_DISABLED"),
        ]
        for name, put, extra, fatal in cases:
            with self.subTest(name):
                imds = FakeImds(*BOX, token_put=put, v1=True)
                self.fakes.append(imds)
                self.ssm.requests.clear()
                proc = self.run_helper(self.env(AWS_EC2_METADATA_DISABLED=None,
                                                AWS_EC2_METADATA_SERVICE_ENDPOINT=imds.url,
                                                **extra))
                if fatal:
                    self.assert_fatal(proc, fatal)
                    continue
                self.assert_served(proc, BOX[0])
                gets = [(path, valid) for method, path, valid in imds.log if method == "GET"]
                self.assertEqual(gets, [("/latest/meta-data/iam/security-credentials/", False),
                                        ("/latest/meta-data/iam/security-credentials/"
                                         + imds.role, False)])

    def test_web_identity(self):
        self.accept(APP)
        self.sts.web_tokens.add(WEB_TOKEN)
        token = self.write("token", WEB_TOKEN)
        proc = self.run_helper(self.env(AWS_WEB_IDENTITY_TOKEN_FILE=token,
                                        AWS_ROLE_ARN=ROLE + "app",
                                        AWS_ROLE_SESSION_NAME="e2e-pod"))
        self.assert_served(proc, APP[0])
        self.assertEqual(self.sts.requests[0]["fields"], {
            "Action": "AssumeRoleWithWebIdentity", "Version": "2011-06-15",
            "RoleArn": ROLE + "app", "RoleSessionName": "e2e-pod",
            "WebIdentityToken": WEB_TOKEN})

    # -- the chain as the SDKs resolve it --------------------------------------

    def botocore_answer(self, env):
        """The key and token botocore resolves with `env`, or the name of its
        error; None when botocore is not installed."""
        script = (
            "import json\n"
            "try:\n"
            "    import botocore.session\n"
            "except ImportError:\n"
            "    print('null'); raise SystemExit\n"
            "try:\n"
            "    c = botocore.session.Session().get_credentials()\n"
            "    f = c.get_frozen_credentials() if c else None\n"
            "    print(json.dumps([f.access_key, f.token or ''] if f else 'none'))\n"
            "except Exception as e:\n"
            "    print(json.dumps(type(e).__name__))\n")
        proc = subprocess.run([sys.executable, "-c", script], env=env, text=True,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        answer = json.loads(proc.stdout)
        return tuple(answer) if isinstance(answer, list) else answer

    def test_chain_details_match_botocore(self):
        """Each row: the key and token that sign (or a FATAL), as the helper
        resolves them and, where botocore is installed, as botocore does."""
        keys = {"AWS_ACCESS_KEY_ID": "AKIAE2EENVIRONMENT1", "AWS_SECRET_ACCESS_KEY": "envsecret"}
        for key, token in (("AKIAE2EENVIRONMENT2", ""), ("AKIAE2EENVIRONMENT1", "old-token"),
                           ("AKIAE2EPROFILEA0001", ""), ("AKIAE2EPROFILEB0001", ""),
                           ("AKIAE2ELATERDEFAULT", ""), ("AKIAE2ECOLONPROFILE", ""),
                           ("AKIAE2EBLANKSPROFIL", ""), ("AKIAE2ESSOSESSION01", ""),
                           ("AKIAE2ESSOSTARTURL1", "")):
            self.ssm.keys[key] = ("envsecret" if "ENVIRONMENT" in key else "s", token or None)
        self.write(".aws/config",
                   "[profile default]\naws_access_key_id = AKIAE2EEARLYDEFAULT\n"
                   "aws_secret_access_key = s\n"
                   "[default]\naws_access_key_id = AKIAE2ELATERDEFAULT\n"
                   "aws_secret_access_key = s\n"
                   "[profile a]\naws_access_key_id = AKIAE2EPROFILEA0001\n"
                   "aws_secret_access_key = s\n"
                   "[profile b]\naws_access_key_id = AKIAE2EPROFILEB0001\n"
                   "aws_secret_access_key = s\n"
                   "[profile colon]\naws_access_key_id: AKIAE2ECOLONPROFILE\n"
                   "aws_secret_access_key: s\n"
                   "[profile  blanks]\naws_access_key_id = AKIAE2EBLANKSPROFIL\n"
                   "aws_secret_access_key = s\n"
                   "[profile session]\nsso_session = corp\n"
                   "aws_access_key_id = AKIAE2ESSOSESSION01\naws_secret_access_key = s\n"
                   "[profile start]\nsso_start_url = https://corp.example/start\n"
                   "aws_access_key_id = AKIAE2ESSOSTARTURL1\naws_secret_access_key = s\n")
        duplicate = self.write("duplicate-credentials",
                               "[dup]\naws_access_key_id = AKIAE2EDUPLICATE001\n"
                               "aws_access_key_id = AKIAE2EDUPLICATE002\n"
                               "aws_secret_access_key = s\n")
        # name, environment, (key, token) or the FATAL line's text
        rows = [
            ("AWS_DEFAULT_PROFILE before AWS_PROFILE",
             {"AWS_DEFAULT_PROFILE": "a", "AWS_PROFILE": "b"}, ("AKIAE2EPROFILEA0001", "")),
            ("AWS_SECURITY_TOKEN", {**keys, "AWS_SECURITY_TOKEN": "old-token"},
             ("AKIAE2EENVIRONMENT1", "old-token")),
            ("AWS_SECURITY_TOKEN before AWS_SESSION_TOKEN",
             {**keys, "AWS_SECURITY_TOKEN": "old-token", "AWS_SESSION_TOKEN": "new-token"},
             ("AKIAE2EENVIRONMENT1", "old-token")),
            ("AWS_CREDENTIAL_EXPIRATION ahead",
             {**keys, "AWS_ACCESS_KEY_ID": "AKIAE2EENVIRONMENT2",
              "AWS_CREDENTIAL_EXPIRATION": "2099-01-01T00:00:00Z"},
             ("AKIAE2EENVIRONMENT2", "")),
            ("AWS_CREDENTIAL_EXPIRATION passed",
             {**keys, "AWS_CREDENTIAL_EXPIRATION": "2001-01-01T00:00:00Z"},
             "credentials from environment have already expired"),
            ("[default] after [profile default]: the later section whole", {},
             ("AKIAE2ELATERDEFAULT", "")),
            ("key: value", {"AWS_PROFILE": "colon"}, ("AKIAE2ECOLONPROFILE", "")),
            ("[profile  blanks]", {"AWS_PROFILE": "blanks"}, ("AKIAE2EBLANKSPROFIL", "")),
            ("sso_session beside keys", {"AWS_PROFILE": "session"}, ("AKIAE2ESSOSESSION01", "")),
            ("sso_start_url beside keys", {"AWS_PROFILE": "start"}, ("AKIAE2ESSOSTARTURL1", "")),
            ("a repeated key", {"AWS_PROFILE": "dup", "AWS_SHARED_CREDENTIALS_FILE": duplicate},
             'line 3: the key appears earlier in its section'),
        ]
        for name, extra, want in rows:
            env = self.env(**extra)
            with self.subTest(name):
                self.ssm.requests.clear()
                proc = self.run_helper(env)
                if isinstance(want, str):
                    self.assert_fatal(proc, want)
                else:
                    self.assertEqual(proc.returncode, 0, proc.stderr)
                    self.assertEqual([(r["key"], r["token"] or "") for r in self.ssm.requests],
                                     [want])
            with self.subTest(name + ", botocore"):
                answer = self.botocore_answer(env)
                if answer is None:
                    self.skipTest("botocore is not installed: no comparison")
                if isinstance(want, str):
                    self.assertIsInstance(answer, str)  # the name of its error
                    self.assertNotEqual(answer, "none")
                else:
                    self.assertEqual(answer, want)

    # -- credential processes -------------------------------------------------

    def process_profile(self, body):
        script = self.script("creds.sh", body)
        self.write(".aws/config", f"[default]\ncredential_process = {script} --flag 'a b'\n")

    def test_credential_process(self):
        self.accept(PROC)
        self.process_profile('[ "$2" = "a b" ] || exit 9\n'
                             f"cat <<'EOF'\n{process_output(PROC)}\nEOF\n")
        self.assert_served(self.run_helper(), PROC[0])
        self.assertEqual(self.sts.requests, [])

    def test_credential_process_about_to_expire_runs_once_per_page(self):
        """Credentials within five minutes of their expiry are fetched again
        for each page, once, not once per attempt."""
        self.accept(PROC)
        self.ssm.page_size = 1
        for name in ("config-file", "help", "version"):
            self.ssm.put("/zr/" + name, "x")
        runs = os.path.join(self.home, "runs")
        soon = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 180))
        self.process_profile(f"echo run >> {runs}\n"
                             f"cat <<'EOF'\n{process_output(PROC, soon)}\nEOF\n")
        proc = self.run_helper()
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(len(self.ssm.requests), 4)  # one parameter a page, with setUp's
        with open(runs) as f:
            self.assertEqual(len(f.read().splitlines()), len(self.ssm.requests))

    def test_credential_process_failures(self):
        leak = f"cat <<'EOF'\n{process_output(PROC)}\nEOF\n"
        cases = [
            ("failing", leak + "echo 'please log in first' >&2\nexit 4\n",
             ["exited with status 4: please log in first"]),
            ("huge output", "head -c 2000000 /dev/zero | tr '\\0' 'x'\n",
             ["wrote more than 1048576 bytes"]),
            ("not version 1", leak.replace('"Version": 1', '"Version": 2'),
             ["its output is not of Version 1"]),
            ("expired", f"cat <<'EOF'\n{process_output(PROC, '2020-01-01T00:00:00Z')}\nEOF\n",
             ["have already expired"]),
        ]
        for name, body, wants in cases:
            with self.subTest(name):
                self.process_profile(body)
                self.assert_fatal(self.run_helper(), *wants)

    def test_credential_process_deadline(self):
        self.process_profile("sleep 600\n")
        start = time.monotonic()
        proc = self.run_helper(timeout=120)
        self.assertLess(time.monotonic() - start, 90)
        self.assert_fatal(proc, "did not finish within 60 s")

    def test_credential_process_gets_no_capabilities(self):
        self.accept(PROC)
        report_dir = os.path.join(self.home, "report")
        os.makedirs(report_dir)
        os.chmod(report_dir, 0o777)
        self.process_profile(
            f"grep ^Cap /proc/self/status > {report_dir}/child\n"
            f"grep ^Cap /proc/$PPID/status > {report_dir}/helper\n"
            f"cat <<'EOF'\n{process_output(PROC)}\nEOF\n")
        with harness.HelperCopy() as copy:
            proc = self.run_helper(command=copy.command())
        self.assert_served(proc, PROC[0])

        def sets(name):
            with open(os.path.join(report_dir, name)) as f:
                return dict(line.split(":\t") for line in f.read().splitlines())
        child, helper = sets("child"), sets("helper")
        # The helper dropped its capabilities before start-up (its process
        # reader keeps them); none reaches the command either.
        for name in ("CapInh", "CapPrm", "CapEff", "CapAmb"):
            self.assertEqual(int(child[name], 16), 0, (name, child))
            if not harness.sanitizer_build():
                self.assertEqual(int(helper[name], 16), 0, (name, helper))


if __name__ == "__main__":
    unittest.main()
