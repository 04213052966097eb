#!/usr/bin/env python3
"""Checks the local SNS endpoint (sns_endpoint.py) with requests signed here, independently.

Standard library only. Each request goes through the endpoint's CONNECT proxy and a TLS tunnel
verified against the CA file the endpoint wrote, exactly as libcurl does it.
"""

import base64
import datetime
import hashlib
import hmac
import http.server
import json
import os
import re
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sns_endpoint.py")
KEY = "AKIAIOSFODNN7EXAMPLE"
SECRET = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"
PHONE = b"+15555550100"


def quote(data):
    return urllib.parse.quote(data, safe="-_.~")


def signed_request(params, region="us-west-2", key=KEY, secret=SECRET, when=None,
                   scope_region=None, service="sns", url_query=None, auth=None):
    """Returns the bytes of a GET Publish request the way the plug-in sends it."""
    when = when or datetime.datetime.now(datetime.timezone.utc)
    amz_date = when.strftime("%Y%m%dT%H%M%SZ")
    date = amz_date[:8]
    host = "sns.%s.amazonaws.com" % region
    canonical_query = "&".join(sorted(quote(n) + "=" + quote(v) for n, v in params))
    canonical = "\n".join(["GET", "/", canonical_query, "host:" + host,
                           "x-amz-date:" + amz_date, "", "host;x-amz-date",
                           hashlib.sha256(b"").hexdigest()])
    scope = "/".join([date, scope_region or region, service, "aws4_request"])
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope,
                         hashlib.sha256(canonical.encode()).hexdigest()])
    signing_key = ("AWS4" + secret).encode()
    for part in (date, scope_region or region, service, "aws4_request"):
        signing_key = hmac.new(signing_key, part.encode(), hashlib.sha256).digest()
    signature = hmac.new(signing_key, to_sign.encode(), hashlib.sha256).hexdigest()
    if auth is None:
        auth = ("AWS4-HMAC-SHA256 Credential=%s/%s,SignedHeaders=host;x-amz-date,Signature=%s"
                % (key, scope, signature))
    if url_query is None:
        url_query = "&".join(quote(n) + "=" + quote(v) for n, v in params)
    lines = ["GET /?%s HTTP/1.1" % url_query, "Host: " + host, "Accept: */*",
             "Action: Publish", "Version: 2010-03-31", "x-amz-date: " + amz_date]
    if auth:
        lines.append("Authorization: " + auth)
    return host, ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def publish_params(phone=PHONE, message=b"hello", role=b""):
    # The plug-in's order: PhoneNumber before Message (the endpoint sorts them itself).
    return [(b"Action", b"Publish"), (b"DefaultSMSType", b"Transactional"),
            (b"DeliveryStatusIAMRole", role), (b"PhoneNumber", phone), (b"Message", message)]


def parse_answer(data):
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return int(lines[0].split()[1]), headers, body


