#!/usr/bin/python3
"""Benchmarks sns-sms against the tools people use instead, and checks the speed targets.

Starts the local SNS endpoint (tests/support/sns_endpoint.py) on loopback and measures, in one
run and side by side:

  (a) the plug-in through its interface: a host that dlopens libsnssms.so and sends in a loop;
  (b) boto3 publish with one client, in a loop (skipped when no Python on PATH has boto3);
  (c) one process per message of `sns-sms send`, of `aws sns publish` (skipped when absent) and
      of `curl --aws-sigv4`, interleaved;
  and, as a reference, libcurl + OpenSSL alone making the same kind of verified TLS request.

For each it reports the median CPU time (user + system) and wall time per send and the peak
resident memory, with the ratios against boto3, as a Markdown table, a CSV file and a PNG plot.
It also runs the Google Benchmark micro benchmarks, measures the memory the plug-in adds over
libcurl and OpenSSL and the size of the stripped library, and prints PASS, FAIL or SKIP for each
target. Standard library and matplotlib only; run it with /usr/bin/python3 (scripts/bench does).
"""

import argparse
import csv
import datetime
import json
import os
import platform
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KEY_ID = "AKIAIOSFODNN7EXAMPLE"
SECRET = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"
REGION = "us-west-2"
PHONE = "+15551234567"
HOST = "sns.%s.amazonaws.com" % REGION
# A 160-byte SMS text, the same one the micro benchmark encodes.
MESSAGE = ("Your verification code is 482913. It expires in 10 minutes; do not share it with "
           "anyone. Questions? Reply HELP or visit example.com/help (msg & data rates apply)!")
MESSAGE = (MESSAGE + "." * 160)[:160]
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
PROCESS_TIMEOUT = 120.0
LOOP_TIMEOUT = 900.0

# The targets of the benchmark.
CPU_VS_BOTO3 = 0.75
ONESHOT_VS_AWS = 0.1
ONESHOT_VS_CURL = 1.0
SIGNATURE_NS = 10_000
REQUEST_TEXTS_NS = 5_000
EXTRA_RSS_KB = 2 * 1024
STRIPPED_BYTES = 150 * 1000


def log(text):
    sys.stderr.write("bench: %s\n" % text)
    sys.stderr.flush()


def median(values):
    return statistics.median(values) if values else float("nan")


def percentile(values, fraction):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


# ---------------------------------------------------------------------------------------------
# Processes


# The launcher that measures each command (bench/measure.cpp), set in main().
MEASURE = None


