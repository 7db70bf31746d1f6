"""A fake of the parameter store's GetParametersByPath over HTTPS.

Every request is checked for its shape (method, target, content type, the
exact request members) and its Signature Version 4 signature is verified
independently with botocore against the key pairs the fake knows. A request
that fails a check gets a "FakeShapeError" reply and is listed in
`violations`, which a test asserts to be empty.
"""

import datetime
import email.utils
import json
import threading
import time

from fakes import sigv4
from fakes.server import QuietHandler, Server

TARGET = "AmazonSSM.GetParametersByPath"
CONTENT_TYPE = "application/x-amz-json-1.1"
REQUIRED_SIGNED = {"content-type", "host", "x-amz-date", "x-amz-target"}


class FakeSsm:
    def __init__(self, pki, keys, region="eu-west-1", page_size=10, hosts=None, port=0,
                 namespace=None):
        """keys: {access_key_id: (secret_access_key, session_token or None)}.
        hosts: the Host header values accepted (default: 127.0.0.1 with the
        port); port and namespace: where to listen (see fakes.server)."""
        self.keys = dict(keys)
        self.region = region
        self.page_size = page_size
        self.parameters = []       # (name, value) in the order the service returns them
        self.errors = {}           # path -> (status, code, message), on every request
        self.throttle_once = set()  # paths whose first request is throttled
        self.fail_500 = set()      # paths that always fail with 500
        self.repeat_token = set()  # paths whose later pages repeat the token sent
        # Seconds the service's clock is ahead of the real one. A request
        # whose X-Amz-Date is more than 5 minutes from the service's clock is
        # refused with InvalidSignatureException and counted in
        # `skew_refusals`; every reply's Date header shows the service's clock.
        self.clock_offset = 0
        self.skew_refusals = 0
        self.requests = []         # one dict per well-formed request
        self.violations = []
        self.lock = threading.Lock()
        self.server = Server(_Handler, self, tls=pki, port=port, namespace=namespace)
        self.hosts = set(hosts) if hosts else {f"127.0.0.1:{self.server.port}"}

    @property
    def url(self):
        return self.server.url

    def put(self, name, value):
        self.parameters.append((name, value))

    def paths_requested(self):
        return [r["Path"] for r in self.requests]

    def stop(self):
        self.server.stop()

    # -- request checks ---------------------------------------------------

    def check(self, handler, body):
        """Returns (request dict, None) or (None, problem text)."""
        h = handler.headers
        if handler.command != "POST" or handler.path != "/":
            return None, f"expected POST /, got {handler.command} {handler.path}"
        if h.get("Content-Type") != CONTENT_TYPE:
            return None, "wrong Content-Type"
        if h.get("X-Amz-Target") != TARGET:
            return None, "wrong X-Amz-Target"
        if h.get("Host") not in self.hosts:
            return None, "wrong Host"
        amz_date, when, problem = sigv4.request_time(h)
        if problem:
            return None, problem
        now = datetime.datetime.fromtimestamp(self.now(), datetime.timezone.utc)
        if abs((now - when).total_seconds()) > 300:
            if self.clock_offset:
                return {"skewed": True}, None
            return None, "X-Amz-Date too far from now"
        auth, problem = sigv4.check_authorization(h, amz_date, self.keys, "ssm", self.region,
                                                  REQUIRED_SIGNED)
        if problem:
            return None, problem
        try:
            doc = json.loads(body)
        except ValueError:
            return None, "body is not JSON"
        if not isinstance(doc, dict) or not {"Path", "WithDecryption"} <= doc.keys() \
                or not doc.keys() <= {"Path", "WithDecryption", "NextToken"}:
            return None, f"unexpected request members {sorted(doc) if isinstance(doc, dict) else doc}"
        if doc["WithDecryption"] is not True:
            return None, "WithDecryption is not true"
        if not isinstance(doc["Path"], str) or not doc["Path"].endswith("/"):
            return None, "Path does not end in /"
        if "NextToken" in doc and (not isinstance(doc["NextToken"], str) or not doc["NextToken"]):
            return None, "empty NextToken"

        if not sigv4.signature_matches(auth, h, body, amz_date, "ssm", self.region,
                                       self.server.port):
            return None, "signature does not match"
        return {"Path": doc["Path"], "NextToken": doc.get("NextToken"), "key": auth.key,
                "token": auth.token, "sig": auth.sig, "host": h.get("Host")}, None

    def now(self):
        return time.time() + self.clock_offset

    # -- replies ------------------------------------------------------------

    def answer(self, req):
        path, token = req["Path"], req.get("NextToken")
        if path in self.errors:
            return self.errors[path]
        if path in self.fail_500:
            return 500, "InternalServerError", "the fake always fails here"
        if path in self.throttle_once:
            self.throttle_once.discard(path)
            return 400, "ThrottlingException", "Rate exceeded"
        children = [(n, v) for n, v in self.parameters
                    if n.startswith(path) and n[len(path):] and "/" not in n[len(path):]]
        start = int(token[3:]) if token and token.startswith("tok") else 0
        page = children[start:start + self.page_size]
        reply = {"Parameters": [{"Name": n, "Value": v, "Type": "SecureString", "Version": 1}
                                for n, v in page]}
        if path in self.repeat_token and token:
            reply["NextToken"] = token
        elif start + self.page_size < len(children):
            reply["NextToken"] = f"tok{start + self.page_size}"
        return 200, reply


class _Handler(QuietHandler):
    def do_POST(self):
        fake = self.server.fake
        body = self.read_body()
        with fake.lock:
            req, problem = fake.check(self, body)
            if problem:
                fake.violations.append(problem)
                self._error(400, "FakeShapeError", problem)
                return
            if req.get("skewed"):
                fake.skew_refusals += 1
                self._error(400, "InvalidSignatureException",
                            "Signature expired: the request time is too far from now")
                return
            fake.requests.append(req)
            result = fake.answer(req)
        if result[0] == 200:
            self.reply(200, json.dumps(result[1]), {"Content-Type": CONTENT_TYPE})
        else:
            self._error(*result)

    def date_time_string(self, timestamp=None):
        return email.utils.formatdate(self.server.fake.now(), usegmt=True)

    def _error(self, status, code, message):
        body = json.dumps({"__type": f"com.amazonaws.ssm#{code}", "message": message})
        self.reply(status, body, {"Content-Type": CONTENT_TYPE,
                                  "x-amzn-RequestId": "fake-request-1"})

    def do_GET(self):
        self.server.fake.violations.append("GET request")
        self.reply(405)

    do_PUT = do_GET
