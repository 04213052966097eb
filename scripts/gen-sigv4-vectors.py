#!/usr/bin/env python3
"""Records SigV4 vectors for the SNS signer from botocore, an independent implementation.

For each fixed input (canonical request, time, region, secret) botocore's SigV4Auth, with the
service name "sns", computes the string to sign and the signature; the signing key is the key
botocore uses for its final HMAC, observed by recording the keys passed to its HMAC step.
Some inputs give the canonical request verbatim; for others botocore builds it from an SNS
Publish GET request, so the vectors also pin what an independent signer considers canonical.

Run with a Python that has botocore (for example `python3 -m pip install botocore`, or
Debian's python3-botocore):

    python3 scripts/gen-sigv4-vectors.py > tests/data/sigv4/botocore-sns.txt

The output is committed; the C++ tests read it without Python.
"""

import calendar
import sys
import time
from urllib.parse import quote

import botocore
from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"


def publish_canonical_request(host, amz_date, phone, message, role):
    """A Publish canonical request written out by hand, names in byte order."""
    query = "&".join(
        f"{name}={quote(value, safe='-_.~')}"
        for name, value in [
            ("Action", "Publish"),
            ("DefaultSMSType", "Transactional"),
            ("DeliveryStatusIAMRole", role),
            ("Message", message),
            ("PhoneNumber", phone),
        ]
    )
    return "\n".join(
        ["GET", "/", query, f"host:{host}", f"x-amz-date:{amz_date}", "",
         "host;x-amz-date", EMPTY_SHA256]
    )


# name, seconds since the epoch, region, secret, and either a canonical request ("cr") or the
# parts of a Publish request for botocore to canonicalise ("publish").
INPUTS = [
    dict(name="publish-us-west-2-built-by-botocore", seconds=1709622489, region="us-west-2",
         secret="wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
         publish=dict(phone="+15555550100", message="Hello World!",
                      role="arn:aws:iam::123456789012:role/SNSSuccessFeedback")),
    dict(name="publish-utf8-message-built-by-botocore", seconds=1709683199, region="eu-west-1",
         secret="je7MtGbClwBF/2Zp9Utk/h3yCo8nvbEXAMPLEKEY",
         publish=dict(phone="+447700900123", message="Caf\u00e9 a+b=c&d/e 100% *",
                      role="arn:aws:iam::123456789012:role/SNS Delivery")),
    dict(name="publish-handwritten-ap-southeast-2", seconds=1709208000,
         region="ap-southeast-2", secret="AKIAIOSFODNN7EXAMPLE+/=secret",
         cr=lambda d: publish_canonical_request("sns.ap-southeast-2.amazonaws.com", d,
                                                "+61491570156", "Code 1234", "")),
    dict(name="far-future-cn-north-1", seconds=2240611200, region="cn-north-1",
         secret="2038isnotaproblem/KEY",
         cr=lambda d: publish_canonical_request("sns.cn-north-1.amazonaws.com.cn", d,
                                                "+8613800138000", "ok", "arn:aws-cn:iam::1:role/r")),
    dict(name="empty-secret", seconds=1440938160, region="us-east-1", secret="",
         cr=lambda d: publish_canonical_request("sns.us-east-1.amazonaws.com", d,
                                                "+15555550100", "x", "r")),
    dict(name="utf8-secret-and-minimal-request", seconds=0, region="us-west-2",
         secret="s\u00e9cret", cr=lambda d: "GET\n/\n\nhost:h\nx-amz-date:" + d +
         "\n\nhost;x-amz-date\n" + EMPTY_SHA256),
]


class RecordingSigV4Auth(SigV4Auth):
    """botocore's signer, recording the key of every HMAC it computes."""

    def __init__(self, *args):
        super().__init__(*args)
        self.keys = []

    def _sign(self, key, msg, hex=False):
        self.keys.append(key)
        return super()._sign(key, msg, hex)


def escape(text):
    """Backslash escapes for the vector file: \\\\, \\n and \\xHH for other non-printables."""
    out = []
    for byte in text.encode("utf-8"):
        if byte == 0x5C:
            out.append("\\\\")
        elif byte == 0x0A:
            out.append("\\n")
        elif 0x20 <= byte <= 0x7E:
            out.append(chr(byte))
        else:
            out.append(f"\\x{byte:02x}")
    return "".join(out)


def main():
    out = sys.stdout
    out.write("# SigV4 vectors for the service name sns, recorded from botocore "
              f"{botocore.__version__} by scripts/gen-sigv4-vectors.py. Do not edit.\n")
    out.write("# Records are separated by blank lines; values use \\\\, \\n and \\xHH escapes.\n")
    for case in INPUTS:
        amz_date = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime(case["seconds"]))
        assert calendar.timegm(time.strptime(amz_date, "%Y%m%dT%H%M%SZ")) == case["seconds"]
        signer = RecordingSigV4Auth(Credentials("AKIDEXAMPLE", case["secret"]), "sns",
                                    case["region"])
        if "publish" in case:
            p = case["publish"]
            # Given as params, botocore percent-encodes names and values itself (RFC 3986,
            # blanks as %20) and sorts them.
            params = {"Action": "Publish", "DefaultSMSType": "Transactional",
                      "DeliveryStatusIAMRole": p["role"],
                      "PhoneNumber": p["phone"], "Message": p["message"]}
            host = f"sns.{case['region']}.amazonaws.com"
            request = AWSRequest(method="GET", url=f"http://{host}/", params=params)
            request.context["timestamp"] = amz_date
            request.headers["X-Amz-Date"] = amz_date
            canonical_request = signer.canonical_request(request)
        else:
            request = AWSRequest(method="GET", url="http://unused/")
            request.context["timestamp"] = amz_date
            canonical_request = case["cr"](amz_date)
        string_to_sign = signer.string_to_sign(request, canonical_request)
        signature = signer.signature(string_to_sign, request)
        # The last HMAC is the signature itself; its key is the signing key.
        signing_key = signer.keys[-1]
        out.write("\n")
        for key, value in [
            ("name", case["name"]),
            ("seconds", str(case["seconds"])),
            ("region", case["region"]),
            ("secret", case["secret"]),
            ("canonical_request", canonical_request),
            ("amz_date", amz_date),
            ("string_to_sign", string_to_sign),
            ("signing_key", signing_key.hex()),
            ("signature", signature),
        ]:
            out.write(f"{key} = {escape(value)}\n")


if __name__ == "__main__":
    main()