def run_measured(cmd, env, cwd, stdout_path=os.devnull, timeout=PROCESS_TIMEOUT):
    """Runs cmd to its end and returns (exit code, wall s, cpu s, max RSS KB) of the process,
    its waited-for children included. Output goes to stdout_path, standard error is dropped.
    The command is started by the small launcher, so that the harness's own memory does not
    count in the command's peak RSS."""
    result = os.path.join(cwd, "measure-result.txt")
    with open(stdout_path, "wb") as out, open(os.devnull, "wb") as null:
        proc = subprocess.Popen([MEASURE, "--result", result, "--timeout", "%d" % timeout, "--"]
                                + cmd, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=null)
        try:
            proc.wait(timeout=timeout + 30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    with open(result) as source:
        fields = source.read().split()
    os.unlink(result)
    if proc.returncode != 0 or len(fields) != 5 or fields[0] != "exit":
        raise SystemExit("bench: could not measure %s" % cmd[0])
    code, wall_ns, cpu_ns, rss_kb = (int(f) for f in fields[1:])
    return code, wall_ns / 1e9, cpu_ns / 1e9, rss_kb


def read_record(path):
    """Parses the record a loop host writes: per-send CPU and wall in seconds, and the rest."""
    record = {"cpu": [], "wall": [], "codes": [], "first": None, "load": None, "maxrss_kb": None,
              "failures": None, "errors": []}
    if not os.path.exists(path):
        return record
    with open(path) as source:
        for line in source:
            parts = line.split()
            if not parts:
                continue
            if parts[0] == "warmup" and len(parts) == 4 and record["first"] is None:
                record["first"] = (int(parts[1]) / 1e9, int(parts[2]) / 1e9)
            elif parts[0] == "send" and len(parts) == 4:
                record["cpu"].append(int(parts[1]) / 1e9)
                record["wall"].append(int(parts[2]) / 1e9)
                record["codes"].append(int(parts[3]))
            elif parts[0] == "load":
                record["load"] = int(parts[1]) / 1e9
            elif parts[0] in ("maxrss_kb", "failures"):
                record[parts[0]] = int(parts[1])
            elif parts[0] == "error":
                record["errors"].append(line.strip())
    return record


class Endpoint:
    """The local SNS endpoint, started for the run and stopped at its end."""

    def __init__(self, workdir, bundle):
        script = os.path.join(ROOT, "tests", "support", "sns_endpoint.py")
        if not os.path.exists(script):
            raise SystemExit("bench: %s is missing" % script)
        self.test_ca = os.path.join(workdir, "test-ca.pem")
        self.cacert = os.path.join(workdir, "cacert.pem")
        self.log = open(os.path.join(workdir, "endpoint.log"), "wb")
        # Keeping connections open lets boto3 reuse its pooled connection as it does against
        # the service; the plug-in, the aws cli and curl open a new connection per send anyway.
        usage = subprocess.run(["/usr/bin/python3", script, "--help"], capture_output=True,
                               text=True, timeout=60).stdout
        self.keep_alive = "--keep-alive" in usage
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", script, "--state-dir", os.path.join(workdir, "endpoint"),
             "--cacert-out", self.test_ca, "--lifetime", "3600",
             "--credential", "%s:%s" % (KEY_ID, SECRET)]
            + (["--keep-alive"] if self.keep_alive else []),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log)
        line = b""
        deadline = time.monotonic() + 60
        while not line.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stdout], [], [], 1.0)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 256)
                if not chunk:
                    break
                line += chunk
        fields = dict(part.split("=", 1) for part in line.decode().split()[1:] if "=" in part)
        if not line.startswith(b"READY") or "proxy" not in fields:
            self.stop()
            raise SystemExit("bench: the endpoint did not start: %r" % line)
        self.proxy = "http://" + fields["proxy"]
        self.control = "http://" + fields["control"]
        self.opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        # Every client trusts the same bundle: by default the system's CAs with the test CA
        # added, the size of bundle a deployed cacert.pem has.
        with open(self.cacert, "wb") as out:
            if bundle == "system":
                with open(SYSTEM_BUNDLE, "rb") as source:
                    out.write(source.read().rstrip(b"\n") + b"\n")
            with open(self.test_ca, "rb") as source:
                out.write(source.read())
        with open(self.cacert, "rb") as source:
            self.bundle_certificates = source.read().count(b"-----BEGIN CERTIFICATE-----")

    def stats(self):
        with self.opener.open(self.control + "/stats", timeout=10) as reply:
            text = reply.read().decode()
        return {k: int(v) for k, v in (line.split("=", 1) for line in text.split())}

    def reset(self):
        self.opener.open(urllib.request.Request(self.control + "/reset", data=b""),
                         timeout=10).close()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()  # the endpoint exits at end of file on its stdin
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        self.log.close()


# ---------------------------------------------------------------------------------------------
# Peers


def client_env(endpoint, workdir):
    """The environment every client runs in: the endpoint as HTTPS proxy, its CA, the test
    credentials, and no configuration of the user's."""
    env = {k: v for k, v in os.environ.items()
           if not k.lower().endswith("_proxy") and not k.startswith("AWS_")}
    home = os.path.join(workdir, "home")
    os.makedirs(home, exist_ok=True)
    env.update({
        "https_proxy": endpoint.proxy, "HTTPS_PROXY": endpoint.proxy,
        "AWS_ACCESS_KEY_ID": KEY_ID, "AWS_SECRET_ACCESS_KEY": SECRET,
        "AWS_REGION": REGION, "AWS_DEFAULT_REGION": REGION,
        "AWS_CA_BUNDLE": endpoint.cacert, "AWS_EC2_METADATA_DISABLED": "true",
        "AWS_CONFIG_FILE": os.path.join(home, "no-config"),
        "AWS_SHARED_CREDENTIALS_FILE": os.path.join(home, "no-credentials"),
        "HOME": home, "LC_ALL": "C.UTF-8",
    })
    return env


def resolve_shim(path):
    """Returns the real program behind a pyenv shim, so that the shim's own start-up is not
    counted against the tool."""
    if path and os.sep + "shims" + os.sep in path and shutil.which("pyenv"):
        found = subprocess.run(["pyenv", "which", os.path.basename(path)], capture_output=True,
                               text=True, timeout=30)
        if found.returncode == 0 and found.stdout.strip():
            return found.stdout.strip()
    return path


def find_boto3_python():
    for name in ("python3", "python"):
        path = shutil.which(name)
        if not path:
            continue
        found = subprocess.run([path, "-c", "import sys, boto3; print(sys.executable); "
                                "print(boto3.__version__)"], capture_output=True, text=True,
                               timeout=60)
        if found.returncode == 0:
            executable, version = found.stdout.split()[:2]
            return executable, version
    return None, None


def tool_version(cmd, env):
    try:
        found = subprocess.run(cmd, capture_output=True, text=True, timeout=60, env=env)
    except OSError:
        return "?"
    text = (found.stdout + found.stderr).strip().splitlines()
    return text[0] if text else "?"


