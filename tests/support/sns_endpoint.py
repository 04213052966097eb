#!/usr/bin/env python3
"""A local stand-in for the SNS query endpoint, for tests.

Clients reach it through an HTTPS CONNECT proxy on 127.0.0.1 (libcurl's https_proxy variable),
so they use the real host name sns.REGION.amazonaws.com and verify a real certificate, issued by
a test CA that this process creates and writes out as cacert.pem. Inside the tunnel it checks
Signature Version 4 the way the service does on its side, answers Publish with the service's
XML documents, records every accepted message byte for byte, and can be told to misbehave
(stall, close, raw bytes, bad certificates) through a small control API on a second port.

Standard library only; certificates are made with the openssl command. Prints one line
"READY proxy=127.0.0.1:PORT control=127.0.0.1:PORT" when it is ready, and exits when its stdin
reaches end of file, on SIGTERM or SIGINT, or when its lifetime runs out.
"""

import argparse
import base64
import collections
import datetime
import fcntl
import hashlib
import hmac
import http.client
import http.server
import json
import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
import uuid
from xml.sax.saxutils import escape as xml_escape

DEFAULT_KEY_ID = "AKIAIOSFODNN7EXAMPLE"
DEFAULT_SECRET = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"
DEFAULT_REGIONS = ["us-east-1", "us-east-2", "us-west-1", "us-west-2", "eu-west-1",
                   "eu-central-1", "ap-southeast-2", "ap-northeast-1", "sa-east-1"]
EXTRA_HOSTS = ["tls-test.sns-sms.test", "localhost"]
WRONG_HOST = "wrong-host.sns-sms.test"
XMLNS = "http://sns.amazonaws.com/doc/2010-03-31/"
EMPTY_SHA256 = hashlib.sha256(b"").hexdigest()
UNRESERVED = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~")
E164 = re.compile(rb"^\+[1-9][0-9]{1,14}$")
SNS_HOST = re.compile(r"^sns\.([a-z0-9-]+)\.amazonaws\.com$")
MAX_SKEW = datetime.timedelta(minutes=15)
MAX_HEAD = 256 * 1024
IO_TIMEOUT = 30.0
STALL_LIMIT = 60.0
REQUEST_MODES = ("stall", "close", "raw", "bigbody", "manyheaders", "longheader", "drip")

stopping = threading.Event()


def log(text):
    sys.stderr.write("sns-endpoint: %s\n" % text)
    sys.stderr.flush()


# ---------------------------------------------------------------------------------------------
# Certificates


class Certificates:
    """A test CA and the server certificates it issues, one TLS context per (fault, host)."""

    def __init__(self, state_dir, default_hosts):
        self.dir = state_dir
        self.default_hosts = list(default_hosts)
        self.lock = threading.Lock()
        self.contexts = {}
        self.serial = 0
        self.ca_cert = os.path.join(state_dir, "ca.pem")
        self.ca_key = os.path.join(state_dir, "ca.key")
        self.leaf_key = os.path.join(state_dir, "server.key")
        self._openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                      "-nodes", "-keyout", self.ca_key, "-out", self.ca_cert, "-days", "3",
                      "-subj", "/CN=sns-sms test CA %s" % uuid.uuid4().hex[:8],
                      "-addext", "basicConstraints=critical,CA:TRUE",
                      "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        self._openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                      "-out", self.leaf_key)
        self.context(None, self.default_hosts[0])

    def _openssl(self, *args):
        result = subprocess.run(["openssl"] + list(args), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=self.dir)
        if result.returncode != 0:
            raise RuntimeError("openssl %s failed: %s" % (args[0], result.stdout.decode()))

    def _issue(self, hosts, kind):
        self.serial += 1
        name = os.path.join(self.dir, "server-%d" % self.serial)
        san = "subjectAltName=" + ",".join("DNS:" + h for h in hosts)
        common = ["-subj", "/CN=" + hosts[0], "-addext", san,
                  "-addext", "basicConstraints=critical,CA:FALSE",
                  "-addext", "extendedKeyUsage=serverAuth"]
        if kind == "selfsigned":
            self._openssl("req", "-x509", "-key", self.leaf_key, "-days", "3",
                          "-out", name + ".pem", *common)
        elif kind == "expired":
            # "openssl req -x509" cannot date a certificate in the past; "openssl ca" can.
            self._openssl("req", "-new", "-key", self.leaf_key, "-out", name + ".csr", *common)
            db = name + ".db"
            os.mkdir(db)
            open(os.path.join(db, "index.txt"), "w").close()
            with open(os.path.join(db, "serial"), "w") as f:
                f.write("%02X\n" % self.serial)
            with open(name + ".cnf", "w") as f:
                f.write("[ca]\ndefault_ca=d\n[d]\ndatabase=%s/index.txt\nnew_certs_dir=%s\n"
                        "serial=%s/serial\ndefault_md=sha256\npolicy=p\ncopy_extensions=copy\n"
                        "unique_subject=no\n[p]\ncommonName=supplied\n" % (db, db, db))
            self._openssl("ca", "-batch", "-config", name + ".cnf", "-cert", self.ca_cert,
                          "-keyfile", self.ca_key, "-in", name + ".csr", "-notext",
                          "-startdate", "20200101000000Z", "-enddate", "20200102000000Z",
                          "-out", name + ".pem")
        else:
            self._openssl("req", "-x509", "-CA", self.ca_cert, "-CAkey", self.ca_key,
                          "-key", self.leaf_key, "-days", "3", "-out", name + ".pem", *common)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(name + ".pem", self.leaf_key)
        return context

    def context(self, kind, host):
        """Returns the server context for a CONNECT to host, under certificate fault kind."""
        if kind == "wronghost":
            key, hosts = ("wronghost", ""), [WRONG_HOST]
        elif kind is None and host in self.default_hosts:
            key, hosts = (None, ""), self.default_hosts
        else:
            key, hosts = (kind, host), [host]
        with self.lock:
            if key not in self.contexts:
                self.contexts[key] = self._issue(hosts, kind)
            return self.contexts[key]