class Endpoint:
    """One endpoint process, with its proxy and control ports."""

    def __init__(self, work, *extra):
        self.cacert = os.path.join(work, "cacert.pem")
        self.process = subprocess.Popen(
            [sys.executable, SCRIPT, "--state-dir", os.path.join(work, "state"),
             "--cacert-out", self.cacert, "--lifetime", "240"] + list(extra),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready = self.process.stdout.readline().split()
        assert ready and ready[0] == "READY", ready
        ports = dict(item.split("=", 1) for item in ready[1:])
        self.proxy = ports["proxy"].split(":")
        self.control_url = "http://%s" % ports["control"]

    def stop(self):
        self.process.stdin.close()
        self.process.stdout.close()
        return self.process.wait(timeout=20)

    def control(self, path, form=None):
        data = urllib.parse.urlencode(form).encode() if form is not None else None
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(self.control_url + path, data=data, timeout=10) as reply:
            return reply.read()

    def stats(self):
        text = self.control("/stats").decode()
        return {k: int(v) for k, v in (line.split("=") for line in text.split())}

    def tunnel(self, host, timeout=10, cafile=None):
        sock = socket.create_connection((self.proxy[0], int(self.proxy[1])), timeout=timeout)
        sock.sendall(b"CONNECT %s:443 HTTP/1.1\r\nHost: %s:443\r\n\r\n" % (host.encode(),
                                                                         host.encode()))
        reply = b""
        while b"\r\n\r\n" not in reply:
            chunk = sock.recv(1)
            if not chunk:
                raise ConnectionError("proxy closed during CONNECT")
            reply += chunk
        assert reply.startswith(b"HTTP/1.1 200 "), reply
        context = ssl.create_default_context(cafile=cafile or self.cacert)
        return context.wrap_socket(sock, server_hostname=host)

    def exchange(self, host, request, timeout=10):
        """Sends one request through the tunnel and returns every byte of the answer."""
        with self.tunnel(host, timeout) as tls:
            tls.sendall(request)
            data = b""
            while True:
                try:
                    chunk = tls.recv(65536)
                except ssl.SSLError:
                    break
                if not chunk:
                    break
                data += chunk
            return data


class EndpointTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        cls.endpoint = Endpoint(cls.work.name, "--credential", KEY + ":" + SECRET,
                                "--credential", "AKIDSECONDKEY:second:secret")

    @classmethod
    def tearDownClass(cls):
        cls.endpoint.stop()
        cls.work.cleanup()

    def setUp(self):
        self.endpoint.control("/reset", {})

    def send(self, **kwargs):
        params = kwargs.pop("params", None) or publish_params()
        host, request = signed_request(params, **kwargs)
        return parse_answer(self.endpoint.exchange(host, request))

    def test_accepted_publish_is_recorded_byte_for_byte(self):
        message = b"a b+c&d=e/f%g?h #i caf\xc3\xa9 \xff"
        role = b"arn:aws:iam::123456789012:role/sms feed+back"
        host, request = signed_request(publish_params(message=message, role=role),
                                       region="eu-west-1")
        status, headers, body = parse_answer(self.endpoint.exchange(host, request))
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["content-type"], "text/xml")
        found = re.fullmatch(
            rb'<PublishResponse xmlns="http://sns.amazonaws.com/doc/2010-03-31/"><PublishResult>'
            rb'<MessageId>([0-9a-f-]{36})</MessageId></PublishResult><ResponseMetadata>'
            rb'<RequestId>([0-9a-f-]{36})</RequestId></ResponseMetadata></PublishResponse>', body)
        self.assertIsNotNone(found, body)
        self.assertEqual(headers["x-amzn-requestid"], found.group(2).decode())
        message_id = found.group(1).decode()

        rows = self.endpoint.control("/messages.tsv").decode().splitlines()
        self.assertEqual(rows, ["\t".join([message_id, PHONE.hex(), message.hex(), role.hex(),
                                           "eu-west-1", b"Transactional".hex()])])
        [item] = json.loads(self.endpoint.control("/messages.json"))
        self.assertEqual(item["message"].encode("utf-8", "surrogateescape"), message)
        self.assertEqual(item["roleHex"], role.hex())
        heads = self.endpoint.control("/requests.tsv").decode().split()
        self.assertEqual(heads, [request.hex()])
        self.assertEqual(self.endpoint.stats(),
                         {"connects": 1, "handshakes": 1, "requests": 1, "accepted": 1})

    def test_accepted_variants(self):
        old = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(minutes=14)
        cases = [
            ("14 minutes of clock skew", dict(when=old)),
            ("lowercase escapes in the URL", dict(
                url_query="Action=Publish&PhoneNumber=%2b15555550100&Message=hello")),
            ("second credential, secret with a colon",
             dict(key="AKIDSECONDKEY", secret="second:secret")),
        ]
        for what, kwargs in cases:
            with self.subTest(what):
                params = [(b"Action", b"Publish"), (b"PhoneNumber", PHONE), (b"Message", b"hello")]
                status, _, body = self.send(params=params, **kwargs)
                self.assertEqual(status, 200, body)
        self.assertEqual(self.endpoint.stats()["accepted"], len(cases))

    def test_refusals_have_the_service_shape(self):
        now = datetime.datetime.now(datetime.timezone.utc)
        skew = datetime.timedelta(minutes=16)
        cases = [
            ("wrong secret", dict(secret="wrong"), 403, "SignatureDoesNotMatch"),
            ("unknown key", dict(key="AKIAUNKNOWN000000000"), 403, "InvalidClientTokenId"),
            ("16 minutes old", dict(when=now - skew), 400, "RequestExpired"),
            ("16 minutes ahead", dict(when=now + skew), 400, "RequestExpired"),
            ("no Authorization", dict(auth=""), 403, "MissingAuthenticationToken"),
            ("no Signature", dict(auth="AWS4-HMAC-SHA256 Credential=%s/20200101/us-west-2/sns/"
                                       "aws4_request,SignedHeaders=host;x-amz-date" % KEY),
             400, "IncompleteSignature"),
            ("scope for another region", dict(scope_region="us-east-1"), 403,
             "SignatureDoesNotMatch"),
            ("scope for another service", dict(service="sqs"), 403, "SignatureDoesNotMatch"),
            # The query API reads '+' as a blank: a raw '+' is not the '%2B' that was signed.
            ("raw plus in the URL", dict(url_query="Action=Publish&PhoneNumber=+15555550100"
                                                   "&Message=hello"), 403,
             "SignatureDoesNotMatch"),
            ("phone without plus", dict(params=publish_params(phone=b"15555550100")), 400,
             "InvalidParameter"),
            ("phone too long", dict(params=publish_params(phone=b"+1234567890123456")), 400,
             "InvalidParameter"),
            ("empty message", dict(params=publish_params(message=b"")), 400, "InvalidParameter"),
            ("other action", dict(params=[(b"Action", b"ListTopics")]), 400, "InvalidAction"),
        ]
        for what, kwargs, want_status, want_code in cases:
            with self.subTest(what):
                status, headers, body = self.send(**kwargs)
                self.assertEqual(status, want_status, body)
                self.assertEqual(headers["content-type"], "text/xml")
                self.assertRegex(
                    body.decode(),
                    r'^<ErrorResponse xmlns="http://sns.amazonaws.com/doc/2010-03-31/"><Error>'
                    r'<Type>Sender</Type><Code>%s</Code><Message>[^<]*</Message></Error>'
                    r'<RequestId>%s</RequestId></ErrorResponse>$'
                    % (want_code, headers["x-amzn-requestid"]))
        self.assertEqual(self.endpoint.control("/messages.tsv"), b"")

    def test_request_faults_are_served_in_order(self):
        raw = b"HTTP/1.1 299 Odd\r\nContent-Length: 5\r\n\r\nhello"
        self.endpoint.control("/faults", {"mode": "raw", "count": "2", "piece": "3",
                                          "delay_ms": "1", "data": base64.b64encode(raw)})
        self.endpoint.control("/faults", {"mode": "close"})
        self.endpoint.control("/faults", {"mode": "stall"})
        host, request = signed_request(publish_params())
        self.assertEqual(self.endpoint.exchange(host, request), raw)
        self.assertEqual(self.endpoint.exchange(host, request), raw)
        self.assertEqual(self.endpoint.exchange(host, request), b"")
        with self.assertRaises(socket.timeout):
            self.endpoint.exchange(host, request, timeout=1)
        self.assertEqual(parse_answer(self.endpoint.exchange(host, request))[0], 200)
        self.assertEqual(self.endpoint.stats(),
                         {"connects": 5, "handshakes": 5, "requests": 5, "accepted": 1})

    def test_certificate_faults_fail_verification_once(self):
        host, request = signed_request(publish_params())
        for kind in ("expired", "selfsigned", "wronghost"):
            with self.subTest(kind):
                self.endpoint.control("/faults", {"mode": "cert", "kind": kind})
                with self.assertRaises(ssl.SSLCertVerificationError):
                    self.endpoint.exchange(host, request)
                self.assertEqual(parse_answer(self.endpoint.exchange(host, request))[0], 200)
        # The default certificate names the test host too.
        self.endpoint.tunnel("tls-test.sns-sms.test").close()

    def test_bad_input_is_refused(self):
        for form in ({"mode": "bogus"}, {"mode": "raw", "data": "*"},
                     {"mode": "cert", "kind": "odd"}, {"mode": "stall", "count": "x"}):
            with self.subTest(form):
                with self.assertRaises(urllib.error.HTTPError) as caught:
                    self.endpoint.control("/faults", form)
                self.assertEqual(caught.exception.code, 400)
        with socket.create_connection((self.endpoint.proxy[0], int(self.endpoint.proxy[1])),
                                      timeout=10) as sock:
            sock.sendall(b"GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n")
            self.assertTrue(sock.recv(100).startswith(b"HTTP/1.1 400 "))

    def test_many_requests_leave_no_threads_or_descriptors(self):
        pid = self.endpoint.process.pid

        def usage():
            with open("/proc/%d/status" % pid) as f:
                threads = int(re.search(r"^Threads:\s+(\d+)", f.read(), re.M).group(1))
            return threads, len(os.listdir("/proc/%d/fd" % pid))

        before = usage()
        for _ in range(50):
            self.assertEqual(self.send()[0], 200)
        # A connection of an earlier test may still have been winding down when the baseline
        # was read, so the counts must come back to it or below, not exactly to it.
        def settled():
            now = usage()
            return now[0] <= before[0] and now[1] <= before[1]

        deadline = time.monotonic() + 10
        while not settled() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertTrue(settled(), (usage(), before))
        self.assertEqual(self.endpoint.stats()["accepted"], 50)


