#!/usr/bin/env python3
"""The user guide, checked against the programs.

Static checks: docs/rpc.md documents exactly the server's method table, docs/configuration.md names every
configuration key and node option, docs/zelmord.service passes systemd-analyze (where it exists).

Live run (real processes on 127.0.0.x, free ports): the README's quick start, with the same programs, options
and answers the README gives (two wallets in their own folders, a miner paying alice, alice pays bob, every
example of docs/rpc.md replayed and its reply compared in shape with the documented one, bob pays alice with a
message, alice sends bob a file), the README's HTLC section with the same wallets (alice locks coins for bob, her
screen's block typed into bob's form as it stands, bob claims with her secret), then the README's RPC
credentials and TLS section command by command, on its own node, data directory and free ports.

With --update-docs the documented replies and example values are rewritten from this run.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from e2e import fail, free_port, interrupt, poll_until  # noqa: E402

BIN = os.environ.get("ZELMOR_BIN", "")
SRC = os.environ.get("ZELMOR_SRC", os.path.join(os.path.dirname(__file__), "..", ".."))
UPDATE = "--update-docs" in sys.argv
PASSWORD = "guide1pass"
ANSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")


def read(path):
    with open(os.path.join(SRC, path), encoding="utf-8") as f:
        return f.read()


# ---- static checks ---------------------------------------------------------------------------------

def method_table():
    names = set()
    for name in os.listdir(os.path.join(SRC, "rpc")):
        if name.endswith(".cpp"):
            names.update(re.findall(r'register_method\("([a-z]+)"', read("rpc/" + name)))
    return names


def documented_methods(doc):
    return re.findall(r"^### `([a-z]+)`$", doc, re.M)


def check_method_reference(doc):
    table, documented = method_table(), documented_methods(doc)
    if len(table) != 21:
        fail("expected the server's twenty-one methods, found %d" % len(table))
    if len(documented) != len(set(documented)):
        fail("docs/rpc.md documents a method twice")
    if set(documented) != table:
        fail("docs/rpc.md and the method table differ: missing %s, unknown %s"
             % (sorted(table - set(documented)), sorted(set(documented) - table)))


def check_configuration_reference():
    doc = read("docs/configuration.md")
    keys = set(re.findall(r'key == "([a-z_]+)"', read("node/node_config.cpp")))
    options = set(re.findall(r'"(--[a-z0-9]+)"', read("node/main.cpp")))
    if len(keys) < 20 or len(options) < 12:
        fail("the key or option lists could not be read (%d keys, %d options)" % (len(keys), len(options)))
    for word in sorted(keys):
        if "`%s`" % word not in doc:
            fail("docs/configuration.md does not name the key %s" % word)
    for word in sorted(options):
        if "`%s" % word not in doc:
            fail("docs/configuration.md does not name the option %s" % word)


def check_service_file(work):
    tool = shutil.which("systemd-analyze")
    if not tool:
        print("systemd-analyze not installed: service file not verified")
        return
    unit = read("docs/zelmord.service").replace("/usr/local/bin/zelmord", os.path.join(BIN, "zelmord"))
    path = os.path.join(work, "zelmord.service")
    with open(path, "w") as f:
        f.write(unit)
    run = subprocess.run([tool, "verify", path], capture_output=True, text=True)
    complaints = [l for l in (run.stdout + run.stderr).splitlines() if "zelmord.service" in l]
    if run.returncode != 0 or complaints:
        fail("systemd-analyze verify: " + (run.stdout + run.stderr))


# ---- processes -------------------------------------------------------------------------------------

class Guide:
    def __init__(self, work):
        self.work = work
        self.procs = []
        self.rpc_port = free_port("127.0.0.1")
        self.p2p_port = free_port("127.0.0.1")

    def start(self, args, log):
        p = subprocess.Popen(args, cwd=self.work, stdin=subprocess.DEVNULL,
                             stdout=open(os.path.join(self.work, log), "w"), stderr=subprocess.STDOUT)
        self.procs.append(p)
        return p

    def stop_all(self):
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGINT)
        for p in self.procs:
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()

    def call(self, body, port=None):
        req = urllib.request.Request("http://127.0.0.1:%d/" % (port or self.rpc_port), data=body.encode(),
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.read().decode()

    def rpc(self, method, params="[]"):
        reply = json.loads(self.call('{"jsonrpc":"2.0","id":"1","method":"%s","params":%s}' % (method, params)))
        if "error" in reply:
            raise RuntimeError(reply["error"]["message"])
        return reply["result"]

    def wait_for(self, what, seconds, check):
        poll_until(what, seconds, check, on_timeout=self.dump)

    def mine_until(self, what, seconds, check, address):
        """Runs the README's miner until check() holds, then stops it (Ctrl-C), as the README allows.

        A miner left running would raise the difficulty at every retarget until blocks take minutes."""
        log = "miner-%d.log" % len(self.procs)
        miner = self.start([os.path.join(BIN, "zelmor-miner"), "--address", address, "--rpcport",
                            str(self.rpc_port), "--threads", "2"], log)
        try:
            self.wait_for(what, seconds, check)
        finally:
            interrupt(miner)
        with open(os.path.join(self.work, log), errors="replace") as f:
            return ANSI.sub("", f.read())

    def dump(self):
        for name in sorted(os.listdir(self.work)):
            if name.endswith((".log", ".out")):
                with open(os.path.join(self.work, name), errors="replace") as f:
                    text = ANSI.sub("", f.read())
                print("---- %s (last 40 lines)\n%s" % (name, "\n".join(text.splitlines()[-40:])), file=sys.stderr)

    def wallet(self, who, answers, background=False):
        """Runs a wallet in its own folder, as the README does, with the typed answers."""
        folder = os.path.join(self.work, who)
        os.makedirs(folder, exist_ok=True)
        out = open(os.path.join(self.work, "%s-%d.out" % (who, len(self.procs))), "w")
        p = subprocess.Popen([os.path.join(BIN, "zelmor-wallet"), "--rpcport", str(self.rpc_port)], cwd=folder,
                             stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT, text=True)
        self.procs.append(p)
        p.stdin.write("\n".join(answers) + "\n")
        p.stdin.close()
        if background:
            return p, out.name
        try:
            p.wait(timeout=240)
        except subprocess.TimeoutExpired:
            self.dump()
            fail("%s's wallet did not finish" % who)
        with open(out.name, errors="replace") as f:
            text = ANSI.sub("", f.read())
        if p.returncode != 0:
            self.dump()
            fail("%s's wallet exit code %d" % (who, p.returncode))
        return text


def expect(text, pattern, what):
    m = re.search(pattern, text, re.M)
    if not m:
        print(text[-3000:], file=sys.stderr)
        fail(what)
    return m


# ---- documented replies ----------------------------------------------------------------------------

EXAMPLE = re.compile(r"```sh\ncurl [^\n]*--data-binary '(?P<request>[^']*)' http://127\.0\.0\.1:8332/\n```\n\n"
                     r"```json\n(?P<reply>[^\n]*)\n```\n")


def shape(value):
    if isinstance(value, bool):
        return "bool"
    if isinstance(value, (int, float)):
        return "number"
    if isinstance(value, str):
        return "string"
    if value is None:
        return "null"
    if isinstance(value, list):
        return ["list", shape(value[0]) if value else None]
    return {k: shape(v) for k, v in value.items()}


def same_shape(documented, live):
    """Equal shapes; an empty list matches a list of anything."""
    if isinstance(documented, list) and isinstance(live, list):
        return documented[1] is None or live[1] is None or same_shape(documented[1], live[1])
    if isinstance(documented, dict) and isinstance(live, dict):
        return documented.keys() == live.keys() and all(same_shape(documented[k], live[k]) for k in documented)
    return documented == live


def example_values(doc):
    rows = dict(re.findall(r"^\| (alice|bob|payment|block|height) \| `([^`]*)`", doc, re.M))
    if len(rows) != 5:
        fail("docs/rpc.md: the table of example values is incomplete")
    return rows


def replay_examples(guide, doc, now):
    then = example_values(doc)
    seen = set()

    def substitute(request):
        for name, value in then.items():
            if name == "height":
                request = request.replace("[%s]" % value, "[%s]" % now[name])
            else:
                request = request.replace(value, now[name])
        return request

    def check(m):
        request = json.loads(m.group("request"))
        seen.add(request["method"])
        live_text = guide.call(substitute(m.group("request")))
        documented, live = json.loads(m.group("reply")), json.loads(live_text)
        if not same_shape(shape(documented), shape(live)):
            fail("%s: the reply %s does not have the documented shape %s"
                 % (request["method"], live_text[:600], m.group("reply")[:600]))
        if UPDATE:
            return m.group(0).replace(m.group("reply"), live_text)
        return m.group(0)

    new_doc = EXAMPLE.sub(check, doc)
    missing = set(documented_methods(doc)) - seen
    if missing:
        fail("docs/rpc.md has no replayable example for " + ", ".join(sorted(missing)))
    if UPDATE:
        for name, value in then.items():
            new_doc = new_doc.replace("| %s | `%s`" % (name, value), "| %s | `%s`" % (name, now[name]))
            if name == "height":
                new_doc = new_doc.replace('"params":[%s]' % value, '"params":[%s]' % now[name])
            else:
                new_doc = new_doc.replace(value, now[name])
        with open(os.path.join(SRC, "docs/rpc.md"), "w", encoding="utf-8") as f:
            f.write(new_doc)
    return len(seen)


# ---- the quick start -------------------------------------------------------------------------------

def check_readme_commands(readme):
    for command in ("bash scripts/run.sh", "../build/zelmor-wallet --rpcport 8332",
                    "build/zelmor-miner --address <alice's address> --threads 2"):
        if command not in readme:
            fail("the README's quick start no longer says: " + command)
    for promise in ("SUCCESSFUL TRANSACTION", "Available: 5.00000000 ZMR", "FILE SENT SUCCESSFULLY",
                    "`Blocks Found:`", "`Stale Blocks:`", "8 ZMR for every block found", "echo hello > alice/hello.txt",
                    "File downloaded successfully.", "Saved in: znft_received/hello.txt"):
        if promise not in readme:
            fail("the README no longer promises: " + promise)


def quick_start(guide, doc):
    bin_ = lambda name: os.path.join(BIN, name)
    # The README's node, on a free port instead of 8333/8332, and a second node so that peers show.
    guide.start([bin_("zelmord"), "--datadir", "data", "--bind", "127.0.0.1", "--port", str(guide.p2p_port),
                 "--rpcport", str(guide.rpc_port)], "node.log")
    guide.wait_for("the node's RPC", 120, lambda: guide.rpc("getblockcount") >= 0)
    guide.start([bin_("zelmord"), "--datadir", "data2", "--bind", "127.0.0.2", "--port", str(free_port("127.0.0.2")),
                 "--rpcport", str(free_port("127.0.0.1")), "--addnode", "127.0.0.1:%d" % guide.p2p_port],
                "node2.log")
    guide.wait_for("the second node", 120, lambda: len(guide.rpc("getpeerinfo")) >= 1)

    created = {}
    for who in ("alice", "bob"):
        text = guide.wallet(who, ["1", PASSWORD, PASSWORD, "", "0"])
        expect(text, r"Status: CONNECTED \(Node: 127\.0\.0\.1:%d\)" % guide.rpc_port, who + " not connected")
        created[who] = expect(text, r"^  Address: (1\w+)$", who + "'s address").group(1)
    alice, bob = created["alice"], created["bob"]

    mined = guide.mine_until("alice's first blocks", 240,
                             lambda: guide.rpc("getbalance", '["%s"]' % alice)["balance_satoshis"] >= 1600000000,
                             alice)
    # What the README promises: 8 ZMR for every block the miner's final statistics count as found; stale
    # blocks pay nothing.
    found = int(expect(mined, r"^  Blocks Found:    (\d+)$", "the miner's final count of blocks").group(1))
    expect(mined, r"^  Stale Blocks:    \d+$", "the miner's final count of stale blocks")
    text = guide.wallet("alice", [PASSWORD, "1", "", "0"])
    expect(text, r"^  Available: %d\.00000000 ZMR" % (8 * found), "alice's balance of 8 ZMR a found block")

    text = guide.wallet("alice", [PASSWORD, "3", bob, "5", "n", "s", "", "0"])
    expect(text, r"SUCCESSFUL TRANSACTION", "alice's payment")
    payment = expect(text, r"^TXID: ([0-9a-f]{64})$", "the payment's id").group(1)
    guide.mine_until("the payment in a block", 120, lambda: guide.rpc("gettransaction", '["%s"]' % payment), alice)
    block = guide.rpc("gettransaction", '["%s"]' % payment)
    text = guide.wallet("bob", [PASSWORD, "1", "", "0"])
    expect(text, r"^  Available: 5\.00000000 ZMR", "bob's balance")

    now = {"alice": alice, "bob": bob, "payment": payment, "block": block["blockhash"],
           "height": str(block["blockheight"])}
    replayed = replay_examples(guide, doc, now)

    text = guide.wallet("bob", [PASSWORD, "3", alice, "1", "s", "thanks for the coins", "s", "", "0"])
    expect(text, r"SUCCESSFUL TRANSACTION", "bob's payment with a message")
    thanks = expect(text, r"^TXID: ([0-9a-f]{64})$", "the message payment's id").group(1)
    guide.mine_until("the message in a block", 120, lambda: guide.rpc("gettransaction", '["%s"]' % thanks), alice)
    # The README: her history, ten at a time and paged with m, lists bob's payment and her own, confirmed; then
    # her chats show bob's message.
    records = len(guide.rpc("listtransactions", '["%s", 0]' % alice))
    pages = (records + 9) // 10
    text = guide.wallet("alice", [PASSWORD, "5"] + ["m"] * (pages - 1) + ["", "12", "0", "", "0"])
    # How many blocks the miner found varies, so the first page may hold fewer than ten.
    expect(text, r"\nLast %d transactions:\n" % min(10, records), "alice's history")
    expect(text, r"^TXID:     %s\nType:     RECIBED\nAmount: 1\.00000000 ZMR\nStatus:   Confirmed \(\d+ conf\)\n"
           r"Message: \"thanks for the coins\"$" % thanks, "bob's payment in alice's history")
    # Her own record keeps the fee she paid beside the amount.
    expect(text, r"^TXID:     %s\nType:     SENT\nAmount: 5\.\d{8} ZMR\nFee:      0\.\d{8} ZMR\nStatus:   Confirmed" % payment,
           "alice's payment to bob in her history")
    # Newest first, so the confirmations never fall down the list (equal ones share a block).
    counts = [int(n) for n in re.findall(r"^Status:   Confirmed \((\d+) conf\)$", text, re.M)]
    if len(counts) != records or counts != sorted(counts):
        fail("alice's history lists %d of %d records, in this order of confirmations: %s" % (len(counts), records,
                                                                                            counts))
    expect(text, r"thanks for the coins", "alice does not see bob's message")

    subprocess.run(["bash", "-c", "echo hello > alice/hello.txt"], cwd=guide.work, check=True)  # the README's line
    serve_port = free_port("127.0.0.1")
    sender, sender_out = guide.wallet("alice", [PASSWORD, "13", bob, "hello.txt", "127.0.0.1", str(serve_port),
                                                "s", "", "0"], background=True)
    guide.mine_until("the announcement in a block", 180, lambda: announced(guide, bob), alice)
    text = guide.wallet("bob", [PASSWORD, "14", "2", "1", "", "0", "", "0"])
    expect(text, r"^File downloaded successfully\.\n  Saved in: znft_received/hello\.txt$", "bob's download")
    with open(os.path.join(guide.work, "bob", "znft_received", "hello.txt")) as f:
        if f.read() != "hello\n":
            fail("the file bob received differs")
    try:
        sender.wait(timeout=120)
    except subprocess.TimeoutExpired:
        guide.dump()
        fail("alice's wallet did not finish sending")
    with open(sender_out, errors="replace") as f:
        expect(ANSI.sub("", f.read()), r"FILE SENT SUCCESSFULLY", "alice's send")
    return replayed, alice, bob


# ---- a hash-time-locked payment --------------------------------------------------------------------

HTLC_START, HTLC_END = "## A hash-time-locked payment (HTLC)", "## Running several nodes"


def htlc_steps(readme):
    """The README's HTLC section, whitespace folded: the steps it promises, checked before they are run."""
    start, end = readme.find(HTLC_START), readme.find(HTLC_END)
    if start < 0 or end < start:
        fail("the README has no HTLC section")
    section = readme[start:end]
    words = " ".join(section.split())
    for promise in (
            "In alice's wallet: `15` (HTLC / Atomic Swap), `1` (Create HTLC), `2` (the amount), bob's address, `6` "
            "(hours until alice may take the coins back), a note such as `for bob` (or just Enter), and `s` to "
            "confirm.",
            "Her screen shows the secret as `Preimage:`",
            "Run the miner until a block holds the funding transaction.",
            "`4` (List HTLCs) in alice's HTLC menu shows her record whole, with its hash, script and status",
            "In bob's wallet: `15`, `5` (Add incoming HTLC record), then the six values of alice's block, one per "
            "question, in the order shown, and a note (or Enter). The wallet prints `Record saved. Use option 2 to "
            "claim once you receive the preimage.`",
            "the 64 hex digits after `Preimage:` on her screen",
            "In bob's HTLC menu: `2` (Claim HTLC), `1` (the record), the preimage, Enter (his own address), and `s` "
            "to confirm: `HTLC CLAIMED SUCCESSFULLY`. After the next block (run the miner again), bob's `1. View "
            "Balance` shows 1.99960000 ZMR more"):
        if promise not in words:
            fail("the README's HTLC section no longer says: " + promise)
    m = re.search(r"```text\n(Give these to the recipient[^\n]*)\n(.*?)```", section, re.S)
    if not m:
        fail("the README's HTLC section does not show the block for the recipient")
    labels = [line.split(":")[0].strip() for line in m.group(2).splitlines()]
    return m.group(1), labels