# ---------------------------------------------------------------------------------------------
# Shared state: recorded traffic, counters and queued faults


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        with self.lock:
            self.messages = []
            self.heads = []
            self.faults = collections.deque()
            self.cert_faults = collections.deque()
            self.counts = collections.Counter()

    def count(self, name):
        with self.lock:
            self.counts[name] += 1

    @staticmethod
    def _take(queue):
        if not queue:
            return None
        fault = queue[0]
        fault["remaining"] -= 1
        if fault["remaining"] <= 0:
            queue.popleft()
        return fault

    def take_fault(self):
        with self.lock:
            return self._take(self.faults)

    def take_cert_fault(self):
        with self.lock:
            fault = self._take(self.cert_faults)
            return fault["kind"] if fault else None


class ServiceError(Exception):
    def __init__(self, status, code, message):
        super().__init__(message)
        self.status, self.code, self.message = status, code, message


# ---------------------------------------------------------------------------------------------
# Signature Version 4, checked from the request as received


def form_decode(raw):
    """Decodes one query name or value as the query API does: '+' is a blank, %XY a byte."""
    return urllib.parse.unquote_to_bytes(raw.replace(b"+", b" "))


def rfc3986(data):
    return "".join(chr(c) if c in UNRESERVED else "%%%02X" % c for c in data)


def parse_query(raw):
    pairs = []
    for part in raw.split(b"&"):
        if part:
            name, _, value = part.partition(b"=")
            pairs.append((form_decode(name), form_decode(value)))
    return pairs


def canonical_query(pairs):
    encoded = sorted((rfc3986(n), rfc3986(v)) for n, v in pairs)
    return "&".join(n + "=" + v for n, v in encoded)


def hmac256(key, text):
    return hmac.new(key, text.encode("utf-8") if isinstance(text, str) else text,
                    hashlib.sha256).digest()


def signing_key(secret, date, region, service):
    key = hmac256(("AWS4" + secret).encode("utf-8"), date)
    for part in (region, service, "aws4_request"):
        key = hmac256(key, part)
    return key


def parse_authorization(value):
    if not value.startswith("AWS4-HMAC-SHA256 "):
        raise ServiceError(400, "IncompleteSignature",
                           "Unsupported AWS 'algorithm': '%s'." % value.split(" ")[0])
    fields = {}
    for item in value[len("AWS4-HMAC-SHA256 "):].split(","):
        name, sep, val = item.strip().partition("=")
        if sep:
            fields[name] = val
    missing = [n for n in ("Credential", "SignedHeaders", "Signature") if not fields.get(n)]
    if missing:
        raise ServiceError(400, "IncompleteSignature", " ".join(
            "Authorization header requires '%s' parameter." % n for n in missing) +
            " Authorization=%s" % value)
    scope = fields["Credential"].split("/")
    if len(scope) != 5:
        raise ServiceError(400, "IncompleteSignature",
                           "Credential must have exactly 5 slash-delimited elements, e.g. "
                           "keyid/date/region/service/term, got '%s'" % fields["Credential"])
    return scope, fields["SignedHeaders"], fields["Signature"]


