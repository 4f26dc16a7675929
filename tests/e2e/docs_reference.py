#!/usr/bin/env python3
"""docs/configuration.md and docs/rpc.md, replayed against real zelmord processes.

configuration.md: its example file, with the lines of its table of reported values added, starts a node (ports
replaced by free ones, its seed node by a listener of this script's own on the documented address, HOME pointed
at a scratch folder so that ~/.zelmor is new); every documented warning must
appear, the log file inside the new data directory must hold the whole start, and the node must answer with the
file's credentials. Every row of "Settings the node refuses" is then run as written and must end with exit
code 1 and the documented line, before the node listens.

rpc.md: against that node, every row of every method's error table is sent and the message compared with the
documented one, and every example whose documented reply is an error is sent as written and compared byte for
byte. No reply may show a library's own text.
"""
import base64
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from e2e import fail, free_port, interrupt, poll_until  # noqa: E402

BIN = os.environ.get("ZELMOR_BIN", "")
SRC = os.environ.get("ZELMOR_SRC", os.path.join(os.path.dirname(__file__), "..", ".."))
LEAKS = ("stoul", "stoi", "deserialize", "Not enough")


def read(path):
    with open(os.path.join(SRC, path), encoding="utf-8") as f:
        return f.read()


def spans(cell):
    return re.findall(r"`([^`]*)`", cell)


def table_rows(text, header):
    """The rows of the markdown table whose header line is `header`, as lists of cells."""
    start = text.find(header)
    if start < 0:
        fail("table not found: " + header)
    rows = []
    for line in text[start:].splitlines()[2:]:
        if not line.startswith("|"):
            break
        rows.append([c.strip() for c in line.strip()[1:-1].split("|")])
    return rows


# ---- configuration.md ------------------------------------------------------------------------------

class Work:
    def __init__(self, root):
        self.root = root
        self.home = os.path.join(root, "home")
        self.elsewhere = os.path.join(root, "elsewhere")  # the node is started here, away from its files
        os.makedirs(self.home)
        os.makedirs(self.elsewhere)
        self.env = dict(os.environ, HOME=self.home)

    def run(self, args, seconds=60):
        try:
            r = subprocess.run([os.path.join(BIN, "zelmord")] + args, cwd=self.elsewhere, env=self.env,
                               stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=seconds)
        except subprocess.TimeoutExpired:
            fail("zelmord %s did not end within %d s" % (" ".join(args), seconds))
        return r.returncode, r.stdout + r.stderr, r.stderr


def example_file(doc):
    m = re.search(r"## The file\n.*?```\n(.*?)```", doc, re.S)
    if not m:
        fail("configuration.md has no example file")
    return m.group(1)


class SilentSeed:
    """A listener that takes the node's connections and never answers: the documented seed node, on the
    documented address but a port this script holds, so that no other program on the machine can serve the
    node blocks or peers."""

    def __init__(self, host):
        self.sock = socket.socket()
        self.sock.bind((host, 0))
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.held = []
        self.stopping = False
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while not self.stopping:
            try:
                self.held.append(self.sock.accept()[0])
            except socket.timeout:
                pass

    def close(self):
        self.stopping = True
        self.thread.join()
        for c in self.held + [self.sock]:
            c.close()


# The example file's lines that would reach beyond the script's own processes, as documented, and what the
# walk puts in their place.
DOCUMENTED_SEED = "127.0.0.2", 8333