def htlc_section(guide, readme, alice, bob):
    heading, labels = htlc_steps(readme)
    # alice: 15, 1, 2, bob's address, 6, a note, s; then back out of the menus.
    text = guide.wallet("alice", [PASSWORD, "15", "1", "2", bob, "6", "for bob", "s", "0", "", "", "0"])
    expect(text, r"HTLC CREATED SUCCESSFULLY", "alice's HTLC")
    preimage = expect(text, r"^Preimage:     ([0-9a-f]{64})$", "the secret on alice's screen").group(1)
    # Her screen ends with the block the README shows: its heading, then one line a value, in the same order.
    at = text.rfind(heading + "\n")
    if at < 0:
        fail("alice's screen has no block for the recipient")
    lines = text[at:].splitlines()[1:1 + len(labels)]
    shown = [line.split(":")[0].strip() for line in lines]
    if shown != labels:
        fail("alice's block for bob has the labels %s, the README %s" % (shown, labels))
    values = [line.split(":", 1)[1].strip() for line in lines]
    funding, vout, amount, payment_hash, expiry, script = values
    if vout != "0" or amount != "2.00000000" or len(script) != 190:
        fail("alice's block for bob: %s" % values)
    if preimage in text[at:]:
        fail("the block for bob carries the secret")
    guide.mine_until("the HTLC funding in a block", 120,
                     lambda: guide.rpc("gettransaction", '["%s"]' % funding).get("blockhash"), alice)

    text = guide.wallet("alice", [PASSWORD, "15", "4", "0", "", "", "0"])
    expect(text, r"^      Payment hash: %s\n      Script: %s$" % (payment_hash, script), "alice's record shown whole")

    # bob: 15, 5, the six values as alice's screen shows them, a note.
    text = guide.wallet("bob", [PASSWORD, "15", "5"] + values + ["from alice", "0", "", "", "0"])
    expect(text, r"Record saved\. Use option 2 to claim once you receive the preimage\.", "bob's record")

    before = guide.rpc("getbalance", '["%s"]' % bob)["balance_satoshis"]
    text = guide.wallet("bob", [PASSWORD, "15", "2", "1", preimage, "", "s", "0", "", "", "0"])
    expect(text, r"HTLC CLAIMED SUCCESSFULLY", "bob's claim")
    claim = expect(text, r"^Claim TXID: ([0-9a-f]{64})$", "the claim's id").group(1)
    guide.mine_until("the claim in a block", 120,
                     lambda: guide.rpc("gettransaction", '["%s"]' % claim).get("blockhash"), alice)
    after = before + 200000000 - 40000
    text = guide.wallet("bob", [PASSWORD, "1", "", "0"])
    expect(text, r"^  Available: %d\.%08d ZMR" % (after // 100000000, after % 100000000),
           "bob's balance 1.99960000 ZMR higher after the claim")
    print("HTLC section done: funded, noted down from alice's screen, claimed")


# ---- RPC credentials and TLS ----------------------------------------------------------------------

SECURE_P2P, SECURE_RPC = "8353", "8352"


def secure_section(guide, readme):
    """The README's credentials and TLS section, command by command as written, on free ports in place of its
    own, after the quick start (whose node keeps running)."""
    start, end = readme.find("## RPC credentials and TLS"), readme.find("## Files")
    if start < 0 or end < start:
        fail("the README has no section on RPC credentials and TLS")
    section = readme[start:end]
    if "Stop that node with Ctrl-C and start it again with the same command" not in section:
        fail("the README no longer restarts the node after the TLS step")
    blocks = re.findall(r"```sh\n(.*?)```", section, re.S)
    if len(blocks) != 4:
        fail("the credentials and TLS section should have four command blocks, found %d" % len(blocks))
    p2p, rpc = str(free_port("127.0.0.1")), str(free_port("127.0.0.1"))

    def local(text):
        text = text.replace(SECURE_P2P, p2p).replace(SECURE_RPC, rpc)
        return re.sub(r"(?m)^build/", BIN + "/", text)

    def shell(text, waiting=False):
        run = subprocess.run(["bash", "-euo", "pipefail", "-c", local(text)], cwd=guide.work, capture_output=True,
                             text=True, timeout=120)
        if run.returncode != 0:
            if waiting:
                raise RuntimeError(run.stderr)
            guide.dump()
            fail("README command failed (%d): %s\n%s" % (run.returncode, text, run.stderr))
        return run.stdout

    node_line = [l for l in blocks[0].splitlines() if l.startswith("build/zelmord ")]
    if len(node_line) != 1:
        fail("the first block should start one node")

    def start_node():
        return guide.start(local(node_line[0]).split(), "secure-%d.log" % len(guide.procs))

    def height_reply(command):
        out = shell(command, waiting=True)
        return re.fullmatch(r'\{"id":"1","jsonrpc":"2\.0","result":\d+\}\n?', out) is not None

    # 1: the configuration file, then the node.
    shell("\n".join(l for l in blocks[0].splitlines() if l != node_line[0]))
    node = start_node()
    # 2: with credentials the height, without them 401.
    with_auth, without = blocks[1].strip().splitlines()
    guide.wait_for("the node with credentials", 120, lambda: height_reply(with_auth))
    code = shell(without).strip()
    if code != "401":
        fail("a call without credentials got HTTP %s, not 401" % code)
    # 3: key, certificate and their lines in the file; then the restart the text asks for.
    shell(blocks[2])
    node.send_signal(signal.SIGINT)
    if node.wait(timeout=60) != 0:
        guide.dump()
        fail("the node with credentials did not stop cleanly")
    start_node()
    # 4: HTTPS with the certificate and the credentials.
    guide.wait_for("the node over TLS", 120, lambda: height_reply(blocks[3].strip()))
    print("credentials and TLS section done")


def announced(guide, bob):
    # The announcement is a transaction to bob that carries a message; bob finds it once a block holds it.
    return any(entry["has_message"]
               for entry in guide.rpc("listtransactions", '["%s", 0]' % bob))


def main():
    if not BIN:
        fail("ZELMOR_BIN must name the build directory")
    doc = read("docs/rpc.md")
    check_method_reference(doc)
    check_configuration_reference()
    readme = read("README.md")
    check_readme_commands(readme)
    htlc_steps(readme)
    work = tempfile.mkdtemp(prefix="zelmor-guide.")
    guide = Guide(work)
    try:
        check_service_file(work)
        replayed, alice, bob = quick_start(guide, doc)
        print("quick start done; %d documented methods replayed" % replayed)
        htlc_section(guide, readme, alice, bob)
        secure_section(guide, readme)
    finally:
        guide.stop_all()
        if os.environ.get("E2E_KEEP") != "1":
            shutil.rmtree(work, ignore_errors=True)
    print("OK")


if __name__ == "__main__":
    main()