def verify_signature(request, credentials, now):
    """Checks the request's SigV4 signature; returns the region of its scope."""
    auth = request.header("authorization")
    if auth is None:
        if any(n == b"X-Amz-Algorithm" for n, _ in request.query):
            raise ServiceError(400, "IncompleteSignature",
                               "Query-string authentication is not supported here.")
        raise ServiceError(403, "MissingAuthenticationToken",
                           "Request is missing Authentication Token")
    (key_id, date, region, service, term), signed_headers, signature = parse_authorization(auth)
    amz_date = request.header("x-amz-date")
    if amz_date is None:
        raise ServiceError(400, "IncompleteSignature",
                           "Authorization header requires existence of either a 'X-Amz-Date' "
                           "or a 'Date' header. Authorization=%s" % auth)
    try:
        when = datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ").replace(
            tzinfo=datetime.timezone.utc)
    except ValueError:
        raise ServiceError(400, "IncompleteSignature",
                           "Date must be in ISO-8601 'basic format'. Got '%s'." % amz_date)
    secret = credentials.get(key_id)
    if secret is None:
        raise ServiceError(403, "InvalidClientTokenId",
                           "The security token included in the request is invalid.")
    host = (request.header("host") or "").lower()
    if host.endswith(":443"):
        host = host[:-4]
    match = SNS_HOST.match(host)
    if date != amz_date[:8]:
        raise ServiceError(403, "SignatureDoesNotMatch",
                           "Date in Credential scope does not match YYYYMMDD from ISO-8601 "
                           "version of date from HTTP: '%s' != '%s', from '%s'."
                           % (date, amz_date[:8], amz_date))
    if match is None or region != match.group(1):
        raise ServiceError(403, "SignatureDoesNotMatch",
                           "Credential should be scoped to a valid region. ")
    if service != "sns":
        raise ServiceError(403, "SignatureDoesNotMatch",
                           "Credential should be scoped to correct service: 'sns'. ")
    if term != "aws4_request":
        raise ServiceError(403, "SignatureDoesNotMatch",
                           "Credential should be scoped with a valid terminator: "
                           "'aws4_request', not '%s'. " % term)
    names = signed_headers.split(";")
    if "host" not in names:
        raise ServiceError(403, "SignatureDoesNotMatch",
                           "'Host' or ':authority' must be a 'SignedHeader' in the AWS "
                           "Authorization.")
    lines = []
    for name in names:
        values = [re.sub(" +", " ", v.strip(" \t")) for n, v in request.headers
                  if n.lower() == name]
        lines.append("%s:%s\n" % (name, ",".join(values)))
    canonical = "\n".join([request.method, request.path or "/", canonical_query(request.query),
                           "".join(lines), signed_headers,
                           hashlib.sha256(request.body).hexdigest()])
    scope = "/".join([date, region, service, term])
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope,
                         hashlib.sha256(canonical.encode("latin-1")).hexdigest()])
    expected = hmac.new(signing_key(secret, date, region, service), to_sign.encode("latin-1"),
                        hashlib.sha256).hexdigest()
    if not hmac.compare_digest(expected, signature):
        raise ServiceError(403, "SignatureDoesNotMatch",
                           "The request signature we calculated does not match the signature "
                           "you provided. Check your AWS Secret Access Key and signing method. "
                           "Consult the service documentation for details.\n\n"
                           "The Canonical String for this request should have been\n'%s'\n\n"
                           "The String-to-Sign should have been\n'%s'\n" % (canonical, to_sign))
    if abs(now - when) > MAX_SKEW:
        raise ServiceError(400, "RequestExpired",
                           "Request has expired. Timestamp date is %s" % amz_date)
    return region


# ---------------------------------------------------------------------------------------------
# HTTP inside the tunnel


