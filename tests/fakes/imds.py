"""A fake instance metadata service (plain HTTP on 127.0.0.1). By default it
insists on IMDSv2: documents are served only with a session token obtained
by a PUT to /latest/api/token carrying a TTL header. `token_put` makes that
PUT answer a status instead (404, 405, 403, ...) or, with "silent", never
answer; `v1` serves documents to requests without a token as well.
`listen` (host, port, namespace) says where it listens, as for
fakes.server.Server."""

import json
import secrets
import threading
import time

from fakes.server import QuietHandler, Server

CREDS_PATH = "/latest/meta-data/iam/security-credentials/"


class FakeImds:
    def __init__(self, access_key, secret_key, token, role="du-zave-role", region=None,
                 expiration="2099-01-01T00:00:00Z", token_put=None, v1=False, **listen):
        self.role = role
        self.region = region
        self.document = {"Code": "Success", "LastUpdated": "2024-01-01T00:00:00Z",
                         "Type": "AWS-HMAC", "AccessKeyId": access_key,
                         "SecretAccessKey": secret_key, "Token": token,
                         "Expiration": expiration}
        self.token_put = token_put
        self.v1 = v1
        self.tokens = set()
        self.log = []  # (method, path, had a valid token)
        self.lock = threading.Lock()
        self.server = Server(_Handler, self, **listen)

    @property
    def url(self):
        return self.server.url

    def stop(self):
        self.server.stop()


class _Handler(QuietHandler):
    def do_PUT(self):
        fake = self.server.fake
        self.read_body()
        ttl = self.headers.get("X-aws-ec2-metadata-token-ttl-seconds")
        with fake.lock:
            fake.log.append(("PUT", self.path, False))
        if self.path != "/latest/api/token":
            return self.reply(404)
        if fake.token_put == "silent":
            time.sleep(5)  # past the client's deadline
            return
        if fake.token_put is not None:
            return self.reply(fake.token_put)
        if not ttl or not ttl.isdigit() or not 1 <= int(ttl) <= 21600:
            return self.reply(400)
        token = secrets.token_urlsafe(24)
        with fake.lock:
            fake.tokens.add(token)
        self.reply(200, token, {"X-aws-ec2-metadata-token-ttl-seconds": ttl})

    def do_GET(self):
        fake = self.server.fake
        with fake.lock:
            token = self.headers.get("X-aws-ec2-metadata-token")
            valid = token in fake.tokens
            fake.log.append(("GET", self.path, valid))
        if not valid and not (fake.v1 and token is None):
            return self.reply(401)
        if self.path == CREDS_PATH:
            return self.reply(200, fake.role) if fake.role else self.reply(404)
        if fake.role and self.path == CREDS_PATH + fake.role:
            return self.reply(200, json.dumps(fake.document))
        if self.path == "/latest/meta-data/placement/region" and fake.region:
            return self.reply(200, fake.region)
        self.reply(404)
