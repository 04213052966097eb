#!/usr/bin/env python3
"""End-to-end tests of the sns-sms command-line tool.

Every send goes through the real tool, the real plug-in, libcurl and TLS to the local SNS
endpoint (tests/support/sns_endpoint.py), which this script starts and stops itself.

Environment (set by CTest): SNS_SMS_TOOL (the executable), SNSSMS_ENDPOINT_SCRIPT and
SNSSMS_PROJECT_VERSION.
"""

import base64
import json
import os
import pty
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

TOOL = os.environ.get("SNS_SMS_TOOL", "")
ENDPOINT_SCRIPT = os.environ.get("SNSSMS_ENDPOINT_SCRIPT", "")
VERSION = os.environ.get("SNSSMS_PROJECT_VERSION", "")

KEY_ID = "AKIAIOSFODNN7EXAMPLE"
SECRET = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"
# A second key pair the endpoint also accepts, so tests can tell which pair a send used.
PROFILE_KEY_ID = "AKIDPROFILEEXAMPLE01"
PROFILE_SECRET = "profileSecretExampleKeyForTheLocalEndpoint"
SEND_TIMEOUT = 150  # a send blocks for at most four 20 s attempts and three 2 s pauses
MESSAGE_ID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
NO_PROXY = urllib.request.build_opener(urllib.request.ProxyHandler({}))


class Endpoint:
    """The local SNS endpoint as a child process; it ends when its stdin closes."""

    def __init__(self, directory):
        self.cacert = os.path.join(directory, "cacert.pem")
        self.log = open(os.path.join(directory, "endpoint.log"), "wb")
        self.process = subprocess.Popen(
            [sys.executable, ENDPOINT_SCRIPT, "--state-dir", os.path.join(directory, "state"),
             "--cacert-out", self.cacert, "--lifetime", "600",
             "--credential", "%s:%s" % (KEY_ID, SECRET),
             "--credential", "%s:%s" % (PROFILE_KEY_ID, PROFILE_SECRET)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log)
        line = b""
        deadline = time.monotonic() + 60
        while not line.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([self.process.stdout], [], [], 1.0)
            if ready:
                piece = os.read(self.process.stdout.fileno(), 256)
                if not piece:
                    break
                line += piece
        found = re.match(rb"READY proxy=(\S+) control=(\S+)", line)
        if not found:
            self.stop()
            raise RuntimeError("the endpoint did not start: %r" % line)
        self.proxy = "http://" + found.group(1).decode()
        self.control = "http://" + found.group(2).decode()

    def get(self, path):
        with NO_PROXY.open(self.control + path, timeout=30) as reply:
            return reply.read().decode()

    def post(self, path, form=None):
        data = urllib.parse.urlencode(form or {}).encode()
        with NO_PROXY.open(self.control + path, data=data, timeout=30) as reply:
            return reply.read().decode()

    def messages(self):
        return json.loads(self.get("/messages.json"))

    def connects(self):
        stats = dict(line.split("=", 1) for line in self.get("/stats").split())
        return int(stats["connects"])

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=30)
        self.process.stdout.close()
        self.log.close()


class SnsSmsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="sns-sms-test-", dir=os.getcwd())
        cls.endpoint = Endpoint(cls.work)

    @classmethod
    def tearDownClass(cls):
        cls.endpoint.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.endpoint.post("/reset")
        self.home = tempfile.mkdtemp(prefix="home-", dir=self.work)

    def environment(self, credentials=True, **extra):
        """A clean environment: an empty HOME, the endpoint's proxy, the test key pair."""
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home,
               "LANG": "C.UTF-8", "https_proxy": self.endpoint.proxy}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        if credentials:
            env.update(AWS_ACCESS_KEY_ID=KEY_ID, AWS_SECRET_ACCESS_KEY=SECRET)
        env.update(extra)
        return env

    def run_tool(self, *args, env=None, stdin=None, cwd=None):
        return subprocess.run([TOOL] + list(args), env=env or self.environment(),
                              input=stdin if stdin is not None else b"",
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              cwd=cwd or self.work, timeout=SEND_TIMEOUT)

    def write(self, relative, text):
        path = os.path.join(self.home, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        return path

    def assertNoDiagnostics(self, result):
        both = result.stdout + result.stderr
        self.assertNotIn(b"response----->", both)
        self.assertNotIn(b"> GET /", both)
        self.assertNotIn(b"< HTTP/", both)

    # -- sends that the service accepts --

    def test_one_recipient(self):
        result = self.run_tool("send", "--to", "+15555550100", "--message", "Hello from sns-sms",
                               "--region", "eu-west-1")
        self.assertEqual(result.returncode, 0, result.stderr)
        fields = result.stdout.decode().split()
        self.assertEqual(fields[:2], ["+15555550100", "OK"])
        self.assertEqual(len(fields), 3, result.stdout)
        recorded = self.endpoint.messages()
        self.assertEqual(len(recorded), 1)
        self.assertEqual((recorded[0]["phone"], recorded[0]["message"], recorded[0]["region"]),
                         ("+15555550100", "Hello from sns-sms", "eu-west-1"))
        self.assertEqual(fields[2], recorded[0]["id"])
        self.assertEqual(result.stderr, b"")
        self.assertNoDiagnostics(result)

    def test_several_recipients_message_from_stdin_json(self):
        recipients = self.write("numbers.txt", "# team\n+15555550101\n\n  +15555550102  \r\n"
                                "+15555550101\n+447700900123\n")
        message = "Grüße & 50% off: a+b=c?\n"
        result = self.run_tool("send", "--recipients", recipients, "--json", "--region",
                               "us-east-1", stdin=message.encode())
        self.assertEqual(result.returncode, 0, result.stderr)
        objects = [json.loads(line) for line in result.stdout.decode().splitlines()]
        self.assertEqual([o["phone_number"] for o in objects],
                         ["+15555550101", "+15555550102", "+447700900123"])
        recorded = {m["id"]: m for m in self.endpoint.messages()}
        self.assertEqual(len(recorded), 3)
        for o in objects:
            self.assertEqual((o["status"], o["result_code"], o["result_name"]),
                             ("accepted", 0, "Success"))
            self.assertRegex(o["message_id"], MESSAGE_ID)
            self.assertIsNone(o["error_code"])
            entry = recorded[o["message_id"]]
            self.assertEqual((entry["phone"], entry["message"]), (o["phone_number"],
                                                                  message.rstrip("\n")))
        stderr = result.stderr.decode()
        self.assertIn("skipping the repeated number +15555550101", stderr)
        self.assertIn("sent 3 of 3", stderr)
        self.assertNotIn("\r", stderr)  # no progress bar without a terminal
        self.assertNoDiagnostics(result)

    def test_credentials_from_profiles(self):
        credentials = ("[default]\naws_access_key_id = %s\naws_secret_access_key = %s\n"
                       "[work]\naws_access_key_id = %s\naws_secret_access_key = %s\n"
                       % (KEY_ID, SECRET, PROFILE_KEY_ID, PROFILE_SECRET))
        config = "[default]\nregion = sa-east-1\n[profile work]\nregion = eu-central-1\n"
        self.write(".aws/credentials", credentials)
        self.write(".aws/config", config)
        elsewhere = tempfile.mkdtemp(prefix="aws-", dir=self.work)
        for name, text in (("creds", credentials), ("conf", config)):
            with open(os.path.join(elsewhere, name), "w") as f:
                f.write(text)
        wrong = dict(AWS_ACCESS_KEY_ID="AKIDNOTKNOWNEXAMPLE0", AWS_SECRET_ACCESS_KEY="wrong")
        cases = [
            # (name, arguments, environment, the key id and region the endpoint must see)
            ("--profile sets the environment's keys aside", ["--profile", "work"],
             self.environment(credentials=False, **wrong), PROFILE_KEY_ID, "eu-central-1"),
            ("AWS_PROFILE, AWS_REGION over the profile's region", [],
             self.environment(credentials=False, AWS_PROFILE="work", AWS_REGION="ap-southeast-2"),
             PROFILE_KEY_ID, "ap-southeast-2"),
            ("default profile in files named by the environment", [],
             self.environment(credentials=False, HOME=elsewhere + "/none",
                              AWS_SHARED_CREDENTIALS_FILE=os.path.join(elsewhere, "creds"),
                              AWS_CONFIG_FILE=os.path.join(elsewhere, "conf")),
             KEY_ID, "sa-east-1"),
        ]
        for name, args, env, key_id, region in cases:
            with self.subTest(name):
                self.endpoint.post("/reset")
                result = self.run_tool("send", "--to", "+15555550103", "-m", "profile", "-v",
                                       *args, env=env)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(("Credential=%s/" % key_id).encode(), result.stderr)
                self.assertEqual([m["region"] for m in self.endpoint.messages()], [region])

    # -- nothing is sent --

    def test_configuration_problems_send_nothing(self):
        token_profile = self.write(
            "token/credentials", "[default]\naws_access_key_id = ASIAEXAMPLE\n"
            "aws_secret_access_key = secret\naws_session_token = %s\n" % ("T" * 700))
        send = ["send", "--to", "+15555550104", "-m", "never sent"]
        cases = [
            # (name, arguments, environment, exit status, words the message must hold)
            ("no credentials", send + ["--region", "eu-west-1"],
             self.environment(credentials=False), 253,
             ["no credentials", "AWS_ACCESS_KEY_ID", "aws configure"]),
            ("session token in the environment", send + ["--region", "eu-west-1"],
             self.environment(AWS_SESSION_TOKEN="token"), 253, ["session token"]),
            ("session token in a profile", send + ["--region", "eu-west-1"],
             self.environment(credentials=False, AWS_SHARED_CREDENTIALS_FILE=token_profile),
             253, ["session token", token_profile]),
            ("no region", send, self.environment(), 253, ["no region", "--region"]),
            ("unknown profile", send + ["--profile", "nosuch", "--region", "eu-west-1"],
             self.environment(), 253, ["nosuch", "aws configure --profile nosuch"]),
            ("number not in E.164 form", send + ["--to", "0170123", "--region", "eu-west-1"],
             self.environment(), 252, ["0170123", "E.164", "--no-validate"]),
            ("unreadable recipients file", send + ["--recipients", "/nonexistent/numbers"],
             self.environment(), 252, ["/nonexistent/numbers", "No such file"]),
            ("empty message", ["send", "--to", "+15555550104", "--message", ""],
             self.environment(), 252, ["message is empty"]),
            ("unknown option", send + ["--bogus"], self.environment(), 252, ["--bogus"]),
        ]
        for name, args, env, status, words in cases:
            with self.subTest(name):
                result = self.run_tool(*args, env=env)
                self.assertEqual(result.returncode, status, result.stderr)
                for word in words:
                    self.assertIn(word, result.stderr.decode())
                self.assertEqual(result.stdout, b"")
        self.assertEqual(self.endpoint.connects(), 0)
        self.assertEqual(self.endpoint.messages(), [])

    # -- the service refuses, or there is no answer --

    def test_service_refusal(self):
        result = self.run_tool("send", "--to", "+15555550105,+0123", "--no-validate", "--json",
                               "-m", "hi", "--region", "eu-west-1")
        self.assertEqual(result.returncode, 254, result.stderr)
        accepted, refused = [json.loads(line) for line in result.stdout.decode().splitlines()]
        self.assertEqual(accepted["status"], "accepted")
        self.assertEqual((refused["phone_number"], refused["status"], refused["result_code"],
                          refused["result_name"], refused["error_code"], refused["http_status"]),
                         ("+0123", "refused", 702, "InvalidParameter", "InvalidParameter", 400))
        self.assertIn("Invalid parameter: PhoneNumber", refused["error_message"])
        self.assertRegex(refused["request_id"], MESSAGE_ID)
        stderr = result.stderr.decode()
        self.assertRegex(stderr, r"An error occurred \(InvalidParameter\) when calling the "
                                 r"Publish operation: Invalid parameter: PhoneNumber Reason: "
                                 r"\+0123 is not valid to publish to\n")
        self.assertIn("+0123: result 702 (InvalidParameter): the service refused: "
                      "InvalidParameter", stderr)
        self.assertIn("sent 1 of 2; failed 1: InvalidParameter (702) x1", stderr)

        text = self.run_tool("send", "--to", "+0123", "--no-validate", "-m", "hi",
                             env=self.environment(AWS_REGION="eu-west-1"))
        self.assertEqual(text.returncode, 254, text.stderr)
        self.assertRegex(text.stdout.decode(), r"^\+0123 +InvalidParameter \(702\)  "
                                               r"InvalidParameter: Invalid parameter: PhoneNumber")

    def test_answers_outside_the_mapping_and_no_answer(self):
        def raw(status, body):
            body = body.encode()
            head = ("HTTP/1.1 %s\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n"
                    "Connection: close\r\n\r\n" % (status, len(body))).encode()
            return {"mode": "raw", "count": "1", "data": base64.b64encode(head + body).decode()}

        document = ("<ErrorResponse><Error><Type>Sender</Type><Code>%s</Code><Message>%s"
                    "</Message></Error><RequestId>r-1</RequestId></ErrorResponse>")
        closed_port = {"https_proxy": "http://127.0.0.1:1"}
        cases = [
            # (name, fault, environment, exit status, result line, error line or None)
            ("error code outside the mapping",
             raw("403 Forbidden", document % ("SignatureDoesNotMatch", "Bad signature")), {},
             254, r"HttpStatus \(403\)  SignatureDoesNotMatch: Bad signature",
             r"An error occurred \(SignatureDoesNotMatch\) when calling the Publish operation: "
             r"Bad signature\n.*result 403 \(HttpStatus\)"),
            ("no error document", raw("500 Internal Server Error", "<html>Oops</html>"), {},
             254, r"NoErrorDocument \(900\)  500: the answer held no error document: "
                  r"<html>Oops</html>", r"An error occurred \(500\)"),
            # 307 is both an HTTP status and libcurl's "could not connect" plus 300.
            ("HTTP status 307", raw("307 Temporary Redirect", document % ("Moved", "Elsewhere")),
             {}, 254, r"HttpStatus \(307\)  Moved: Elsewhere", r"An error occurred \(Moved\)"),
            ("connection refused", None, closed_port, 255,
             r"CurlError \(307\)  libcurl error 7: ", r"not sent: result 307 \(CurlError\).*"
                                                      r"https_proxy"),
            ("connection closed without an answer", {"mode": "close", "count": "1"}, {}, 255,
             r"CurlError \(352\)  libcurl error 52: ", r"not sent: result 352 \(CurlError\)"),
        ]
        for name, fault, extra, status, line, error in cases:
            with self.subTest(name):
                self.endpoint.post("/reset")
                if fault:
                    self.endpoint.post("/faults", fault)
                result = self.run_tool("send", "--to", "+15555550106", "-m", "hi", "--region",
                                       "eu-west-1", env=self.environment(**extra))
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertRegex(result.stdout.decode(), r"^\+15555550106 +" + line)
                self.assertRegex(result.stderr.decode(), error)
                if status == 255:
                    self.assertNotIn(b"An error occurred", result.stderr)

    def test_ca_bundle_choice(self):
        # Outside the directory of the endpoint's cacert.pem the system's bundle applies, which
        # does not know the test CA; --ca-bundle names the test CA again.
        elsewhere = tempfile.mkdtemp(prefix="cwd-", dir=self.work)
        env = self.environment(AWS_REGION="eu-west-1")
        untrusted = self.run_tool("send", "--to", "+15555550107", "-m", "hi", env=env,
                                  cwd=elsewhere)
        self.assertEqual(untrusted.returncode, 255, untrusted.stderr)
        self.assertIn(b"--ca-bundle", untrusted.stderr)
        trusted = self.run_tool("send", "--to", "+15555550107", "-m", "hi", "--ca-bundle",
                                self.endpoint.cacert, env=env, cwd=elsewhere)
        self.assertEqual(trusted.returncode, 0, trusted.stderr)
        self.assertEqual(os.listdir(elsewhere), [])
        self.assertEqual(len(self.endpoint.messages()), 1)

    # -- diagnostics, progress and the other commands --

    def test_trace_shows_the_plugin_diagnostics(self):
        result = self.run_tool("send", "--to", "+15555550108", "-m", "traced", "--trace",
                               "--region", "eu-west-1")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stdout.decode(), r"^\+15555550108 +OK +\S+\n$")
        stderr = result.stderr.decode()
        self.assertRegex(stderr, r"response----->.*<PublishResponse")
        self.assertIn("> GET /?Action=Publish", stderr)
        self.assertIn("Authorization: AWS4-HMAC-SHA256 Credential=%s/" % KEY_ID, stderr)
        self.assertRegex(stderr, r"< HTTP/1.1 200")
        self.assertNotIn(SECRET, stderr)

    def test_progress_bar_on_a_terminal(self):
        controller, terminal = pty.openpty()
        try:
            process = subprocess.Popen(
                [TOOL, "send", "--to", "+15555550109,+15555550110", "-m", "hi",
                 "--region", "eu-west-1"], env=self.environment(), cwd=self.work,
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=terminal)
            os.close(terminal)
            terminal = -1
            drawn = b""
            deadline = time.monotonic() + SEND_TIMEOUT
            while time.monotonic() < deadline:
                ready, _, _ = select.select([controller], [], [], 1.0)
                if not ready:
                    continue
                try:
                    piece = os.read(controller, 4096)
                except OSError:  # the terminal's last writer has gone
                    break
                if not piece:
                    break
                drawn += piece
            stdout = process.communicate(timeout=SEND_TIMEOUT)[0]
        finally:
            os.close(controller)
            if terminal >= 0:
                os.close(terminal)
        self.assertEqual(process.returncode, 0, drawn)
        self.assertEqual(len(stdout.decode().splitlines()), 2)
        text = drawn.decode()
        self.assertRegex(text, r"\r\[\.+\] 0/2  sent 0  failed 0  0:\d\d  sending \+15555550109")
        self.assertRegex(text, r"\r\[#+\.*\] 1/2  sent 1  failed 0")
        self.assertIn("sent 2 of 2", text)

    def test_codes_help_and_version(self):
        codes = self.run_tool("codes")
        self.assertEqual(codes.returncode, 0)
        self.assertRegex(codes.stdout.decode(), r"\n702 +InvalidParameter +the service refused: "
                                                r"InvalidParameter\n")
        self.assertRegex(codes.stdout.decode(), r"\n  254  the service refused")
        version = self.run_tool("--version")
        self.assertEqual(version.stdout.decode().strip(), "sns-sms " + VERSION)
        help_text = self.run_tool("send", "--help")
        self.assertEqual(help_text.returncode, 0)
        for word in ("--to", "--recipients", "--message-file", "--profile", "--json", "--trace",
                     "AWS_ACCESS_KEY_ID", "Exit status"):
            self.assertIn(word, help_text.stdout.decode())
        self.assertEqual(self.run_tool().returncode, 252)
        self.assertEqual(self.endpoint.connects(), 0)


if __name__ == "__main__":
    for name, value in (("SNS_SMS_TOOL", TOOL), ("SNSSMS_ENDPOINT_SCRIPT", ENDPOINT_SCRIPT)):
        if not value or not os.path.exists(value):
            sys.exit("%s must name an existing file (got %r)" % (name, value))
    unittest.main(verbosity=2)