class Request:
    def __init__(self, head, body):
        self.head = head
        lines = head.split(b"\r\n")
        parts = lines[0].split(b" ")
        if len(parts) != 3:
            raise ValueError("bad request line")
        self.method = parts[0].decode("latin-1")
        target = parts[1]
        path, _, query = target.partition(b"?")
        self.path = path.decode("latin-1")
        self.headers = []
        for line in lines[1:]:
            if line:
                name, sep, value = line.partition(b":")
                if not sep:
                    raise ValueError("bad header line")
                self.headers.append((name.decode("latin-1"), value.decode("latin-1").strip()))
        self.body = body
        # Only the query string is signed as such; a form body is covered by the payload hash.
        self.query = parse_query(query)
        self.params = list(self.query)
        content_type = (self.header("content-type") or "").lower()
        if self.method == "POST" and content_type.startswith("application/x-www-form-urlencoded"):
            self.params += parse_query(body)

    def header(self, name):
        for n, v in self.headers:
            if n.lower() == name:
                return v
        return None

    def param(self, name):
        for n, v in self.params:
            if n == name:
                return v
        return None


def read_head(sock, limit=MAX_HEAD):
    """Reads up to the blank line ending a head; returns (head without it, the bytes after)."""
    data = b""
    while b"\r\n\r\n" not in data:
        if len(data) > limit:
            raise ValueError("head too long")
        chunk = sock.recv(65536)
        if not chunk:
            return None, data
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    return head, rest


def http_date():
    return time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime())