def start_documented_node(work, doc, seed):
    """The example file plus the documented bad lines; returns (process, rpc port, conf path, output path)."""
    p2p, rpc = free_port(), free_port()
    own = {"port=8333": "port=%d" % p2p, "rpcport=8332": "rpcport=%d" % rpc,
           "addnode=%s:%d" % DOCUMENTED_SEED: "addnode=%s:%d" % (DOCUMENTED_SEED[0], seed.port)}
    lines = example_file(doc).splitlines()
    for documented in own:
        if documented not in lines:
            fail("the example file no longer has the line %s" % documented)
    text = "".join(own.get(line, line) + "\n" for line in lines)
    warnings = table_rows(doc, "| file line | the node says (standard error) |")
    if len(warnings) < 4:
        fail("configuration.md: the table of reported values is incomplete")
    for line, _ in warnings:
        text += spans(line)[0] + "\n"
    conf = os.path.join(work.root, "zelmord.conf")
    with open(conf, "w") as f:
        f.write(text)
    out_path = os.path.join(work.root, "documented.out")
    err_path = os.path.join(work.root, "documented.err")
    proc = subprocess.Popen([os.path.join(BIN, "zelmord"), "--config", conf], cwd=work.elsewhere, env=work.env,
                            stdin=subprocess.DEVNULL, stdout=open(out_path, "w"), stderr=open(err_path, "w"))
    return proc, rpc, conf, out_path, err_path, warnings


def check_documented_node(work, conf, out_path, err_path, warnings):
    with open(err_path) as f:
        err = f.read()
    with open(out_path) as f:
        out = f.read()
    for _, says in warnings:
        line = spans(says)[0].replace("<file>", conf)
        if line not in err.splitlines():
            fail("the node did not say on standard error: %s\n%s" % (line, err))
    # A log file inside a data directory this start created holds the whole start, summary included.
    log = os.path.join(work.home, ".zelmor", "zelmord.log")
    if not os.path.exists(log):
        fail("no log file at " + log)
    with open(log) as f:
        logged = f.read()
    for line in ("Starting Zelmor Core Node...", "Data Directory:   " + os.path.join(work.home, ".zelmor"),
                 "Listen:           Yes (this machine only: 127.0.0.1)"):
        if line not in logged.splitlines():
            fail("the log file lacks the start-up line: %s" % line)
    if "[Logger] Cannot open log file" in out + err:
        fail("the log file could not be opened at start")
    for leak in LEAKS:
        if leak in out + err:
            fail("the node printed the library text %r" % leak)
    print("   example file: %d warnings as documented, log file holds the start" % len(warnings))


def run_refusals(work, doc, running_dir):
    rows = table_rows(doc, "| command | file lines | the node says |")
    if len(rows) < 12:
        fail("configuration.md: the table of refused settings is incomplete")
    for n, (command, lines, says) in enumerate(rows):
        command, expected = spans(command)[0], spans(says)[0]
        case = os.path.join(work.root, "refusal%d" % n)
        os.makedirs(case)
        conf = os.path.join(case, "zelmord.conf")
        file_lines = spans(lines)
        if file_lines:
            keys = {l.split("=", 1)[0] for l in file_lines}
            # Free ports for whatever the row leaves at its default, so a node that got further binds nothing
            # another test holds.
            extra = ["%s=%d" % (k, free_port()) for k in ("port", "rpcport") if k not in keys]
            with open(conf, "w") as f:
                f.write("\n".join(file_lines + extra + ["p2p_bind=127.0.0.1"]) + "\n")
        if not command.startswith("zelmord"):
            fail("refusal row does not start with zelmord: " + command)
        args = command.split()[1:]
        args = [a.replace("<file>", conf).replace("<dir>", running_dir) for a in args]
        # The script's own options go first, so that the row's last argument stays last.
        mine = ["--bind", "127.0.0.1"]
        if "<dir>" not in command:
            mine += ["--datadir", os.path.join(case, "data")]
        args = mine + args
        code, output, _ = work.run(args)
        line = expected.replace("<file>", conf).replace("<folder>", case).replace("<dir>", running_dir)
        if code != 1:
            fail("%s %s: exit code %d, not 1\n%s" % (command, " ".join(file_lines), code, output))
        if line not in output.splitlines():
            fail("%s %s: no line %r\n%s" % (command, " ".join(file_lines), line, output))
        if "listening on port" in output:
            fail("%s: claims to listen\n%s" % (command, output))
        print("   %-32s %-40s -> exit 1: %s" % (command, " ".join(file_lines), line[:70]))
    return len(rows)


