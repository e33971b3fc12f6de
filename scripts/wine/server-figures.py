#!/usr/bin/env python3
"""A fresh client beside floods and busy clients, against the example server under Wine
(docs/performance.md, "The server's core under Wine").

Each row, each round, starts a fresh build/windows-i686/bin/server.exe --quiet on CPUs of its
own and a timing client (bench/fresh_client_win.exe, its own CPU) that runs Connect + get +
release in a loop inside one process: a Wine process per sample would cost ten times the cycle
it times. The client's series beside the load is put over its series idle just before, on the
same server. The load, from processes of this script on the remaining CPUs:

  flood   raw connections with a marked hello, sending root requests (kind 4, nine zero bytes)
          or pings (kind 10) as fast as the socket takes them, reading every answer or none
  busy    raw connections that take the server object's id from a root request and then make
          a serial get() (kind 9) every 1.5 ms, one at a time, each waiting for its reply

Beside each series a raw client of this script times a handshake's steps one by one (the
welcome to its hello, the root request, one serial get()), to show which of them waits. With a
flood, the server's VmRSS idle, at its height and 5 s after the cut. Rows alternate in
order from round to round; the last rows pool every round's samples.

    source scripts/wine/wine-env.sh && scripts/wine/server-figures.py [--rounds R]
        [--samples N] [--server-cpus 0-3] [--client-cpu 4] [--load-cpus 5-14] [ROW...]

Needs the build with the benchmarks: cmake --preset windows-i686 -DTAVKSCANNERERROR_BUILD_BENCH=ON
and the targets tavkscannererror_server and fresh_client_win.
"""
import argparse
import multiprocessing
import os
import selectors
import socket
import statistics
import struct
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ left in the tree for the import below
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import floods  # noqa: E402  (the frames, the hello, the server's start and RSS)

HEADER = struct.Struct("<IIII")
KIND_WELCOME, KIND_REFUSAL, KIND_REPLY = 2, 3, 6
METHOD_GET = 2


def cpu_list(text):
    cpus = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return sorted(cpus)


def cpu_seconds(pid):
    """User and system CPU time of a process so far."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wineserver_pid():
    """The wineserver of this prefix: the one whose directory is named after the prefix's."""
    prefix = os.stat(os.environ["WINEPREFIX"])
    name = f"server-{prefix.st_dev:x}-{prefix.st_ino:x}"
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if (os.path.basename(os.readlink(f"/proc/{pid}/cwd")) == name
                    and "wineserver" in open(f"/proc/{pid}/comm").read()):
                return int(pid)
        except OSError:
            continue
    return None


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


# ------------------------------------------------------------------------------------------
# Raw connections.

def open_raw(port, token, marked):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(token + floods.hello(marked))
    return s


def read_frame(s):
    """One frame from a blocking socket: (kind, tag, payload)."""
    def exactly(n):
        data = b""
        while len(data) < n:
            more = s.recv(n - len(data))
            if not more:
                raise ConnectionError("the server closed a raw connection")
            data += more
        return data
    _, kind, tag, length = HEADER.unpack(exactly(HEADER.size))
    return kind, tag, exactly(length)


def welcomed_caller(port, token):
    """A raw connection past its welcome that knows the server object's id; (socket, id)."""
    s = open_raw(port, token, marked=False)
    kind, _, payload = read_frame(s)
    if kind != KIND_WELCOME:
        raise ConnectionError(f"hello answered with kind {kind}: {payload[4:200]!r}")
    s.sendall(floods.frame(4, bytes(9)))
    kind, _, payload = read_frame(s)
    if kind != KIND_REPLY or len(payload) < 4:
        raise ConnectionError(f"root request answered with kind {kind}")
    return s, struct.unpack_from("<I", payload)[0]