def answer(status, body, extra_headers=(), request_id=None):
    reason = http.client.responses.get(status, "Unknown")
    head = ["HTTP/1.1 %d %s" % (status, reason),
            "x-amzn-RequestId: %s" % (request_id or uuid.uuid4()),
            "Content-Type: text/xml", "Content-Length: %d" % len(body), "Date: " + http_date()]
    head += list(extra_headers)
    head.append("Connection: close")
    return ("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + body


def error_answer(error):
    request_id = str(uuid.uuid4())
    body = ('<ErrorResponse xmlns="%s"><Error><Type>Sender</Type><Code>%s</Code>'
            '<Message>%s</Message></Error><RequestId>%s</RequestId></ErrorResponse>'
            % (XMLNS, error.code, xml_escape(error.message), request_id))
    return answer(error.status, body.encode("utf-8"), request_id=request_id)


def publish_answer(message_id):
    request_id = str(uuid.uuid4())
    body = ('<PublishResponse xmlns="%s"><PublishResult><MessageId>%s</MessageId>'
            '</PublishResult><ResponseMetadata><RequestId>%s</RequestId></ResponseMetadata>'
            '</PublishResponse>' % (XMLNS, message_id, request_id))
    return answer(200, body.encode("utf-8"), request_id=request_id)


class Endpoint:
    def __init__(self, args, certificates, state):
        self.args = args
        self.certs = certificates
        self.state = state
        self.credentials = dict(c.split(":", 1) for c in args.credential or []) or {
            DEFAULT_KEY_ID: DEFAULT_SECRET}

    # -- the proxy side --

    def handle_connection(self, conn):
        self.state.count("connects")
        conn.settimeout(IO_TIMEOUT)
        # Sends every write at once: otherwise the answer waits behind the TLS 1.3 session
        # tickets for the client's delayed acknowledgement, some 40 ms on every connection.
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        tls = None
        try:
            head, _ = read_head(conn, 16384)
            if head is None:
                return
            parts = head.split(b"\r\n")[0].split(b" ")
            if len(parts) != 3 or parts[0] != b"CONNECT":
                conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n"
                             b"Connection: close\r\n\r\n")
                return
            host = parts[1].decode("latin-1").rsplit(":", 1)[0].strip("[]").lower()
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n"
                         b"Proxy-Agent: sns-endpoint\r\n\r\n")
            context = self.certs.context(self.state.take_cert_fault(), host)
            tls = context.wrap_socket(conn, server_side=True)
            self.state.count("handshakes")
            while self.handle_request(tls):
                pass
        except (OSError, ValueError) as err:
            log("connection ended: %s" % err)
        finally:
            close_quietly(tls or conn)

    # -- inside the tunnel --

    def handle_request(self, tls):
        """Serves one request; returns whether the connection stays open for another."""
        head, rest = read_head(tls)
        if head is None:
            return
        with self.state.lock:
            self.state.heads.append(head + b"\r\n\r\n")
            self.state.counts["requests"] += 1
        request = Request(head, self.read_body(tls, head, rest))
        fault = self.state.take_fault()
        mode = fault["mode"] if fault else None
        log("%s %s fault=%s" % (request.method, request.path, mode))
        if mode == "stall":
            stall(tls)
            return
        if mode == "close":
            return
        if mode == "raw":
            send_pieces(tls, fault["data"], fault["piece"], fault["delay_ms"])
            return
        if mode == "bigbody":
            send_big_body(tls, fault["size"])
            return
        reply = self.respond(request)
        if mode == "manyheaders":
            extra = b"".join(b"X-Extra-%d: value-%d\r\n" % (i, i) for i in range(fault["n"]))
            reply = reply.replace(b"\r\n", b"\r\n" + extra, 1)
        elif mode == "longheader":
            line = b"X-Long: " + b"a" * max(0, fault["size"] - 8)
            reply = reply.replace(b"\r\n", b"\r\n" + line + b"\r\n", 1)
        keep = (self.args.keep_alive and mode is None
                and (request.header("connection") or "").lower() != "close")
        if keep:
            reply = reply.replace(b"\r\nConnection: close\r\n",
                                  b"\r\nConnection: keep-alive\r\n", 1)
        if mode == "drip":
            send_pieces(tls, reply, 1, fault["delay_ms"])
        else:
            tls.sendall(reply)
        return keep

    @staticmethod
    def read_body(tls, head, rest):
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        while len(rest) < length:
            chunk = tls.recv(65536)
            if not chunk:
                break
            rest += chunk
        return rest[:length]

    def respond(self, request):
        try:
            region = verify_signature(request, self.credentials,
                                      datetime.datetime.now(datetime.timezone.utc))
            if self.args.upstream:
                return self.forward(request, region)
            action = request.param(b"Action")
            if action is None:
                raise ServiceError(400, "MissingAction", "Missing Action")
            if action != b"Publish":
                raise ServiceError(400, "InvalidAction", "Could not find operation %s for "
                                   "version 2010-03-31" % action.decode("latin-1"))
            phone = request.param(b"PhoneNumber") or b""
            message = request.param(b"Message") or b""
            if not E164.match(phone):
                raise ServiceError(400, "InvalidParameter", "Invalid parameter: PhoneNumber "
                                   "Reason: %s is not valid to publish to"
                                   % phone.decode("latin-1"))
            if not message:
                raise ServiceError(400, "InvalidParameter", "Invalid parameter: Empty message")
            message_id = str(uuid.uuid4())
            self.record(request, region, message_id)
            return publish_answer(message_id)
        except ServiceError as err:
            log("refused: %s %s" % (err.code, err.message.split("\n")[0]))
            return error_answer(err)

    def record(self, request, region, message_id):
        entry = {"id": message_id, "region": region}
        for key, name in (("phone", b"PhoneNumber"), ("message", b"Message"),
                          ("role", b"DeliveryStatusIAMRole"), ("smsType", b"DefaultSMSType")):
            entry[key] = request.param(name) or b""
        with self.state.lock:
            self.state.messages.append(entry)
            self.state.counts["accepted"] += 1

    def forward(self, request, region):
        """Sends the checked request to the upstream emulator and returns its answer."""
        url = urllib.parse.urlsplit(self.args.upstream)
        upstream = http.client.HTTPConnection(url.hostname, url.port or 80, timeout=IO_TIMEOUT)
        try:
            target = request.head.split(b"\r\n")[0].split(b" ")[1].decode("latin-1")
            upstream.putrequest(request.method, target, skip_host=True,
                                skip_accept_encoding=True)
            for name, value in request.headers:
                if name.lower() not in ("connection", "proxy-connection", "keep-alive"):
                    upstream.putheader(name, value)
            upstream.endheaders(request.body or None)
            reply = upstream.getresponse()
            body = reply.read()
        except OSError as err:
            log("upstream %s: %s" % (self.args.upstream, err))
            text = ("upstream %s: %s\n" % (self.args.upstream, err)).encode()
            return (b"HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\n"
                    b"Content-Length: %d\r\nConnection: close\r\n\r\n%s" % (len(text), text))
        finally:
            upstream.close()
        head = ["HTTP/1.1 %d %s" % (reply.status, reply.reason)]
        head += ["%s: %s" % (n, v) for n, v in reply.getheaders()
                 if n.lower() not in ("connection", "content-length", "transfer-encoding",
                                      "keep-alive")]
        head += ["Content-Length: %d" % len(body), "Connection: close"]
        found = re.search(rb"<MessageId>([^<]+)</MessageId>", body)
        if reply.status == 200 and request.param(b"Action") == b"Publish" and found:
            self.record(request, region, found.group(1).decode("latin-1"))
        return ("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + body


def close_quietly(sock):
    try:
        if isinstance(sock, ssl.SSLSocket):
            sock.settimeout(2.0)
            sock.unwrap().close()
    except (OSError, ValueError):
        pass
    try:
        sock.close()
    except OSError:
        pass


def stall(tls):
    """Answers nothing: waits until the client gives up or the stall limit passes."""
    tls.settimeout(0.5)
    deadline = time.monotonic() + STALL_LIMIT
    while time.monotonic() < deadline and not stopping.is_set():
        try:
            if not tls.recv(4096):
                return
        except socket.timeout:
            continue
        except (OSError, ValueError):
            return


def send_pieces(tls, data, piece, delay_ms):
    piece = piece or len(data) or 1
    for start in range(0, len(data), piece):
        tls.sendall(data[start:start + piece])
        if delay_ms and start + piece < len(data):
            time.sleep(delay_ms / 1000.0)


def send_big_body(tls, size):
    tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n"
                b"Connection: close\r\n\r\n" % size)
    block = b"0123456789abcdefghijklmnopqrstuvwxyz\n" * 1772  # 65564 bytes
    while size > 0:
        tls.sendall(block[:size])
        size -= min(size, len(block))


