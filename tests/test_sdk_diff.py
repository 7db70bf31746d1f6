"""End-to-end, differential: the parameter store client against two AWS SDKs.

Each case of the table runs through the helper, botocore on the python3 of
PATH (the reference), the AWS SDK for JavaScript v3 (tests/sdk, installed by
scripts/install-deps) and, as an extra column only, the botocore of
/usr/bin/python3. All of them run in one private network and mount
namespace whose hosts file maps the services' real names to loopback, where
one fake answers for the store and STS on port 443 and the instance
metadata and container endpoints listen on their link-local addresses,
added to that namespace's loopback interface: no request can leave.

Per case and client it compares who succeeds, the host and path of the
store request, the key id and region of its signature, its session token,
the number of attempts, the STS calls and, where the case has one, whether
the instance metadata service was asked. Where the two references agree
the helper must do the same; where they disagree it must do what the
reference botocore does. A few cases hold what the helper does on purpose
where the SDKs do otherwise; those state the helper's answer instead.
"""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

import harness
from fakes import netns
from fakes.aws_front import FakeAwsFront
from fakes.container import FakeContainerCredentials
from fakes.imds import FakeImds
from fakes.tls import Pki

SDK_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sdk")
IMDS_ADDRESS, BOX_ADDRESS = "169.254.169.254", "169.254.170.2"

# Key pairs, by the label the table shows: (key id, secret, session token).
CREDS = {
    "ENV": ("AKIADIFFENVIRONMENT1", "diffEnvSecret/K7MDENG+bPxRfiCYEXAMPLE01", None),
    "ENVTOK": ("ASIADIFFENVSESSION02", "diffEnvSessionSecret/bPxRfiCYEXAMPLE02",
               "IQoJdiffENVSESSIONTOKEN//2"),
    "PROFILE": ("AKIADIFFPROFILEKEY03", "diffProfileSecret+bPxRfiCYEXAMPLEKEY03", None),
    "SOURCE": ("AKIADIFFSOURCEKEY004", "diffSourceSecret+bPxRfiCYEXAMPLEKEY004", None),
    "ROLE": ("ASIADIFFROLEKEY00005", "diffRoleSecret/bPxRfiCYEXAMPLEKEY0005",
             "IQoJdiffROLETOKEN//5"),
    "ROLE2": ("ASIADIFFROLE2KEY0010", "diffRole2Secret/bPxRfiCYEXAMPLEKEY010",
              "IQoJdiffROLE2TOKEN//10"),
    "WEB": ("ASIADIFFWEBROLEKEY06", "diffWebSecret/bPxRfiCYEXAMPLEKEY00006",
            "IQoJdiffWEBTOKEN//6"),
    "PROC": ("ASIADIFFPROCESSKEY07", "diffProcessSecret/bPxRfiCYEXAMPLEKEY7",
             "IQoJdiffPROCESSTOKEN//7"),
    "BOX": ("ASIADIFFCONTAINERK08", "diffContainerSecret/bPxRfiCYEXAMPLEKEY8",
            "IQoJdiffCONTAINERTOKEN//8"),
    "IMDS": ("ASIADIFFINSTANCEKY09", "diffInstanceSecret/bPxRfiCYEXAMPLEKEY9",
             "IQoJdiffINSTANCETOKEN//9"),
}
LABELS = {}
for _label, (_key, _, _token) in CREDS.items():
    LABELS[_key] = _label
    if _token:
        LABELS[_token] = _label
ROLE_ARN = "arn:aws:iam::123456789012:role/diff"
ROLE2_ARN = "arn:aws:iam::123456789012:role/diff-second"
WEB_ROLE_ARN = "arn:aws:iam::123456789012:role/diff-web"
WEB_TOKEN = "eyJhbGciOiJSUzI1NiJ9.diff-web-identity-token.c2lnbmF0dXJl"
BOX_AUTH = "Bearer diff-container-authorization"

