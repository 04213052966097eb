"""Publishes the same SMS a number of times with one boto3 SNS client and records the cost.

Run by bench/e2e.py with a Python that has boto3. Credentials, region, proxy and CA bundle come
from the environment (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_REGION, https_proxy,
AWS_CA_BUNDLE). Writes the same record as the C++ hosts: "load WALL_NS" (import and client
creation), then "warmup|send CPU_NS WALL_NS 0|1" per publish, "maxrss_kb KB" and "failures N".
"""

import argparse
import os
import resource
import sys
import time


def cpu_ns():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return int((usage.ru_utime + usage.ru_stime) * 1e9)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--count", type=int, default=300)
    parser.add_argument("--warmup", type=int, default=5)
    parser.add_argument("--to", default="+15551234567")
    parser.add_argument("--message", default="hi")
    args = parser.parse_args()

    load_start = time.monotonic_ns()
    import boto3  # imported here so that its cost shows as load time

    client = boto3.client("sns", region_name=os.environ.get("AWS_REGION", "us-west-2"))
    load = time.monotonic_ns() - load_start

    failures = 0
    with open(args.out, "w") as out:
        out.write("load %d\n" % load)
        for i in range(args.warmup + args.count):
            cpu_start = cpu_ns()
            wall_start = time.monotonic_ns()
            try:
                reply = client.publish(PhoneNumber=args.to, Message=args.message)
                ok = bool(reply.get("MessageId"))
            except Exception as err:  # any failure counts; the harness reports the number
                sys.stderr.write("publish failed: %s\n" % err)
                ok = False
            wall = time.monotonic_ns() - wall_start
            cpu = cpu_ns() - cpu_start
            if not ok:
                failures += 1
            out.write("%s %d %d %d\n" % ("warmup" if i < args.warmup else "send", cpu, wall,
                                          0 if ok else 1))
        out.write("maxrss_kb %d\nfailures %d\n"
                  % (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, failures))
    return 0 if failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