# ---------------------------------------------------------------------------------------------
# Control API


def parse_fault(form):
    def number(name, default):
        value = form.get(name, [str(default)])[0]
        if not value.isdigit():
            raise ValueError("%s must be a non-negative integer" % name)
        return int(value)

    mode = form.get("mode", [""])[0]
    fault = {"mode": mode, "remaining": number("count", 1)}
    if mode == "cert":
        fault["kind"] = form.get("kind", [""])[0]
        if fault["kind"] not in ("expired", "selfsigned", "wronghost"):
            raise ValueError("kind must be expired, selfsigned or wronghost")
    elif mode not in REQUEST_MODES:
        raise ValueError("unknown mode %r" % mode)
    if mode == "raw":
        # Base64 text may arrive unescaped in the form, its '+' then read as a blank.
        data = form.get("data", [""])[0].replace(" ", "+")
        try:
            fault["data"] = base64.b64decode(data, validate=True)
        except ValueError as err:
            raise ValueError("data is not base64: %s" % err)
    fault["piece"] = number("piece", 0)
    fault["delay_ms"] = number("delay_ms", 5 if mode == "drip" else 0)
    fault["size"] = number("size", 1024 * 1024 if mode == "bigbody" else 16 * 1024)
    fault["n"] = number("n", 100)
    return fault


def make_control_handler(state):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def reply(self, status, body, content_type="text/plain; charset=utf-8"):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True

        def do_GET(self):
            with state.lock:
                messages = list(state.messages)
                heads = list(state.heads)
                counts = dict(state.counts)
            if self.path == "/messages.tsv":
                rows = ["\t".join([m["id"], m["phone"].hex(), m["message"].hex(), m["role"].hex(),
                                   m["region"], m["smsType"].hex()]) + "\n" for m in messages]
                self.reply(200, "".join(rows).encode())
            elif self.path == "/messages.json":
                items = []
                for m in messages:
                    item = {"id": m["id"], "region": m["region"]}
                    for key in ("phone", "message", "role", "smsType"):
                        item[key] = m[key].decode("utf-8", "surrogateescape")
                        item[key + "Hex"] = m[key].hex()
                    items.append(item)
                self.reply(200, json.dumps(items).encode(), "application/json")
            elif self.path == "/stats":
                names = ("connects", "handshakes", "requests", "accepted")
                self.reply(200, "".join("%s=%d\n" % (n, counts.get(n, 0)) for n in names).encode())
            elif self.path == "/requests.tsv":
                self.reply(200, "".join(h.hex() + "\n" for h in heads).encode())
            else:
                self.reply(404, b"not found\n")

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length).decode("latin-1")
            if self.path == "/reset":
                state.reset()
                self.reply(200, b"ok\n")
            elif self.path == "/faults":
                try:
                    fault = parse_fault(urllib.parse.parse_qs(body, keep_blank_values=True))
                except ValueError as err:
                    self.reply(400, ("%s\n" % err).encode())
                    return
                with state.lock:
                    queue = state.cert_faults if fault["mode"] == "cert" else state.faults
                    if fault["remaining"] > 0:
                        queue.append(fault)
                self.reply(200, b"ok\n")
            else:
                self.reply(404, b"not found\n")

    return Handler


class ControlServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def verify_request(self, request, client_address):
        return client_address[0] == "127.0.0.1"


# ---------------------------------------------------------------------------------------------
# Process lifecycle

PEM_BLOCK = re.compile(r"-----BEGIN CERTIFICATE-----\n.*?-----END CERTIFICATE-----\n", re.S)


def update_bundle(path, pem, add):
    """Adds this endpoint's CA to the bundle at path, or takes it out again.

    Test cases that run in parallel in one working directory share its cacert.pem, so each
    endpoint keeps the other endpoints' CAs in it. The directory's lock orders the updates.
    """
    directory = os.open(os.path.dirname(os.path.abspath(path)), os.O_RDONLY)
    try:
        fcntl.flock(directory, fcntl.LOCK_EX)
        try:
            with open(path) as f:
                blocks = PEM_BLOCK.findall(f.read())
        except (FileNotFoundError, UnicodeDecodeError):
            blocks = []
        blocks = [b for b in blocks if b != pem] + ([pem] if add else [])
        if blocks:
            temporary = "%s.%d.tmp" % (path, os.getpid())
            with open(temporary, "w") as f:
                f.write("".join(blocks))
            os.replace(temporary, path)
        elif os.path.exists(path):
            os.remove(path)
    finally:
        os.close(directory)


def accept_loop(listener, endpoint):
    listener.settimeout(0.5)
    while not stopping.is_set():
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            continue
        except OSError:
            return
        threading.Thread(target=endpoint.handle_connection, args=(conn,), daemon=True).start()


def watch_stdin():
    try:
        while os.read(0, 4096):
            pass
    except OSError:
        pass
    stopping.set()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--state-dir", required=True)
    parser.add_argument("--cacert-out")
    parser.add_argument("--credential", action="append", metavar="KEYID:SECRET")
    parser.add_argument("--lifetime", type=float, default=900.0)
    parser.add_argument("--upstream", metavar="http://127.0.0.1:PORT")
    parser.add_argument("--regions", default="")
    parser.add_argument("--keep-alive", action="store_true",
                        help="serve further requests on a connection unless the client asks to "
                        "close (by default every answer closes its connection)")
    parser.add_argument("--ignore-stdin", action="store_true",
                        help="do not exit when stdin reaches end of file")
    args = parser.parse_args()
    for item in args.credential or []:
        if ":" not in item:
            parser.error("--credential takes KEYID:SECRET")

    regions = DEFAULT_REGIONS + [r for r in args.regions.split(",") if r and r not in DEFAULT_REGIONS]
    hosts = ["sns.%s.amazonaws.com" % r for r in regions] + EXTRA_HOSTS
    state_dir = os.path.abspath(args.state_dir)
    os.makedirs(state_dir, exist_ok=True)
    certificates = Certificates(state_dir, hosts)
    cacert = args.cacert_out or os.path.join(state_dir, "cacert.pem")
    with open(certificates.ca_cert) as f:
        ca_pem = PEM_BLOCK.findall(f.read())[0]
    update_bundle(cacert, ca_pem, add=True)

    state = State()
    endpoint = Endpoint(args, certificates, state)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    control = ControlServer(("127.0.0.1", 0), make_control_handler(state))

    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stopping.set())
    threading.Thread(target=accept_loop, args=(listener, endpoint), daemon=True).start()
    threading.Thread(target=control.serve_forever, args=(0.5,), daemon=True).start()
    if not args.ignore_stdin:
        threading.Thread(target=watch_stdin, daemon=True).start()

    sys.stdout.write("READY proxy=127.0.0.1:%d control=127.0.0.1:%d\n"
                     % (listener.getsockname()[1], control.server_address[1]))
    sys.stdout.flush()
    stopping.wait(args.lifetime)
    stopping.set()
    listener.close()
    control.server_close()
    update_bundle(cacert, ca_pem, add=False)
    sys.stderr.flush()
    # Connection threads are daemons; leave without waiting for any of them.
    os._exit(0)


if __name__ == "__main__":
    main()
