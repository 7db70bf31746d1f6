"""Loopback fakes of the parameter store service, the instance metadata
service and the container credentials endpoint, for the end-to-end tests.
Every server listens on 127.0.0.1 only and stops with its test."""