class UpstreamTest(unittest.TestCase):
    def test_checked_requests_are_relayed_to_the_upstream(self):
        received = []

        class Upstream(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                received.append((self.path, self.headers["Authorization"], self.headers["Host"]))
                body = (b"<PublishResponse><PublishResult><MessageId>upstream-id</MessageId>"
                        b"</PublishResult></PublishResponse>")
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        server = http.server.HTTPServer(("127.0.0.1", 0), Upstream)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        with tempfile.TemporaryDirectory() as work:
            endpoint = Endpoint(work, "--upstream", "http://127.0.0.1:%d" % server.server_port)
            try:
                host, request = signed_request(publish_params(message=b"via upstream"))
                status, _, body = parse_answer(endpoint.exchange(host, request))
                self.assertEqual(status, 200)
                self.assertIn(b"upstream-id", body)
                host, bad = signed_request(publish_params(), secret="wrong")
                self.assertEqual(parse_answer(endpoint.exchange(host, bad))[0], 403)
                rows = endpoint.control("/messages.tsv").decode().split("\t")
                self.assertEqual(rows[0], "upstream-id")
                self.assertEqual(rows[2], b"via upstream".hex())
            finally:
                endpoint.stop()
                server.shutdown()
                server.server_close()
        target = request.split(b" ")[1].decode()
        auth = re.search(rb"Authorization: ([^\r]*)", request).group(1).decode()
        self.assertEqual(received, [(target, auth, host)])


class LifecycleTest(unittest.TestCase):
    def test_exits_when_stdin_closes_and_takes_its_ca_out(self):
        with tempfile.TemporaryDirectory() as work:
            endpoint = Endpoint(work)
            self.assertTrue(os.path.exists(endpoint.cacert))
            self.assertEqual(endpoint.stop(), 0)
            self.assertFalse(os.path.exists(endpoint.cacert))


if __name__ == "__main__":
    unittest.main()
