"""What the Python end-to-end scripts share: failing, free loopback ports, bounded waits, winding up, RPC calls."""
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.request


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def free_port(host="127.0.0.1"):
    """A TCP port on `host` that was free a moment ago, for a node that binds it next. Picked at random outside
    the range the kernel hands out to outgoing connections (and to port 0), so that neither another test's
    connection nor another test asking for port 0 can take it in between; tests run side by side."""
    low, high = 32768, 60999
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(x) for x in f.read().split())
    except (OSError, ValueError):
        pass
    first, last = (10000, low - 1) if low > 11000 else (high + 1, 65535)
    for _ in range(200 if first <= last else 0):
        port = random.randint(first, last)
        with socket.socket() as s:
            try:
                s.bind((host, port))
                return port
            except OSError:
                continue
    with socket.socket() as s:  # no room outside the range: one the kernel picks
        s.bind((host, 0))
        return s.getsockname()[1]


def poll_until(what, seconds, check, on_timeout=None):
    """Calls check() every 0.2 s until it is true; a node that is not up yet (an exception) counts as false."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            if check():
                return
        except (OSError, RuntimeError, ValueError):
            pass
        time.sleep(0.2)
    if on_timeout:
        on_timeout()
    fail("timed out waiting for " + what)


def interrupt(proc, seconds=30):
    """Ctrl-C, as a user stops a program; killed when it has not ended within `seconds`."""
    proc.send_signal(signal.SIGINT)
    try:
        proc.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def wind_up(work, ok, consoles=(), node=None):
    """Ends a walk: closes its consoles, stops its node (a Popen) with Ctrl-C, prints the tail of every log
    and screen when the walk failed, and removes its folder unless E2E_KEEP=1."""
    for c in consoles:
        try:
            c.close()
        except OSError:
            pass
    if node and node.poll() is None:
        interrupt(node, 60)
    if not ok:
        for name in sorted(os.listdir(work)):
            if name.endswith((".log", ".screen")) or ".screen." in name:
                with open(os.path.join(work, name), errors="replace") as f:
                    lines = f.read().splitlines()
                if name.endswith(".log"):
                    # A node's dashboard boxes say little of what went wrong; its event lines do.
                    lines = [line for line in lines if line.strip() and not any(c in line for c in "║╔╚╠═")]
                    tail = 120
                else:
                    tail = 40
                print("---- %s (last %d lines)\n%s" % (name, tail, "\n".join(lines[-tail:])), file=sys.stderr)
    if os.environ.get("E2E_KEEP") != "1":
        shutil.rmtree(work, ignore_errors=True)


def rpc_result(port, method, params="[]", timeout=20):
    """One JSON-RPC call to a node on 127.0.0.1 without credentials; its error becomes a RuntimeError."""
    body = '{"jsonrpc":"2.0","id":"1","method":"%s","params":%s}' % (method, params)
    req = urllib.request.Request("http://127.0.0.1:%d/" % port, data=body.encode(),
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=timeout) as r:
        reply = json.loads(r.read().decode())
    if reply.get("error"):
        raise RuntimeError(reply["error"]["message"])
    return reply["result"]


if __name__ == "__main__":
    # For the shell scripts: "e2e.py free_port [HOST]" prints a port as free_port gives it.
    if len(sys.argv) in (2, 3) and sys.argv[1] == "free_port":
        print(free_port(*sys.argv[2:]))
    else:
        fail("usage: e2e.py free_port [HOST]")
