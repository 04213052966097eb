"""Sends through the plug-in to moto, the widely used SNS emulator, behind the local endpoint.

The local endpoint terminates TLS and checks the signature; moto parses the Publish request
and records the SMS. Reported as skipped (exit 77) when moto is not installed.
"""
import os
import subprocess
import sys
import tempfile

SKIP = 77

try:
    from moto.server import ThreadedMotoServer
    from moto.sns.models import sns_backends
except ImportError:
    print("SKIP: moto is not installed for", sys.executable)
    sys.exit(SKIP)

KEY = "AKIAIOSFODNN7EXAMPLE"
SECRET = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"


def main(send_once, plugin, endpoint_script):
    moto = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    moto.start()
    try:
        host, port = moto.get_host_and_port()
        with tempfile.TemporaryDirectory() as work:
            endpoint = subprocess.Popen(
                [sys.executable, endpoint_script, "--state-dir", os.path.join(work, "state"),
                 "--cacert-out", os.path.join(work, "cacert.pem"), "--lifetime", "120",
                 "--upstream", f"http://{host}:{port}"],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            try:
                ready = endpoint.stdout.readline().split()
                assert ready and ready[0] == "READY", f"endpoint did not start: {ready}"
                proxy = dict(item.split("=", 1) for item in ready[1:])["proxy"]
                env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
                env["https_proxy"] = "http://" + proxy
                phone, text = "+15555550123", "moto interop: a+b=c & 100% caf\u00e9"
                role = "arn:aws:iam::123456789012:role/SMS Feedback"
                sent = subprocess.run(
                    [send_once, plugin, KEY, SECRET, role, "eu-west-1", phone, text],
                    cwd=work, env=env, capture_output=True, timeout=120)
                assert sent.returncode == 0, sent.stderr.decode(errors="replace")[-2000:]
            finally:
                endpoint.stdin.close()
                endpoint.wait(timeout=30)
        recorded = list(sns_backends["123456789012"]["eu-west-1"].sms_messages.values())
        assert recorded == [(phone, text)], recorded
        print("moto recorded", recorded)
    finally:
        moto.stop()


if __name__ == "__main__":
    main(*sys.argv[1:4])