def curl_publish_url():
    # curl signs the query as it stands, so the parameters are already in name order and
    # encoded as the signature's canonical form wants them.
    params = [("Action", "Publish"), ("Message", MESSAGE), ("PhoneNumber", PHONE),
              ("Version", "2010-03-31")]
    query = "&".join("%s=%s" % (k, urllib.parse.quote(v, safe="-_.~")) for k, v in params)
    return "https://%s/?%s" % (HOST, query)


# ---------------------------------------------------------------------------------------------
# Measurements


class Row:
    def __init__(self, key, label, kind):
        self.key, self.label, self.kind = key, label, kind
        self.cpu, self.wall, self.rss_kb = [], [], []
        # The same samples by round, for ratios between rows measured side by side.
        self.round_cpu, self.round_wall = [], []
        self.connects = None
        self.attempts = 0
        self.first = None
        self.firsts = []
        self.load = None
        self.loads = []
        self.failures = 0
        self.skipped = None
        self.note = ""

    @property
    def runs(self):
        return len(self.cpu)

    def summary(self):
        return {"cpu_ms": median(self.cpu) * 1e3, "wall_ms": median(self.wall) * 1e3,
                "cpu_p90_ms": percentile(self.cpu, 0.9) * 1e3,
                "wall_p90_ms": percentile(self.wall, 0.9) * 1e3,
                "rss_mb": median(self.rss_kb) / 1024 if self.rss_kb else float("nan")}


def run_loop(row, cmd, env, cwd, endpoint, out_path, sends, warmup, expect_accepted=True):
    """Runs one loop host and adds its sends to row."""
    endpoint.reset()
    code, _, _, rss = run_measured(cmd + ["--out", out_path, "--count", str(sends), "--warmup",
                                          str(warmup)], env, cwd, timeout=LOOP_TIMEOUT)
    record = read_record(out_path)
    stats = endpoint.stats()
    row.cpu += record["cpu"]
    row.wall += record["wall"]
    row.round_cpu.append(record["cpu"])
    row.round_wall.append(record["wall"])
    row.rss_kb.append(rss)
    if record["load"] is not None:
        row.loads.append(record["load"])
    if record["first"]:
        row.firsts.append(record["first"])
    failures = record["failures"] if record["failures"] is not None else sends + warmup
    row.failures += failures
    total = sends + warmup
    row.connects = (row.connects or 0) + stats.get("connects", 0)
    row.attempts += total
    accepted = stats.get("accepted", 0)
    if expect_accepted and accepted != total - failures:
        row.note = "endpoint accepted %d of %d in one round" % (accepted, total)
    if code != 0 or len(record["cpu"]) != sends:
        log("%s: exit %d, %d of %d sends recorded, %d failed %s"
            % (row.label, code, len(record["cpu"]), sends, failures, record["errors"][:3]))