ENDPOINT_NAMES = ["env.endpoint.test", "env-ssm.endpoint.test", "section.endpoint.test"]
REGIONS = ["eu-west-1", "us-east-1", "ap-southeast-2", "cn-north-1", "aws-global",
           "aws-cn-global", "aws-iso-global", "aws-iso-b-global", "US-EAST-1", "us-gov-west-1"]
DOMAINS = ["amazonaws.com", "amazonaws.com.cn", "c2s.ic.gov", "sc2s.sgov.gov"]
HOSTS = sorted({f"{s}.{r}.{d}" for s in ("ssm", "sts") for r in REGIONS for d in DOMAINS}
               | {"sts.amazonaws.com", "ssm-fips.eu-west-1.amazonaws.com",
                  "ssm.eu-west-1.api.aws", "ssm-fips.us-gov-west-1.amazonaws.com",
                  "ssm.cn-north-1.api.amazonwebservices.com.cn"} | set(ENDPOINT_NAMES))


def key(label):
    return CREDS[label][0]


def secret(label):
    return CREDS[label][1]


def token(label):
    return CREDS[label][2]


NO_KEYS = {"AWS_ACCESS_KEY_ID": None, "AWS_SECRET_ACCESS_KEY": None}
NO_REGION = {"AWS_REGION": None, "AWS_DEFAULT_REGION": None}


def keys_text(label):
    return f"aws_access_key_id = {key(label)}\naws_secret_access_key = {secret(label)}\n"


PROFILE_KEYS = keys_text("PROFILE")
SOURCE_KEYS = "[src]\n" + keys_text("SOURCE")
ROLE_PROFILE = f"[profile r]\nrole_arn = {ROLE_ARN}\nsource_profile = src\n"
IMDS_ON = {"AWS_EC2_METADATA_DISABLED": None}


def region(name):
    return {"AWS_REGION": name, "AWS_DEFAULT_REGION": name}


def role_in(name, **extra):
    """A role profile with its source keys, in the region `name`."""
    env = {**NO_KEYS, **region(name), "AWS_PROFILE": "r", **extra}
    return dict(env=env, config=ROLE_PROFILE, credentials=SOURCE_KEYS)