# ---- rpc.md ----------------------------------------------------------------------------------------

def method_sections(doc):
    parts = re.split(r"^### `([a-z]+)`$", doc, flags=re.M)
    return dict(zip(parts[1::2], parts[2::2]))


def replay_rpc(doc, rpc_call):
    replayed = 0
    for method, section in method_sections(doc).items():
        if "| params | error message |" not in section:
            continue
        for params, message in table_rows(section, "| params | error message |"):
            params, message = spans(params)[0], spans(message)[0]
            got = rpc_call(method, params).get("error", {}).get("message")
            if got != "Error: " + message:
                fail("%s %s: documented %r, the node says %r" % (method, params, message, got))
            replayed += 1
    # Examples whose documented reply is an error hold on any chain: sent as written, compared whole.
    example = re.compile(r"```sh\ncurl [^\n]*--data-binary '(?P<request>[^']*)' http://127\.0\.0\.1:8332/\n```\n\n"
                         r"```json\n(?P<reply>[^\n]*)\n```\n")
    errors = 0
    for m in example.finditer(doc):
        documented = m.group("reply")
        if '"error"' not in documented:
            continue
        request = json.loads(m.group("request"))
        reply = rpc_call(request["method"], json.dumps(request["params"]), raw=True)
        if reply != documented:
            fail("%s example: documented %s, the node says %s" % (request["method"], documented, reply))
        errors += 1
    if replayed < 40 or errors < 3:
        fail("rpc.md: only %d error rows and %d error examples found" % (replayed, errors))
    print("   rpc.md: %d documented errors and %d error examples answered as written" % (replayed, errors))


def main():
    if not BIN:
        fail("ZELMOR_BIN must name the build directory")
    config_doc, rpc_doc = read("docs/configuration.md"), read("docs/rpc.md")
    user, password = "alice", "use-a-long-random-password"
    if "rpcuser=%s\nrpcpassword=%s\n" % (user, password) not in example_file(config_doc):
        fail("the example file no longer sets the credentials this script uses")
    root = tempfile.mkdtemp(prefix="zelmor-docs.")
    work = Work(root)
    node = seed = None
    try:
        print("== configuration.md: the example file and its reported values")
        seed = SilentSeed(DOCUMENTED_SEED[0])
        node, port, conf, out_path, err_path, warnings = start_documented_node(work, config_doc, seed)
        auth = "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()

        def rpc_call(method, params, raw=False):
            body = '{"jsonrpc":"2.0","id":"1","method":"%s","params":%s}' % (method, params)
            req = urllib.request.Request("http://127.0.0.1:%d/" % port, data=body.encode(),
                                         headers={"Content-Type": "application/json", "Authorization": auth})
            with urllib.request.urlopen(req, timeout=30) as r:
                text = r.read().decode()
            for leak in LEAKS:
                if leak in text:
                    fail("%s %s: the reply shows the library text %r: %s" % (method, params, leak, text))
            return text if raw else json.loads(text)

        poll_until("the documented node's RPC", 120, lambda: rpc_call("getblockcount", "[]").get("result") == 0)
        check_documented_node(work, conf, out_path, err_path, warnings)

        print("== configuration.md: settings the node refuses")
        run_refusals(work, config_doc, os.path.join(work.home, ".zelmor"))

        print("== rpc.md: every documented error")
        replay_rpc(rpc_doc, rpc_call)

        if not seed.held:
            fail("the documented node never dialled its seed node")
        print("   the seed node of the example file was dialled")
        interrupt(node)
        if node.returncode != 0:
            fail("the documented node exit code %d" % node.returncode)
        node = None
    finally:
        if node is not None and node.poll() is None:
            node.kill()
        if seed is not None:
            seed.close()
        if os.environ.get("E2E_KEEP") != "1":
            shutil.rmtree(root, ignore_errors=True)
    print("PASS")


if __name__ == "__main__":
    main()