def measure_loops(loops, env, cwd, endpoint, sends, warmup, rounds, workdir):
    """Runs the loop hosts in rounds, each round a fresh process of every host in turn, so that
    a change in the machine's speed during the run touches all of them alike."""
    per_round = [sends // rounds + (1 if i < sends % rounds else 0) for i in range(rounds)]
    for index, count in enumerate(per_round):
        if count == 0:
            continue
        turn = loops[index % len(loops):] + loops[:index % len(loops)]
        for row, cmd, expect_accepted in turn:
            out = os.path.join(workdir, "%s-%d.txt" % (row.key, index))
            run_loop(row, cmd, env, cwd, endpoint, out, count, warmup, expect_accepted)
    for row, _, _ in loops:
        if row.attempts:
            row.connects /= row.attempts
            row.load = median(row.loads) if row.loads else None
            row.first = (median([f[0] for f in row.firsts]), median([f[1] for f in row.firsts])) \
                if row.firsts else None


def measure_oneshots(rows, commands, env, cwd, endpoint, runs, workdir):
    """Runs one process per message for each tool, round robin, so that drift in the machine's
    load touches every tool alike. The first round warms caches and is not counted."""
    endpoint.reset()
    for round_index in range(runs + 1):
        for key, cmd in commands:
            row = rows[key]
            out_path = os.path.join(workdir, key + ".out")
            before = endpoint.stats()
            code, wall, cpu, rss = run_measured(cmd, env, cwd, stdout_path=out_path)
            after = endpoint.stats()
            accepted = after.get("accepted", 0) - before.get("accepted", 0)
            ok = code == 0 and accepted == 1
            if not ok:
                row.failures += 1
                if row.failures <= 3:
                    log("%s: exit %d, endpoint accepted %d" % (row.label, code, accepted))
            if round_index == 0:
                row.first = wall
                continue
            row.cpu.append(cpu)
            row.wall.append(wall)
            row.round_cpu.append([cpu])
            row.round_wall.append([wall])
            row.rss_kb.append(rss)
            connects = after.get("connects", 0) - before.get("connects", 0)
            row.connects = connects if row.connects is None else row.connects + connects
    for key, _ in commands:
        if rows[key].runs:
            rows[key].connects = rows[key].connects / rows[key].runs


def run_micro(binary, workdir, repetitions):
    """Runs the micro benchmarks and returns {name: median CPU ns per iteration}."""
    if not binary:
        return None
    out = os.path.join(workdir, "micro.json")
    subprocess.run([binary, "--benchmark_out=" + out, "--benchmark_out_format=json",
                    "--benchmark_repetitions=%d" % repetitions,
                    "--benchmark_report_aggregates_only=true", "--benchmark_min_time=0.2"],
                   check=True, stdout=subprocess.DEVNULL, timeout=600)
    with open(out) as source:
        data = json.load(source)
    results = {}
    for bench in data["benchmarks"]:
        if bench.get("aggregate_name", "median") != "median":
            continue
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[bench.get("time_unit", "ns")]
        name = bench.get("run_name", bench["name"]).replace("_median", "")
        results[name] = {"cpu_ns": bench["cpu_time"] * scale, "label": bench.get("label", "")}
    return results


def stripped_size(library, workdir):
    stripped = os.path.join(workdir, "libsnssms.stripped.so")
    subprocess.run(["strip", "--strip-all", "-o", stripped, library], check=True, timeout=60)
    return os.path.getsize(stripped), os.path.getsize(library)


def measure_memory(send_loop, baseline, library, env, cwd, endpoint, repeats, workdir):
    """Returns the median peak RSS (KB) of a host that loads the plug-in and sends once, and of
    a host that only links libcurl and OpenSSL and makes one verified TLS request."""
    plugin, plain = [], []
    for i in range(repeats):
        out = os.path.join(workdir, "memory-plugin.txt")
        code, _, _, rss = run_measured([send_loop, "--lib", library, "--out", out, "--count", "1",
                                        "--warmup", "0", "--message", MESSAGE], env, cwd)
        if code == 0:
            plugin.append(rss)
        out = os.path.join(workdir, "memory-baseline.txt")
        code, _, _, rss = run_measured([baseline, "--url", unsigned_url(), "--out", out,
                                        "--count", "1"], env, cwd)
        if code == 0:
            plain.append(rss)
    return (median(plugin) if plugin else None), (median(plain) if plain else None)


def unsigned_url():
    """The plug-in's kind of request without a signature: the reference host's request."""
    query = "Action=Publish&PhoneNumber=%s&Message=%s" % (
        urllib.parse.quote(PHONE, safe="-_.~"), urllib.parse.quote(MESSAGE, safe="-_.~"))
    return "https://%s?%s" % (HOST, query)


# ---------------------------------------------------------------------------------------------
# Report


def ratio(value, reference):
    if reference is None or reference != reference or not reference or value != value:
        return None
    return value / reference


def paired_ratio(row, reference, metric):
    """Returns the median over rounds of row's median divided by reference's median in the same
    round. The machine's speed can change between rounds; within one round the two rows ran
    close together, so the paired ratio holds steadier than the ratio of the overall medians."""
    if not row.runs or not reference.runs:
        return None
    ours = row.round_cpu if metric == "cpu" else row.round_wall
    theirs = reference.round_cpu if metric == "cpu" else reference.round_wall
    ratios = [median(a) / median(b) for a, b in zip(ours, theirs) if a and b and median(b) > 0]
    return median(ratios) if ratios else None


def fmt(value, digits=2):
    if value is None or value != value:
        return "–"
    if abs(value) >= 100:
        return "%.0f" % value
    return ("%%.%df" % digits) % value


def fmt_ratio(value):
    return "–" if value is None else ("%.2f×" % value if value < 100 else "%.0f×" % value)


def table(rows, order, reference):
    ref = rows[reference].summary() if reference in rows and rows[reference].runs else None
    lines = ["| Client | Sends | CPU / send (ms) | Wall / send (ms) | Peak RSS (MB) "
             "| CPU vs boto3 | Wall vs boto3 | RSS vs boto3 | Connections / send |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for key in order:
        row = rows[key]
        if row.skipped:
            lines.append("| %s | skipped: %s | | | | | | | |" % (row.label, row.skipped))
            continue
        s = row.summary()
        lines.append("| %s | %d%s | %s | %s | %s | %s | %s | %s | %s |" % (
            row.label, row.runs, " (%d failed)" % row.failures if row.failures else "",
            fmt(s["cpu_ms"]), fmt(s["wall_ms"]), fmt(s["rss_mb"], 1),
            fmt_ratio(ratio(s["cpu_ms"], ref and ref["cpu_ms"])),
            fmt_ratio(ratio(s["wall_ms"], ref and ref["wall_ms"])),
            fmt_ratio(ratio(s["rss_mb"], ref and ref["rss_mb"])),
            fmt(row.connects, 2)))
    return "\n".join(lines)


def plot(rows, order, reference, path, title):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    shown = [rows[k] for k in order if not rows[k].skipped and rows[k].runs]
    ref = rows[reference].summary() if reference in rows and rows[reference].runs else None
    metrics = [("cpu_ms", "CPU time per send (ms)"), ("wall_ms", "Wall time per send (ms)"),
               ("rss_mb", "Peak resident memory (MB)")]
    colors = {"plugin": "#1f77b4", "boto3": "#ff7f0e", "cli": "#2ca02c", "aws": "#d62728",
              "curl": "#9467bd", "baseline": "#7f7f7f"}
    fig, axes = plt.subplots(1, 3, figsize=(16, 0.55 * len(shown) + 2.4))
    labels = [r.label for r in shown]
    for axis, (metric, name) in zip(axes, metrics):
        values = [r.summary()[metric] for r in shown]
        bars = axis.barh(range(len(shown)), values,
                         color=[colors.get(r.key, "#333") for r in shown])
        finite = [v for v in values if v == v and v > 0] or [1]
        if metric == "rss_mb":
            axis.set_xlim(0, max(finite) * 1.45)
        else:
            axis.set_xscale("log")
            axis.set_xlim(min(finite) / 2, max(finite) * 12)
        axis.set_title(name, fontsize=11)
        axis.set_yticks(range(len(shown)))
        axis.set_yticklabels(labels if axis is axes[0] else [], fontsize=9)
        axis.invert_yaxis()
        axis.grid(axis="x", which="both", alpha=0.25)
        for bar, value, row in zip(bars, values, shown):
            text = fmt(value, 2 if metric != "rss_mb" else 1)
            r = ratio(value, ref and ref[metric])
            if row.key == reference:
                text += "  (reference)"
            elif r is not None:
                text += "  (%s)" % fmt_ratio(r)
            offset = max(finite) * 0.02 if metric == "rss_mb" else bar.get_width() * 0.12
            axis.text(bar.get_width() + offset, bar.get_y() + bar.get_height() / 2, text,
                      va="center", fontsize=8)
    fig.suptitle(title, fontsize=11)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


class Targets:
    def __init__(self):
        self.lines = []

    def check(self, name, value, limit, unit, holds, of_medians=None):
        """Adds the verdict of one target. For a ratio, value is the paired ratio (median of the
        per-round ratios) and of_medians the ratio of the overall medians, shown beside it."""
        if value is None or limit is None or value != value:
            self.lines.append("SKIP  %s (not measured)" % name)
            return
        extra = ""
        if of_medians is not None:
            extra = " (median of per-round ratios; ratio of the medians %s %s)" % (
                fmt(of_medians, 3), unit)
        self.lines.append("%s  %s: %s %s%s, limit %s %s" % (
            "PASS" if holds(value, limit) else "FAIL", name, fmt(value, 3), unit, extra,
            fmt(limit, 3), unit))

    def failed(self):
        return any(line.startswith("FAIL") for line in self.lines)


# ---------------------------------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    parser.add_argument("--sends", type=int, default=300,
                        help="measured sends of each in-process loop (default 300)")
    parser.add_argument("--warmup", type=int, default=5,
                        help="sends before the measured ones in each loop (default 5)")
    parser.add_argument("--rounds", type=int, default=10,
                        help="rounds the in-process sends are split into (default 10)")
    parser.add_argument("--runs", type=int, default=40,
                        help="measured processes of each one-shot tool (default 40)")
    parser.add_argument("--memory-repeats", type=int, default=5)
    parser.add_argument("--micro-repetitions", type=int, default=5)
    parser.add_argument("--results-dir", default=os.path.join(ROOT, "bench", "results"))
    parser.add_argument("--bundle", choices=("system", "test-ca"), default="system",
                        help="what cacert.pem holds: the system CAs and the test CA (default), "
                        "or the test CA alone")
    parser.add_argument("--skip-micro", action="store_true")
    parser.add_argument("--profile", action="store_true",
                        help="also profile the plug-in's send loop with perf and print the top "
                        "symbols")
    parser.add_argument("--revision",
                        help="the source revision the build is of, for the report (default: "
                        "git describe of this tree)")
    parser.add_argument("--keep-workdir", action="store_true")
    parser.add_argument("--strict", action="store_true",
                        help="exit with 1 when a target fails")
    args = parser.parse_args()

    build = os.path.abspath(args.build_dir)
    library = os.path.join(build, "src", "libsnssms.so")
    send_loop = os.path.join(build, "bench", "snssms_send_loop")
    baseline = os.path.join(build, "bench", "snssms_tls_baseline")
    micro = os.path.join(build, "bench", "snssms_micro_bench")
    cli = os.path.join(build, "tools", "sns-sms", "sns-sms")
    global MEASURE
    MEASURE = os.path.join(build, "bench", "snssms_measure")
    for path in (library, send_loop, baseline, MEASURE):
        if not os.path.exists(path):
            raise SystemExit("bench: %s is missing; build first (scripts/bench does)" % path)
    library = os.path.realpath(library)

    load_before = os.getloadavg()[0]
    revision = args.revision
    if not revision:
        found = subprocess.run(["git", "-C", ROOT, "describe", "--always", "--dirty"],
                               capture_output=True, text=True, timeout=60)
        revision = found.stdout.strip() or "unknown"
    workdir = tempfile.mkdtemp(prefix="snssms-bench-")
    os.makedirs(args.results_dir, exist_ok=True)
    rows = {
        "plugin": Row("plugin", "sns-sms library, in-process loop (a)", "loop"),
        "boto3": Row("boto3", "boto3 publish, one client (b)", "loop"),
        "cli": Row("cli", "sns-sms send, one process per message (c)", "oneshot"),
        "aws": Row("aws", "aws sns publish, one process per message (c)", "oneshot"),
        "curl": Row("curl", "curl --aws-sigv4, one process per message (c)", "oneshot"),
        "baseline": Row("baseline", "reference: libcurl + OpenSSL alone, unsigned GET", "loop"),
    }
    order = ["plugin", "boto3", "cli", "aws", "curl", "baseline"]
    versions = {}

    micro_results = None
    if not args.skip_micro and os.path.exists(micro):
        log("micro benchmarks")
        micro_results = run_micro(micro, workdir, args.micro_repetitions)

    endpoint = Endpoint(workdir, args.bundle)
    try:
        env = client_env(endpoint, workdir)
        log("endpoint ready at %s; cacert.pem holds %d certificates"
            % (endpoint.proxy, endpoint.bundle_certificates))
        bundle_note = "cacert.pem with %d certificates (%s)%s" % (
            endpoint.bundle_certificates,
            "system CAs + test CA" if args.bundle == "system" else "test CA only",
            "" if endpoint.keep_alive else "; the endpoint closes every connection")
        if not endpoint.keep_alive:
            log("the endpoint has no --keep-alive: boto3 reconnects for every publish")

        loops = [(rows["plugin"], [send_loop, "--lib", library, "--message", MESSAGE], True)]
        python, boto3_version = find_boto3_python()
        if python:
            versions["boto3"] = "boto3 %s (%s)" % (boto3_version, python)
            loops.append((rows["boto3"], [python, os.path.join(ROOT, "bench", "boto3_loop.py"),
                                          "--message", MESSAGE], True))
        else:
            rows["boto3"].skipped = "no python3 with boto3 on PATH"
            log("SKIP boto3: no python3 with boto3 on PATH")
        loops.append((rows["baseline"], [baseline, "--url", unsigned_url()], False))
        log("(a) plug-in, (b) boto3 and the libcurl + OpenSSL reference: %d sends each in %d "
            "rounds" % (args.sends, args.rounds))
        measure_loops(loops, env, workdir, endpoint, args.sends, args.warmup, args.rounds,
                      workdir)

        commands = []
        if os.path.exists(cli):
            commands.append(("cli", [cli, "send", "--to", PHONE, "--message", MESSAGE]))
        else:
            rows["cli"].skipped = "%s not built" % os.path.relpath(cli, build)
        aws = resolve_shim(shutil.which("aws"))
        if aws:
            versions["aws"] = "%s (%s)" % (tool_version([aws, "--version"], env), aws)
            commands.append(("aws", [aws, "sns", "publish", "--region", REGION, "--phone-number",
                                     PHONE, "--message", MESSAGE, "--output", "json"]))
        else:
            rows["aws"].skipped = "no aws on PATH"
            log("SKIP aws: no aws on PATH")
        curl = shutil.which("curl")
        if curl:
            versions["curl"] = tool_version([curl, "--version"], env)
            commands.append(("curl", [curl, "-sS", "--fail", "-o", os.devnull, "--proxy",
                                      endpoint.proxy, "--cacert", endpoint.cacert,
                                      "--aws-sigv4", "aws:amz:%s:sns" % REGION,
                                      "--user", "%s:%s" % (KEY_ID, SECRET), curl_publish_url()]))
        else:
            rows["curl"].skipped = "no curl on PATH"
        if commands:
            log("(c) one-shot processes: %d rounds of %s"
                % (args.runs, ", ".join(k for k, _ in commands)))
            measure_oneshots(rows, commands, env, workdir, endpoint, args.runs, workdir)

        log("memory: plug-in host vs libcurl + OpenSSL host, %d each" % args.memory_repeats)
        plugin_rss, plain_rss = measure_memory(send_loop, baseline, library, env, workdir,
                                               endpoint, args.memory_repeats, workdir)
        profile = None
        if args.profile:
            # About three seconds of sends, so that loading the library and the first send
            # weigh little beside the steady state.
            per_send = median(rows["plugin"].cpu) if rows["plugin"].runs else 0.03
            count = int(min(3000, max(40, 3.0 / max(per_send, 1e-4))))
            log("profile: perf on %d sends of the plug-in" % count)
            profile = run_profile(send_loop, library, env, workdir, count)
    finally:
        endpoint.stop()

    size, unstripped = stripped_size(library, workdir)

    # Report.
    title = "sns-sms vs boto3, aws cli and curl against the local endpoint on loopback, %s\n" \
            "medians of %d sends per loop and %d processes per one-shot tool; %s" % (
                datetime.date.today().isoformat(), args.sends, args.runs, bundle_note)
    text = [table(rows, order, "boto3"), "",
            "CPU is user + system time of the process (children included for one-shot tools); "
            "the ratios in the table are ratios of the medians, the targets below use the median "
            "of the ratios of rows measured in the same round.", ""]
    for key in ("plugin", "boto3", "baseline"):
        row = rows[key]
        if row.runs:
            first = row.first or (float("nan"), float("nan"))
            text.append("- %s: first send of the process %s ms CPU / %s ms wall; p90 %s ms CPU / "
                        "%s ms wall%s%s" % (row.label, fmt(first[0] * 1e3), fmt(first[1] * 1e3),
                                            fmt(row.summary()["cpu_p90_ms"]),
                                            fmt(row.summary()["wall_p90_ms"]),
                                            "" if row.load is None else
                                            "; load and set-up %s ms" % fmt(row.load * 1e3),
                                            "; " + row.note if row.note else ""))
    for key in ("cli", "aws", "curl"):
        row = rows[key]
        if row.runs:
            text.append("- %s: p90 %s ms wall, first (cold) run %s ms wall%s"
                        % (row.label, fmt(row.summary()["wall_p90_ms"]),
                           fmt((row.first or 0) * 1e3), "; " + row.note if row.note else ""))
    if micro_results:
        text += ["", "| Micro benchmark | CPU per call (ns) |", "|---|---:|"]
        for name, value in micro_results.items():
            label = " (%s)" % value["label"] if value["label"] else ""
            text.append("| %s%s | %s |" % (name, label, fmt(value["cpu_ns"], 0)))
    text += ["", "| Memory and size | Value |", "|---|---:|",
             "| peak RSS, host that loads the plug-in and sends once | %s KB |" % fmt(plugin_rss, 0),
             "| peak RSS, host with libcurl + OpenSSL and one verified TLS request | %s KB |"
             % fmt(plain_rss, 0),
             "| stripped libsnssms.so | %d bytes (unstripped %d) |" % (size, unstripped)]

    targets = Targets()
    p, b = rows["plugin"].summary(), rows["boto3"].summary()
    targets.check("library CPU per send vs boto3's",
                  paired_ratio(rows["plugin"], rows["boto3"], "cpu"), CPU_VS_BOTO3, "x",
                  lambda v, l: v <= l, ratio(p["cpu_ms"], b["cpu_ms"]))
    c = rows["cli"].summary()
    targets.check("one-shot sns-sms send wall vs aws sns publish",
                  paired_ratio(rows["cli"], rows["aws"], "wall"), ONESHOT_VS_AWS, "x",
                  lambda v, l: v <= l, ratio(c["wall_ms"], rows["aws"].summary()["wall_ms"]))
    targets.check("one-shot sns-sms send wall vs curl --aws-sigv4",
                  paired_ratio(rows["cli"], rows["curl"], "wall"), ONESHOT_VS_CURL, "x",
                  lambda v, l: v <= l, ratio(c["wall_ms"], rows["curl"].summary()["wall_ms"]))
    micro_value = (lambda name: micro_results[name]["cpu_ns"] / 1e3
                   if micro_results and name in micro_results else None)
    targets.check("computeSignature", micro_value("BM_ComputeSignature"), SIGNATURE_NS / 1e3,
                  "us", lambda v, l: v <= l)
    targets.check("all request texts of one send", micro_value("BM_AllRequestTexts"),
                  REQUEST_TEXTS_NS / 1e3, "us", lambda v, l: v <= l)
    targets.check("RSS the plug-in adds over libcurl + OpenSSL",
                  (plugin_rss - plain_rss) / 1024 if plugin_rss and plain_rss else None,
                  EXTRA_RSS_KB / 1024, "MB", lambda v, l: v <= l)
    targets.check("stripped library size", size / 1000, STRIPPED_BYTES / 1000, "kB",
                  lambda v, l: v < l)
    failed_runs = [rows[k].label for k in order if rows[k].failures]

    text += ["", "Targets:", "", "```"] + targets.lines + ["```"]
    if failed_runs:
        text += ["", "Runs with failed sends: " + "; ".join(failed_runs)]
    text += ["", "Source revision: %s." % revision]
    text += ["", "Machine: %s, %d CPUs, load average %.2f before and %.2f after the run "
             "(other work on the machine shifts every figure; compare ratios from one run), "
             "Python %s; %s." % (platform.platform(), os.cpu_count() or 0, load_before,
                                 os.getloadavg()[0], platform.python_version(),
                                 "; ".join(versions.values()) or "no peers found")]
    report = "\n".join(text)
    print(report)

    png = os.path.join(args.results_dir, "e2e.png")
    plot(rows, order, "boto3", png, title)
    with open(os.path.join(args.results_dir, "results.md"), "w") as out:
        out.write("# Benchmark results\n\n%s\n\n%s\n\n![plot](e2e.png)\n"
                  % (title.replace("\n", "; "), report))
        if profile:
            out.write("\n## Where the plug-in's CPU goes\n\n```\n%s\n```\n" % profile)
    with open(os.path.join(args.results_dir, "e2e.csv"), "w", newline="") as out:
        writer = csv.writer(out)
        writer.writerow(["client", "runs", "failures", "cpu_median_ms", "cpu_p90_ms",
                         "wall_median_ms", "wall_p90_ms", "peak_rss_mb", "connections_per_send"])
        for key in order:
            row = rows[key]
            if row.skipped or not row.runs:
                continue
            s = row.summary()
            writer.writerow([key, row.runs, row.failures, "%.4f" % s["cpu_ms"],
                             "%.4f" % s["cpu_p90_ms"], "%.4f" % s["wall_ms"],
                             "%.4f" % s["wall_p90_ms"], "%.2f" % s["rss_mb"],
                             "%.2f" % row.connects if row.connects is not None else ""])
    if profile:
        print("\nWhere the plug-in's CPU goes (perf):\n" + profile)
    log("wrote %s, results.md and e2e.csv in %s" % (os.path.basename(png), args.results_dir))
    if args.keep_workdir:
        log("work directory kept: %s" % workdir)
    else:
        shutil.rmtree(workdir, ignore_errors=True)
    return 1 if args.strict and (targets.failed() or failed_runs) else 0


def run_profile(send_loop, library, env, workdir, sends):
    """Profiles the plug-in's send loop with perf and returns where its time goes (loading and
    the first send included): each library's share of the samples, and the functions below the
    send that hold the most of it, callees included. Debian's libcrypto has no frame pointers,
    so the call graph is unwound from DWARF data."""
    perf = shutil.which("perf")
    if not perf:
        return "perf not found"
    data = os.path.join(workdir, "perf.data")
    out = os.path.join(workdir, "profile-loop.txt")
    code, _, _, _ = run_measured([perf, "record", "-q", "-F", "1000", "--call-graph",
                                  "dwarf,16384", "-o", data, "--", send_loop, "--lib", library,
                                  "--out", out, "--count", str(sends), "--warmup", "2",
                                  "--message", MESSAGE], env, workdir, timeout=LOOP_TIMEOUT)
    if code != 0:
        return "perf record failed (exit %d)" % code

    def report(*options):
        found = subprocess.run([perf, "report", "-i", data, "--stdio", "-g", "none"]
                               + list(options), capture_output=True, text=True, timeout=600)
        return [" ".join(line.split()) for line in found.stdout.splitlines()
                if line.strip() and not line.startswith("#")]

    by_dso = report("--no-children", "--sort", "dso")[:8]
    # Inclusive shares; frames without a symbol name and the ones above the send are left out.
    above = ("_start", "main", "__libc_start", "Sns::sendSms", "snssms::publish::sendSms",
             "_M_invoke", "__invoke", "std::function", "std::_Function_handler",
             "snssms::publish::performWithRetry")
    symbols = []
    for line in report("--children", "--sort", "symbol", "--percent-limit", "2"):
        parts = line.split(" ", 3)
        # User-space frames only; the kernel's share is in the list by library.
        if len(parts) < 4 or parts[2] != "[.]" or "0x0000" in parts[3]:
            continue
        name = parts[3].rstrip(" -")
        if name.startswith(above):
            continue
        symbols.append("%7s  %s" % (parts[0], name[:90]))
    return "\n".join(["share of samples by library (self time):"] + by_dso
                     + ["", "user-space functions below the send, callees included:"] + symbols[:30])


if __name__ == "__main__":
    sys.exit(main())