# Each case: env (None removes a variable; {home}, {box} and {box_port} are
# filled in), config / credentials (the shared files' text in ~/.aws),
# files (more files in the home folder), imds / box (options of the fakes;
# box with "address" listens on the link-local address), error (the store's
# answer to every request), clock_offset (seconds the services' clock is
# ahead), repeat (runs per client, the widest spacing of
# attempts counts), own (the helper's own answer, asserted instead of the
# rule, for what it does on purpose).
CASES = [
    # -- environment keys and profiles
    ("environment keys", dict()),
    ("environment session token",
     dict(env={"AWS_ACCESS_KEY_ID": key("ENVTOK"), "AWS_SECRET_ACCESS_KEY": secret("ENVTOK"),
               "AWS_SESSION_TOKEN": token("ENVTOK")})),
    ("only the secret in the environment, keys in the profile",
     dict(env={"AWS_ACCESS_KEY_ID": None}, credentials="[default]\n" + PROFILE_KEYS)),
    ("empty access key in the environment, keys in the profile",
     dict(env={"AWS_ACCESS_KEY_ID": ""}, credentials="[default]\n" + PROFILE_KEYS)),
    ("credentials file profile by AWS_PROFILE",
     dict(env={**NO_KEYS, "AWS_PROFILE": "p"}, credentials="[p]\n" + PROFILE_KEYS)),
    ("config file profile with its region",
     dict(env={**NO_KEYS, **NO_REGION, "AWS_PROFILE": "p"},
          config="[profile p]\nregion = ap-southeast-2\n" + PROFILE_KEYS)),
    ("AWS_DEFAULT_PROFILE and AWS_PROFILE",
     dict(env={**NO_KEYS, "AWS_DEFAULT_PROFILE": "p", "AWS_PROFILE": "q"},
          credentials="[p]\n" + PROFILE_KEYS + f"[q]\naws_access_key_id = {key('SOURCE')}\n"
          f"aws_secret_access_key = {secret('SOURCE')}\n")),
    ("keys in both files, the credentials file's first",
     dict(env={**NO_KEYS, "AWS_PROFILE": "p"}, credentials="[p]\n" + PROFILE_KEYS,
          config=f"[profile p]\naws_access_key_id = {key('SOURCE')}\n"
                 f"aws_secret_access_key = {secret('SOURCE')}\n")),
    ("unknown profile", dict(env={**NO_KEYS, "AWS_PROFILE": "nope"},
                             credentials="[p]\n" + PROFILE_KEYS)),
    ("no credentials at all", dict(env=NO_KEYS)),
    ("AWS_CONFIG_FILE names a directory",
     dict(env={"AWS_CONFIG_FILE": "{home}/a-directory"}, files={"a-directory/x": ""})),
    ("empty AWS_PROFILE, keys in the default profile",
     dict(env={**NO_KEYS, "AWS_PROFILE": ""}, credentials="[default]\n" + PROFILE_KEYS,
          own={"ok": True, "key": "PROFILE"})),
    # -- regions
    # AWS_REGION is the JS SDK's variable, which botocore does not read.
    ("region from AWS_REGION alone",
     dict(env={"AWS_DEFAULT_REGION": None}, own={"ok": True, "region": "eu-west-1"})),
    ("region from AWS_DEFAULT_REGION alone", dict(env={"AWS_REGION": None})),
    ("no region", dict(env=NO_REGION)),
    ("upper-case region", dict(env=region("US-EAST-1"))),
    ("upper-case region in the profile",
     dict(env=NO_REGION, config="[default]\nregion = US-EAST-1\n")),
    ("empty AWS_REGION, AWS_DEFAULT_REGION set",
     dict(env={"AWS_REGION": ""}, own={"ok": True, "region": "eu-west-1"})),
    # -- partitions
    ("China region", dict(env=region("cn-north-1"))),
    ("China region, dual-stack",
     dict(env={**region("cn-north-1"), "AWS_USE_DUALSTACK_ENDPOINT": "true"})),
    ("GovCloud region, FIPS",
     dict(env={**region("us-gov-west-1"), "AWS_USE_FIPS_ENDPOINT": "true"})),
    ("aws-global", dict(env=region("aws-global"))),
    ("aws-cn-global", dict(env=region("aws-cn-global"))),
    ("aws-iso-global", dict(env=region("aws-iso-global"))),
    ("aws-iso-b-global", dict(env=region("aws-iso-b-global"))),
    ("assume role in aws-cn-global", role_in("aws-cn-global")),
    # -- roles, processes, web identity
    ("assume role with source_profile", role_in("eu-west-1")),
    ("assume role, global STS by sts_regional_endpoints=legacy",
     role_in("us-east-1", AWS_STS_REGIONAL_ENDPOINTS="legacy")),
    ("role chain of two profiles",
     dict(env={**NO_KEYS, "AWS_PROFILE": "r2"}, credentials=SOURCE_KEYS,
          config=ROLE_PROFILE + f"[profile r2]\nrole_arn = {ROLE2_ARN}\nsource_profile = r\n")),
    ("assume role refused by STS",
     dict(env={**NO_KEYS, "AWS_PROFILE": "r"}, credentials=SOURCE_KEYS,
          config="[profile r]\nrole_arn = arn:aws:iam::123456789012:role/unknown\n"
                 "source_profile = src\n")),
    ("assume role, duration_seconds = abc",
     dict(env={**NO_KEYS, "AWS_PROFILE": "r"}, credentials=SOURCE_KEYS,
          config=ROLE_PROFILE + "duration_seconds = abc\n")),
    ("assume role with credential_source = Environment",
     dict(env={"AWS_ACCESS_KEY_ID": key("SOURCE"), "AWS_SECRET_ACCESS_KEY": secret("SOURCE"),
               "AWS_PROFILE": "r"},
          config=f"[profile r]\nrole_arn = {ROLE_ARN}\ncredential_source = Environment\n")),
    ("credential_process",
     dict(env={**NO_KEYS, "AWS_PROFILE": "proc"},
          config="[profile proc]\ncredential_process = /bin/cat {home}/process.json\n",
          files={"process.json": json.dumps({
              "Version": 1, "AccessKeyId": key("PROC"), "SecretAccessKey": secret("PROC"),
              "SessionToken": token("PROC"), "Expiration": "2099-01-01T00:00:00Z"})})),
    ("web identity from the environment",
     dict(env={**NO_KEYS, "AWS_WEB_IDENTITY_TOKEN_FILE": "{home}/web-token",
               "AWS_ROLE_ARN": WEB_ROLE_ARN, "AWS_ROLE_SESSION_NAME": "diff-pod"},
          files={"web-token": WEB_TOKEN})),
    ("web identity from the profile",
     dict(env={**NO_KEYS, "AWS_PROFILE": "w"},
          config=f"[profile w]\nrole_arn = {WEB_ROLE_ARN}\n"
                 "web_identity_token_file = {home}/web-token\n",
          files={"web-token": WEB_TOKEN})),
    # -- container credentials
    ("container full URI with a token",
     dict(env={**NO_KEYS, "AWS_CONTAINER_CREDENTIALS_FULL_URI": "{box}",
               "AWS_CONTAINER_AUTHORIZATION_TOKEN": BOX_AUTH}, box={"authorization": BOX_AUTH})),
    ("container full URI with a token file",
     dict(env={**NO_KEYS, "AWS_CONTAINER_CREDENTIALS_FULL_URI": "{box}",
               "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE": "{home}/box-token"},
          files={"box-token": BOX_AUTH}, box={"authorization": BOX_AUTH})),
    ("container token file ending in a newline",
     dict(env={**NO_KEYS, "AWS_CONTAINER_CREDENTIALS_FULL_URI": "{box}",
               "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE": "{home}/box-token"},
          files={"box-token": BOX_AUTH + "\n"}, box={"authorization": BOX_AUTH},
          own={"ok": True, "key": "BOX"})),
    ("container relative URI",
     dict(env={**NO_KEYS, "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI": "/v1/credentials"},
          box={"address": BOX_ADDRESS})),
    ("container full URI with a query",
     dict(env={**NO_KEYS, "AWS_CONTAINER_CREDENTIALS_FULL_URI": "{box}"},
          box={"path": "/v1/credentials?a=b"})),
    ("container full URI with user info",
     dict(env={**NO_KEYS, "AWS_CONTAINER_CREDENTIALS_FULL_URI":
               "http://u:p@127.0.0.1:{box_port}/v1/credentials"},
          box={})),
    # -- instance metadata
    ("instance metadata", dict(env={**NO_KEYS, **IMDS_ON}, imds={})),
    ("instance metadata with its region",
     dict(env={**NO_KEYS, **IMDS_ON, **NO_REGION}, imds={"region": "ap-southeast-2"},
          own={"ok": True, "key": "IMDS", "region": "ap-southeast-2"})),
    ("instance metadata, token PUT 404, v1 documents",
     dict(env={**NO_KEYS, **IMDS_ON}, imds={"token_put": 404, "v1": True})),
    ("instance metadata, token PUT 405, v1 documents",
     dict(env={**NO_KEYS, **IMDS_ON}, imds={"token_put": 405, "v1": True})),
    ("instance metadata there but AWS_EC2_METADATA_DISABLED", dict(env=NO_KEYS, imds={})),
    ("instance metadata, token PUT 403, v1 documents",
     dict(env={**NO_KEYS, **IMDS_ON}, imds={"token_put": 403, "v1": True})),
    ("instance metadata, token PUT 500, v1 documents",
     dict(env={**NO_KEYS, **IMDS_ON}, imds={"token_put": 500, "v1": True})),
    ("instance metadata, token PUT 403, v1 disabled",
     dict(env={**NO_KEYS, **IMDS_ON, "AWS_EC2_METADATA_V1_DISABLED": "true"},
          imds={"token_put": 403, "v1": True})),
    ("instance metadata, credentials already expired",
     dict(env={**NO_KEYS, **IMDS_ON}, imds={"expiration": "2020-01-01T00:00:00Z"})),
    ('instance metadata, "Code": "Failure"',
     dict(env={**NO_KEYS, **IMDS_ON}, imds={"code": "Failure"})),
    # -- endpoints
    ("AWS_ENDPOINT_URL", dict(env={"AWS_ENDPOINT_URL": "https://env.endpoint.test"})),
    ("AWS_ENDPOINT_URL_SSM over AWS_ENDPOINT_URL",
     dict(env={"AWS_ENDPOINT_URL": "https://env.endpoint.test",
               "AWS_ENDPOINT_URL_SSM": "https://env-ssm.endpoint.test"})),
    ("services section of the profile",
     dict(config="[default]\nservices = s\n[services s]\nssm =\n"
                 "  endpoint_url = https://section.endpoint.test\n")),
    ("endpoint with a query", dict(env={"AWS_ENDPOINT_URL": "https://env.endpoint.test/?a=b"})),
    ("endpoint with user info", dict(env={"AWS_ENDPOINT_URL": "https://u:p@env.endpoint.test"})),
    ("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS",
     dict(env={"AWS_ENDPOINT_URL": "https://env.endpoint.test",
               "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS": "true"})),
    ("FIPS", dict(env={"AWS_USE_FIPS_ENDPOINT": "true"})),
    ("FIPS with a configured endpoint",
     dict(env={"AWS_USE_FIPS_ENDPOINT": "true", "AWS_ENDPOINT_URL": "https://env.endpoint.test"})),
    ("dual-stack", dict(env={"AWS_USE_DUALSTACK_ENDPOINT": "true"})),
    # -- retries
    # Without a retry mode the helper uses the standard mode, as the JS SDK
    # does; botocore's default is still its legacy mode, with five attempts.
    ("500 InternalServerError, default mode",
     dict(error=(500, "InternalServerError"), own={"ok": False, "attempts": 3})),
    ("500 InternalServerError, standard mode",
     dict(env={"AWS_RETRY_MODE": "standard"}, error=(500, "InternalServerError"))),
    ("500 InternalServerError, legacy mode",
     dict(env={"AWS_RETRY_MODE": "legacy"}, error=(500, "InternalServerError"))),
    ("429 TooManyRequestsException, standard mode",
     dict(env={"AWS_RETRY_MODE": "standard"}, error=(429, "TooManyRequestsException"))),
    ("500 InternalServerError, max_attempts = 4 in the profile",
     dict(config="[default]\nmax_attempts = 4\nretry_mode = standard\n",
          error=(500, "InternalServerError"))),
    ("503 ServiceUnavailable, AWS_MAX_ATTEMPTS=2",
     dict(env={"AWS_MAX_ATTEMPTS": "2"}, error=(503, "ServiceUnavailable"))),
    ("400 InternalError, standard mode",
     dict(env={"AWS_RETRY_MODE": "standard"}, error=(400, "InternalError"))),
    ("400 ServiceUnavailable, standard mode",
     dict(env={"AWS_RETRY_MODE": "standard"}, error=(400, "ServiceUnavailable"))),
    ("400 AccessDeniedException", dict(error=(400, "AccessDeniedException"))),
    ("throttling back-off, standard mode",
     dict(env={"AWS_RETRY_MODE": "standard"}, error=(400, "ThrottlingException"), repeat=3)),
    # The helper corrects its clock from the service's Date and signs again.
    ("service clock 15 minutes ahead",
     dict(clock_offset=900, own={"ok": True, "key": "ENV", "attempts": 2})),
]