def raw_steps(port, token, samples):
    """The median times (ms) of a raw client's steps, each over a new connection: the TCP
    connect, the welcome to its token and hello, the root request's reply, one serial get()'s."""
    cycles = []
    for _ in range(samples):
        t0 = time.monotonic()
        s = socket.create_connection(("127.0.0.1", port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        t1 = time.monotonic()
        s.sendall(token + floods.hello(False))
        kind, _, _ = read_frame(s)
        t2 = time.monotonic()
        if kind != KIND_WELCOME:
            raise ConnectionError(f"hello answered with kind {kind}")
        s.sendall(floods.frame(4, bytes(9)))
        _, _, payload = read_frame(s)
        t3 = time.monotonic()
        s.sendall(floods.frame(9, struct.pack("<IBI", struct.unpack_from("<I", payload)[0], 0,
                                              METHOD_GET)))
        read_frame(s)
        t4 = time.monotonic()
        s.close()
        cycles.append((t1 - t0, t2 - t1, t3 - t2, t4 - t3))
    return [median([cycle[i] * 1000 for cycle in cycles]) for i in range(4)]


def steps_text(steps):
    return "connect {:.2f}, welcome {:.2f}, root {:.2f}, get {:.2f} ms".format(*steps)


def pin(cpus):
    os.sched_setaffinity(0, cpus)


def flood_worker(port, token, data, count, reading, cpus, stop, results):
    """`count` flooding connections of one process until `stop`; puts (sent, received, closed)."""
    pin(cpus)
    block = data * max(1, (64 * 1024) // len(data))
    selector = selectors.DefaultSelector()
    for _ in range(count):
        s = open_raw(port, token, marked=True)
        s.setblocking(False)
        selector.register(s, selectors.EVENT_WRITE | (selectors.EVENT_READ if reading else 0), [0])
    sent = received = closed = 0
    while not stop.is_set():
        for key, events in selector.select(0.05):
            s = key.fileobj
            try:
                if events & selectors.EVENT_READ:
                    while True:
                        got = s.recv(256 * 1024)
                        if not got:
                            raise ConnectionError
                        received += len(got)
                if events & selectors.EVENT_WRITE:
                    at = key.data[0]
                    n = s.send(block[at:])
                    key.data[0] = (at + n) % len(block)
                    sent += n
            except BlockingIOError:
                pass
            except OSError:
                selector.unregister(s)
                s.close()
                closed += 1
    for key in list(selector.get_map().values()):
        key.fileobj.close()
    results.put((sent, received, closed))


def busy_worker(port, token, count, period, cpus, stop, ready, results):
    """`count` serial callers of one process until `stop`; puts (calls, seconds, lost ones).
    Each sends one serial get(), waits for its reply, and sends the next `period` seconds after
    the last was due (at once when late), as a client calling on a timer would."""
    pin(cpus)
    selector = selectors.DefaultSelector()
    failed = 0
    callers = []
    for _ in range(count):
        try:
            s, object_id = welcomed_caller(port, token)
        except OSError:
            failed += 1
            continue
        request = floods.frame(9, struct.pack("<IBI", object_id, 0, METHOD_GET))
        s.setblocking(False)
        caller = {"socket": s, "request": request, "due": 0.0, "in": b"", "waiting": False}
        selector.register(s, selectors.EVENT_READ, caller)
        callers.append(caller)
    ready.put(failed)
    calls = 0
    start = time.monotonic()
    for i, caller in enumerate(callers):
        caller["due"] = start + period * i / max(1, len(callers))
    while not stop.is_set() and callers:
        now = time.monotonic()
        soonest = now + 0.05
        for caller in callers:
            if caller["waiting"]:
                continue
            if caller["due"] <= now:
                try:
                    caller["socket"].send(caller["request"])
                except OSError:
                    caller["waiting"] = True  # never due again; counted as it is read
                    continue
                caller["waiting"] = True
                caller["due"] += period
                if caller["due"] < now:
                    caller["due"] = now
            else:
                soonest = min(soonest, caller["due"])
        for key, _ in selector.select(max(0.0, soonest - time.monotonic())):
            caller = key.data
            try:
                got = caller["socket"].recv(64 * 1024)
            except BlockingIOError:
                continue
            except OSError:
                got = b""
            if not got:
                selector.unregister(caller["socket"])
                callers.remove(caller)
                failed += 1
                continue
            caller["in"] += got
            while len(caller["in"]) >= HEADER.size:
                length = HEADER.unpack_from(caller["in"])[3]
                if len(caller["in"]) < HEADER.size + length:
                    break
                caller["in"] = caller["in"][HEADER.size + length:]
                caller["waiting"] = False
                calls += 1
    for caller in callers:
        caller["socket"].close()
    results.put((calls, time.monotonic() - start, failed))


class Load:
    """The processes of one load, spread over the load CPUs."""

    def __init__(self, target, per_worker_args, cpus):
        self.stop = multiprocessing.Event()
        self.ready = multiprocessing.Queue()
        self.results = multiprocessing.Queue()
        self.workers = [multiprocessing.Process(target=target, args=args(self.stop, self.ready,
                                                                          self.results, cpus))
                        for args in per_worker_args]
        for worker in self.workers:
            worker.start()

    def cut(self, timeout=30):
        self.stop.set()
        results = []
        for _ in self.workers:
            try:
                results.append(self.results.get(timeout=timeout))
            except Exception:  # a worker that died says nothing
                pass
        for worker in self.workers:
            worker.join(timeout)
            if worker.is_alive():
                worker.kill()
        return results


def split(count, parts):
    parts = max(1, min(parts, count))
    return [count // parts + (1 if i < count % parts else 0) for i in range(parts)]


def start_flood(port, token, kind, reading, count, cpus):
    data = floods.frame(4, bytes(9)) if kind == "root" else floods.frame(10)
    shares = split(count, len(cpus))
    return Load(flood_worker, [
        (lambda stop, ready, results, c, n=n: (port, token, data, n, reading, c, stop, results))
        for n in shares], cpus)


def start_busy(port, token, count, period, cpus):
    shares = split(count, len(cpus))
    load = Load(busy_worker, [
        (lambda stop, ready, results, c, n=n: (port, token, n, period, c, stop, ready, results))
        for n in shares], cpus)
    failed = sum(load.ready.get(timeout=120) for _ in load.workers)
    return load, failed


# ------------------------------------------------------------------------------------------
# The timed client.

class FreshClient:
    """bench/fresh_client_win.exe under Wine, pinned; series of Connect + get + release."""

    def __init__(self, cpu, log):
        program = os.path.join(floods.build_dir(), "bin/fresh_client_win.exe")
        self.process = subprocess.Popen(["taskset", "-c", str(cpu), "wine", program],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=log, text=True, bufsize=1)

    def series(self, samples):
        """`samples` cycles: a Series of their times."""
        self.process.stdin.write(f"{samples}\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline().split()
        if not line or line[0] != "us":
            raise RuntimeError("the timing client ended")
        series = Series()
        for cycle in line[1:]:
            if cycle == "-1":
                series.failed += 1
            else:
                total, connect, get = map(int, cycle.split(","))
                series.cycles.append((total, connect, get, total - connect - get))
        return series

    def close(self):
        try:
            self.process.stdin.write("quit\n")
            self.process.stdin.close()
            self.process.wait(10)
        except (OSError, subprocess.TimeoutExpired):
            self.process.kill()
            self.process.wait()


def median(values):
    return statistics.median(values) if values else float("nan")


class Series:
    """A fresh client's cycles, each (total, Connect, get, release) in µs, and the failed."""

    def __init__(self):
        self.cycles = []
        self.failed = 0

    def add(self, other):
        self.cycles += other.cycles
        self.failed += other.failed

    def step(self, i):
        return median([cycle[i] for cycle in self.cycles])

    def text(self):
        """The total's median and, beside it, each step's."""
        text = (f"{self.step(0) / 1000:.2f} ms (Connect {self.step(1) / 1000:.2f}, get "
                f"{self.step(2) / 1000:.2f}, release {self.step(3) / 1000:.2f})")
        if self.failed:
            text += f", {self.failed} of {len(self.cycles) + self.failed} failed"
        return text


# ------------------------------------------------------------------------------------------
# The rows.

ROWS = [(f"{count} x {what}, {'read' if reading else 'not read'}", "flood", (kind, reading, count))
        for count in (1, 64)
        for kind, what in (("root", "root requests"), ("ping", "pings"))
        for reading in (True, False)]
ROWS.append(("200 busy serial sockets", "busy", (200, 0.0015)))
# The same sockets at a rate the server under Wine keeps up with: whether a fresh client still
# waits when the server is busy but not saturated.
ROWS.append(("200 serial sockets, a call each 100 ms", "busy", (200, 0.1)))


def measure(row, options, log, pooled):
    name, kind, load_args = row
    server, port, token = floods.start_server(log, options.server_cpus)
    client = FreshClient(options.client_cpu, log)
    try:
        client.series(options.samples)  # the first connections of a process warm it up
        idle = client.series(options.samples)
        idle_steps = raw_steps(port, token, options.raw_samples)
        time.sleep(1)
        idle_kib = floods.rss_kib(server.pid)
        load_cpus = cpu_list(options.load_cpus)
        peak_kib = idle_kib
        if kind == "flood":
            flood_kind, reading, count = load_args
            load = start_flood(port, token, flood_kind, reading, count, load_cpus)
            note = ""
        else:
            count, period = load_args
            load, failed_connections = start_busy(port, token, count, period, load_cpus)
            note = f"{failed_connections} connections failed; " if failed_connections else ""
        started = time.monotonic()
        time.sleep(0.3)
        wineserver = wineserver_pid()
        cpu_before = (cpu_seconds(server.pid), cpu_seconds(wineserver) if wineserver else 0.0)
        timed = time.monotonic()
        under = client.series(options.samples)
        timed = time.monotonic() - timed
        under_steps = raw_steps(port, token, options.raw_samples)
        cores = [(cpu_seconds(server.pid) - cpu_before[0]) / timed,
                 ((cpu_seconds(wineserver) - cpu_before[1]) / timed) if wineserver else 0.0]
        # At least 3 s of load, so that a flood's memory is there to see.
        while time.monotonic() < started + 3:
            peak_kib = max(peak_kib, floods.rss_kib(server.pid))
            time.sleep(0.05)
        peak_kib = max(peak_kib, floods.rss_kib(server.pid))
        seconds = time.monotonic() - started
        results = load.cut()
        ratio = under.step(0) / idle.step(0)
        pooled.setdefault(name, (Series(), Series()))
        pooled[name][0].add(idle)
        pooled[name][1].add(under)
        if kind == "flood":
            sent = sum(r[0] for r in results)
            received = sum(r[1] for r in results)
            closed = sum(r[2] for r in results)
            time.sleep(5)
            after_kib = floods.rss_kib(server.pid)
            extra = (f"RSS idle {idle_kib / 1024:.1f} MiB, +{(peak_kib - idle_kib) / 1024:.1f} MiB "
                     f"under the flood, {after_kib / idle_kib:.2f}x idle 5 s after; "
                     f"{sent / seconds / (1 << 20):.0f} MiB/s sent, "
                     f"{received / seconds / (1 << 20):.1f} MiB/s answers read, {closed} closed")
        else:
            calls = sum(r[0] for r in results)
            busy_seconds = max((r[1] for r in results), default=1)
            lost = sum(r[2] for r in results)
            extra = (f"{note}{calls / busy_seconds:.0f} serial calls/s "
                     f"({calls / busy_seconds / count:.0f} per socket, {1 / period:.0f} asked)"
                     + (f", {lost} lost" if lost else ""))
        extra += (f"; server {cores[0]:.2f} cores, wineserver {cores[1]:.2f}; a raw client's "
                  f"steps: {steps_text(under_steps)} (idle {steps_text(idle_steps)})")
        return (f"| {name}, round {{round}} | {under.text()} | {idle.text()} | {ratio:.2f}x | "
                f"{extra} | {load_average()} |")
    finally:
        client.close()
        server.kill()
        server.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--samples", type=int, default=30)
    parser.add_argument("--raw-samples", type=int, default=10,
                        help="a raw client's timed steps beside each series")
    parser.add_argument("--server-cpus", default="0-3")
    parser.add_argument("--client-cpu", type=int, default=4)
    parser.add_argument("--load-cpus", default="5-%d" % (os.cpu_count() - 1))
    parser.add_argument("only", nargs="*", help="only the rows whose name holds one of these")
    options = parser.parse_args()
    if os.cpu_count() < 7:
        options.load_cpus = options.server_cpus  # not enough CPUs to keep them apart
    pin(cpu_list(options.load_cpus))
    rows = [row for row in ROWS if not options.only or any(w in row[0] for w in options.only)]
    log = open(os.environ.get("TAVK_FIGURES_LOG", os.devnull), "a")
    print(f"Server on CPUs {options.server_cpus}, fresh client on {options.client_cpu}, load on "
          f"{options.load_cpus}; {options.samples} cycles a series\n")
    print("| Load | Fresh client beside it | Idle just before | Ratio | Beside | Load avg |")
    print("|---|---|---|---|---|---|")
    pooled = {}
    for round_number in range(1, options.rounds + 1):
        for row in (rows if round_number % 2 else list(reversed(rows))):
            print(measure(row, options, log, pooled).format(round=round_number), flush=True)
    print("\n| Load | Fresh client, all rounds | Idle, all rounds | Ratio |")
    print("|---|---|---|---|")
    for name, _, _ in rows:
        idle, under = pooled[name]
        print(f"| {name} | {under.text()} | {idle.text()} | "
              f"{under.step(0) / idle.step(0):.2f}x |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
