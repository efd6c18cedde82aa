"""The answer record shared by the REST and storage halves of the backend stand-in."""

import datetime
import json

JSON_TYPE = "application/json; charset=utf-8"


class Reply:
    """One HTTP answer: status, extra headers (ordered pairs) and the body bytes."""

    __slots__ = ("status", "headers", "body")

    def __init__(self, status, body=b"", headers=None):
        self.status = status
        self.body = body
        self.headers = list(headers or [])


def json_bytes(value):
    # Compact, like both real services; non-ASCII text stays readable UTF-8.
    return json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


def json_reply(status, value, headers=None):
    return Reply(status, json_bytes(value), [("Content-Type", JSON_TYPE)] + list(headers or []))


def iso_millis(ms):
    """Milliseconds since the epoch as ISO 8601 UTC with milliseconds and Z."""
    moment = datetime.datetime.fromtimestamp(ms / 1000, datetime.timezone.utc)
    return moment.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (ms % 1000)