FIELDS = ["ok", "host", "path", "key", "region", "token", "attempts", "sts", "metadata",
          "spacing"]
# Three attempts of one request closer than this are "quick". The SDKs'
# jittered back-off after throttling, random(0, 1 s) then random(0, 2 s),
# ends that close in about 2 runs in a hundred: of three runs, the widest
# is that close in about one in 10^5.
QUICK_SPACING = 0.3

BOTOCORE_SCRIPT = """
import json, botocore.session
try:
    c = botocore.session.get_session().create_client("ssm")
    c.get_parameters_by_path(Path="/zr/", WithDecryption=True)
    print(json.dumps({"ok": True}))
except Exception as e:
    print(json.dumps({"ok": False, "error": f"{type(e).__name__}: {e}"[:300]}))
"""


def fill_in(text, values):
    for name, value in values.items():
        text = text.replace("{" + name + "}", value)
    return text


def python_with_botocore(python):
    """(the interpreter's own path, botocore's version) or None."""
    if python is None:
        return None
    proc = subprocess.run(
        [python, "-c", "import sys, botocore; print(sys.executable, botocore.__version__)"],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    if proc.returncode != 0:
        return None
    exe, version = proc.stdout.split()
    return exe, version


def javascript_sdk():
    """The JS SDK's version when node and tests/sdk/node_modules are there."""
    package = os.path.join(SDK_DIR, "node_modules", "@aws-sdk", "client-ssm", "package.json")
    if shutil.which("node") is None or not os.path.exists(package):
        return None
    with open(package) as f:
        return json.load(f)["version"]


@unittest.skipUnless(netns.available(), "needs root, unshare, nsenter and ip")
class SdkDiffTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.clients = [("du-zave", cls.run_helper)]
        cls.missing = []
        reference = python_with_botocore(shutil.which("python3"))
        debian = python_with_botocore("/usr/bin/python3")
        if reference and debian and reference[0] == debian[0]:
            reference = None  # the Debian one, which is no reference
        js = javascript_sdk()
        cls.reference = f"botocore {reference[1]}" if reference else None
        cls.js = f"JS SDK {js}" if js else None
        if reference:
            cls.clients.append((cls.reference,
                                lambda self, env: self.run_python(reference[0], env)))
        else:
            cls.missing.append("botocore on the python3 of PATH (other than /usr/bin/python3)")
        if js:
            cls.clients.append((cls.js, cls.run_node))
        else:
            cls.missing.append("the JS SDK (scripts/install-deps installs it in tests/sdk)")
        cls.extra = f"botocore {debian[1]} (Debian)" if debian else None
        if debian:
            cls.clients.append((cls.extra, lambda self, env: self.run_python(debian[0], env)))
        else:
            cls.missing.append("botocore on /usr/bin/python3 (python3-botocore)")
        for what in cls.missing:
            print(f"\ntest_sdk_diff: not installed, its column is skipped: {what}")
        if not reference and not js:
            raise unittest.SkipTest("neither botocore on the python3 of PATH nor the JS SDK "
                                    "is installed: nothing to compare with")
        cls.pki = Pki("sdk-diff", names=HOSTS)
        os.chmod(cls.pki.dir, 0o755)
        cls.ns = netns.HostsNamespace(HOSTS)
        for address in (IMDS_ADDRESS, BOX_ADDRESS):
            subprocess.run(cls.ns.command("ip", "addr", "add", f"{address}/32", "dev", "lo"),
                           check=True)
        issued = {key("ROLE"), key("ROLE2"), key("WEB")}  # known once STS hands them out
        cls.front = FakeAwsFront(cls.pki, cls.ns, {c[0]: (c[1], c[2]) for c in CREDS.values()
                                                   if c[0] not in issued})
        cls.front.role(ROLE_ARN, *CREDS["ROLE"])
        cls.front.role(ROLE2_ARN, *CREDS["ROLE2"])
        cls.front.role(WEB_ROLE_ARN, *CREDS["WEB"])
        cls.front.web_tokens.add(WEB_TOKEN)

    @classmethod
    def tearDownClass(cls):
        cls.front.stop()
        cls.ns.close()
        cls.pki.close()

    # -- the clients ------------------------------------------------------

    def run_helper(self, env):
        proc = subprocess.run(self.ns.command(harness.helper_bin(), "-help",
                                              "-parameter-store-prefix=/zr"),
                              env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=120)
        if proc.returncode == 0 and '"reached"' in proc.stdout:
            return True, ""
        fatal = [l for l in proc.stderr.splitlines() if "[FATAL]" in l]
        return False, (fatal or proc.stderr.splitlines() or [f"status {proc.returncode}"])[-1]

    def run_python(self, python, env):
        return self.answer(subprocess.run(self.ns.command(python, "-c", BOTOCORE_SCRIPT),
                                          env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                          text=True, timeout=120))

    def run_node(self, env):
        return self.answer(subprocess.run(
            self.ns.command("node", os.path.join(SDK_DIR, "get-parameters.js")), env=env,
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120))

    def answer(self, proc):
        lines = proc.stdout.strip().splitlines()
        if proc.returncode != 0 or not lines:
            return False, f"status {proc.returncode}: {proc.stderr.strip()[-300:]}"
        doc = json.loads(lines[-1])
        return doc["ok"], doc.get("error", "")

    # -- one case ---------------------------------------------------------

    def case_env(self, home, spec, box):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("AWS_", "ZR_", "NODE_"))
               and k.lower() not in harness.PROXY_VARS}
        env.update(HOME=home, AWS_CA_BUNDLE=self.pki.ca_cert,
                   NODE_EXTRA_CA_CERTS=self.pki.ca_cert, AWS_EC2_METADATA_DISABLED="true",
                   AWS_ACCESS_KEY_ID=key("ENV"), AWS_SECRET_ACCESS_KEY=secret("ENV"),
                   **region("eu-west-1"))
        fill = {"home": home, "box": box.url if box else "",
                "box_port": str(box.server.port) if box else ""}
        for k, v in spec.get("env", {}).items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = fill_in(v, fill)
        return env

    def start_fakes(self, spec):
        imds = box = None
        if "imds" in spec:
            opts = dict(spec["imds"])
            code = opts.pop("code", None)
            imds = FakeImds(*CREDS["IMDS"], role="diff-role", host=IMDS_ADDRESS, port=80,
                            namespace=self.ns, **opts)
            if code:
                imds.document["Code"] = code
        if "box" in spec:
            opts = dict(spec["box"])
            address = opts.pop("address", None)
            listen = {"host": address, "port": 80} if address else {}
            box = FakeContainerCredentials(*CREDS["BOX"], namespace=self.ns, **listen, **opts)
        return imds, box

    def run_case(self, name, spec):
        """{client: observation}, each a dict of FIELDS plus "error"."""
        home = tempfile.mkdtemp(prefix="sdk-diff-home-")
        imds, box = self.start_fakes(spec)
        try:
            os.chmod(home, 0o755)
            for fname, text in (("config", spec.get("config")),
                                ("credentials", spec.get("credentials"))):
                if text is not None:
                    self.write(home, f".aws/{fname}", fill_in(text, {"home": home}))
            for fname, text in spec.get("files", {}).items():
                self.write(home, fname, fill_in(text, {"home": home}))
            env = self.case_env(home, spec, box)
            results = {}
            for client, run in self.clients:
                runs = []
                for _ in range(spec.get("repeat", 1)):
                    self.front.reset()
                    self.front.error = spec.get("error")
                    self.front.clock_offset = spec.get("clock_offset", 0)
                    if imds is not None:
                        imds.log.clear()
                    ok, error = run(self, env)
                    runs.append(self.observe(ok, error, imds))
                obs = runs[0]
                obs["spacing"] = max(r["spacing"] for r in runs) if "repeat" in spec else None
                if obs["spacing"] is not None:
                    obs["spacing"] = "quick" if obs["spacing"] < QUICK_SPACING else "spaced"
                results[client] = obs
            return results
        finally:
            for fake in (imds, box):
                if fake is not None:
                    fake.stop()
            shutil.rmtree(home, ignore_errors=True)

    def observe(self, ok, error, imds):
        with self.front.lock:
            reqs = list(self.front.requests)
        store = [r for r in reqs if r["kind"] == "ssm"]
        first = store[0] if store else {}
        sts = [f"{r['kind']}@{r['host']}" + (f" {LABELS.get(r['key'], r['key'])}/{r['region']}"
                                             if r.get("key") else "")
               for r in reqs if r["kind"] not in ("ssm",)]
        times = [r["time"] for r in store]
        return {"ok": ok, "error": error, "host": first.get("host"), "path": first.get("path"),
                "key": LABELS.get(first.get("key"), first.get("key")),
                "region": first.get("region"),
                "token": LABELS.get(first.get("token"), first.get("token")),
                "attempts": len(store), "sts": ", ".join(sts) or None,
                "spacing": times[-1] - times[0] if times else 0.0,
                # Whether the instance metadata fake was asked at all.
                "metadata": None if imds is None else bool(imds.log)}

    @staticmethod
    def write(home, name, text):
        path = os.path.join(home, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    # -- the comparison ---------------------------------------------------

    def verdict(self, spec, results):
        """The helper's disagreements: [(field, got, wanted, why)]."""
        ours = results["du-zave"]
        if "own" in spec:
            return [(f, ours[f], want, "the helper's own answer")
                    for f, want in spec["own"].items() if ours[f] != want]
        ref = results.get(self.reference)
        js = results.get(self.js)
        out = []
        for f in FIELDS:
            if ref is not None and js is not None:
                why = "both SDKs" if ref[f] == js[f] else f"{self.reference} (the SDKs disagree)"
                want = ref[f]
            elif ref is not None:
                want, why = ref[f], self.reference
            else:
                want, why = js[f], self.js
            if ours[f] != want:
                out.append((f, ours[f], want, why))
        return out

    @staticmethod
    def cell(obs):
        if obs is None:
            return "(not installed)"
        parts = ["ok" if obs["ok"] else "FAIL"]
        if obs["host"]:
            parts.append(f"{obs['host']}{obs['path']}")
            parts.append(f"{obs['key']}/{obs['region']}"
                         + (f"+{obs['token']}" if obs["token"] else ""))
            parts.append(f"x{obs['attempts']}")
        if obs["sts"]:
            parts.append(f"sts[{obs['sts']}]")
        if obs["metadata"] is not None:
            parts.append("imds" if obs["metadata"] else "no-imds")
        if obs["spacing"]:
            parts.append(obs["spacing"])
        return " ".join(parts)

    def test_cases_against_the_sdks(self):
        columns = ["du-zave", self.reference, self.js, self.extra]
        titles = [c or absent for c, absent in zip(
            columns, ["", "botocore (python3 of PATH)", "JS SDK v3", "botocore (Debian)"])]
        rows, failures = [], []
        for name, spec in CASES:
            results = self.run_case(name, spec)
            bad = self.verdict(spec, results)
            if bad:
                ours = results["du-zave"]
                said = ours["error"].partition("] pid[")[2].partition("] ")[2]
                failures.append(
                    f"{name}: {', '.join(f for f, *_ in bad)} differ: du-zave "
                    f"[{self.cell(ours)}]" + (f" ({said})" if said else "") + ", wanted by "
                    f"{' / '.join(sorted({why for *_, why in bad}))}: "
                    + ", ".join(f"{f}={want!r}" for f, _, want, _ in bad))
            rows.append((name, [self.cell(results.get(c)) if c else "(not installed)"
                                for c in columns],
                         "own" if "own" in spec else ("differs" if bad else "agrees")))
        print("\n| case | " + " | ".join(titles) + " | du-zave |")
        print("|---|" + "---|" * len(titles) + "---|")
        for name, cells, verdict in rows:
            print(f"| {name} | " + " | ".join(cells) + f" | {verdict} |")
        for what in self.missing:
            print(f"(column skipped, not installed: {what})")
        self.assertEqual(failures, [], "\n" + "\n".join(failures))


if __name__ == "__main__":
    unittest.main()
