"""A fake container credentials endpoint (plain HTTP on 127.0.0.1): serves
one credentials document at one path, only to callers that present the
expected Authorization value.
`listen` (host, port, namespace) says where it listens, as for
fakes.server.Server."""

import json
import threading

from fakes.server import QuietHandler, Server


class FakeContainerCredentials:
    def __init__(self, access_key, secret_key, token, path="/v1/credentials",
                 authorization=None, expiration="2099-01-01T00:00:00Z", **listen):
        self.path = path
        self.authorization = authorization
        self.document = {"AccessKeyId": access_key, "SecretAccessKey": secret_key,
                         "Token": token, "Expiration": expiration,
                         "RoleArn": "arn:aws:iam::123456789012:role/du-zave"}
        self.log = []  # (path, Authorization header)
        self.lock = threading.Lock()
        self.server = Server(_Handler, self, **listen)

    @property
    def url(self):
        return self.server.url + self.path

    def stop(self):
        self.server.stop()


class _Handler(QuietHandler):
    def do_GET(self):
        fake = self.server.fake
        auth = self.headers.get("Authorization")
        with fake.lock:
            fake.log.append((self.path, auth))
        if self.path != fake.path:
            return self.reply(404)
        if fake.authorization is not None and auth != fake.authorization:
            return self.reply(403, json.dumps({"message": "bad authorization"}))
        self.reply(200, json.dumps(fake.document), {"Content-Type": "application/json"})
