#!/usr/bin/env python3
"""The wallet never pays twice or loses a swap when the node stalls or restarts.

Real processes on 127.0.0.1 (free ports): one zelmord, zelmor-miner for blocks, and two zelmor-wallet
programs (alice and bob, each in its own folder) driven in pseudo-terminals as a user types:

1. alice pays bob 1 ZMR while the node is stopped (SIGSTOP) past the wallet's time-out; once the node
   runs again she reconnects and sends the payment again. Exactly one payment reaches the chain.
2. alice pays bob 2 ZMR and the node restarts before a block: her history says the payment was
   dropped, she sends it again, and exactly that one is mined.
3. alice locks 0.5 ZMR for bob behind a secret; bob claims it and the node restarts before a block:
   bob's list says the claim was dropped, he claims again, and only once a block holds the claim is
   the record listed as claimed.
Each time bob's balance on the node grows by exactly the one payment or claim.
"""
import json
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from e2e import fail, free_port, interrupt, poll_until  # noqa: E402

BIN = os.environ.get("ZELMOR_BIN", "")
ANSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")
PASSWORD = "money1pass"
CLIENT_TIMEOUT = 30  # seconds the wallet's node client waits for an answer


class Console:
    """One program in a pseudo-terminal of its own: typed keys in, the screen (without colours) out."""

    def __init__(self, args, cwd, log_path):
        self.log = open(log_path, "w")
        self.screen = ""
        self.matched = 0
        pid, fd = pty.fork()
        if pid == 0:
            try:
                os.chdir(cwd)
                os.execv(args[0], args)
            finally:
                os._exit(127)
        self.pid, self.fd = pid, fd

    def type(self, keys):
        os.write(self.fd, keys.encode())

    def read_some(self, seconds):
        ready, _, _ = select.select([self.fd], [], [], seconds)
        if not ready:
            return True
        try:
            data = os.read(self.fd, 65536)
        except OSError:
            return False
        if not data:
            return False
        text = ANSI.sub("", data.decode(errors="replace")).replace("\r\n", "\n")
        self.screen += text
        self.log.write(text)
        self.log.flush()
        return True

    def wait_for(self, *patterns, seconds=90):
        """Waits for the first of the patterns after what earlier waits matched; returns (index, match)."""
        deadline = time.time() + seconds
        while True:
            found = []
            for i, p in enumerate(patterns):
                m = re.compile(p).search(self.screen, self.matched)
                if m:
                    found.append((m.start(), i, m))
            if found:
                _, i, m = min(found, key=lambda f: f[0])
                self.matched = m.end()
                return i, m
            left = deadline - time.time()
            if left <= 0 or not self.read_some(min(left, 1.0)):
                tail = self.screen[self.matched:][-2500:]
                fail("the wallet never showed %r; it shows:\n%s" % (patterns, tail))

    def answer(self, prompt, keys, seconds=90):
        self.wait_for(re.escape(prompt), seconds=seconds)
        self.type(keys + "\n")

    def close(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        try:
            os.waitpid(self.pid, 0)
        except ChildProcessError:
            pass
        os.close(self.fd)
        self.log.close()


class Net:
    def __init__(self, work):
        self.work = work
        self.rpc_port = free_port()
        self.p2p_port = free_port()
        self.node = None
        self.procs = []

    def start_node(self):
        self.node = subprocess.Popen(
            [os.path.join(BIN, "zelmord"), "--datadir", os.path.join(self.work, "node"), "--bind", "127.0.0.1",
             "--port", str(self.p2p_port), "--nolisten", "--rpcport", str(self.rpc_port)],
            cwd=self.work, stdin=subprocess.DEVNULL, stdout=open(os.path.join(self.work, "node.log"), "a"),
            stderr=subprocess.STDOUT)
        self.wait_for("the node's RPC", 120, lambda: self.rpc("getblockcount") >= 0)

    def stop_node(self):
        interrupt(self.node, 60)

    def rpc(self, method, params="[]"):
        body = '{"jsonrpc":"2.0","id":"1","method":"%s","params":%s}' % (method, params)
        req = urllib.request.Request("http://127.0.0.1:%d/" % self.rpc_port, data=body.encode(),
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=20) as r:
            reply = json.loads(r.read().decode())
        if reply.get("error"):
            raise RuntimeError(reply["error"]["message"])
        return reply["result"]

    def wait_for(self, what, seconds, check):
        poll_until(what, seconds, check)

    def mine_until(self, what, address, check, seconds=240):
        miner = subprocess.Popen([os.path.join(BIN, "zelmor-miner"), "--address", address, "--rpcport",
                                  str(self.rpc_port), "--threads", "2"], cwd=self.work, stdin=subprocess.DEVNULL,
                                 stdout=open(os.path.join(self.work, "miner.log"), "a"), stderr=subprocess.STDOUT)
        try:
            self.wait_for(what, seconds, check)
        finally:
            interrupt(miner)

    def units(self, address):
        return self.rpc("getbalance", '["%s"]' % address)["balance_satoshis"]

    def mined(self, txid):
        try:
            return self.rpc("gettransaction", '["%s"]' % txid)["confirmations"] > 0
        except RuntimeError:
            return False

    def received_by(self, address):
        """Ids of the transactions on the chain that pay `address` from someone else."""
        return [e["txid"] for e in self.rpc("listtransactions", '["%s", 0]' % address) if e["type"] == "receive"]


def create_wallet(net, who):
    folder = os.path.join(net.work, who)
    os.makedirs(folder)
    out = subprocess.run([os.path.join(BIN, "zelmor-wallet")], cwd=folder, input="1\n%s\n%s\n\n0\n" % (PASSWORD, PASSWORD),
                         capture_output=True, text=True, timeout=120)
    m = re.search(r"^  Address: (1\w+)$", ANSI.sub("", out.stdout), re.M)
    if out.returncode != 0 or not m:
        fail("creating %s's wallet: %s" % (who, out.stdout[-2000:] + out.stderr[-2000:]))
    return m.group(1)


def open_wallet(net, who):
    c = Console([os.path.join(BIN, "zelmor-wallet"), "--rpcport", str(net.rpc_port)], os.path.join(net.work, who),
                os.path.join(net.work, who + ".screen"))
    c.answer("Password: ", PASSWORD)
    c.wait_for(r"Select an option: ")
    return c


def menu(c, choice):
    c.type(choice + "\n")


def back_to_menu(c):
    # A long history asks first whether to show older transactions: Enter declines.
    i, _ = c.wait_for(r"Press enter to continue\.\.\.", r"; Enter goes back: ")
    c.type("\n")
    if i == 1:
        c.answer("Press enter to continue...", "")
    c.wait_for(r"Select an option: ")


def reconnect(c, net):
    menu(c, "7")
    i, _ = c.wait_for(r"connect to one now\? \(s/n\): ", r"SYNCHRONIZATION COMPLETED")
    if i == 0:
        c.type("s\n")
        c.answer("Host RPC [127.0.0.1]: ", "")
        c.answer("Port RPC [%d]: " % net.rpc_port, "")  # the port the wallet was started with
        c.wait_for(r"SYNCHRONIZATION COMPLETED")
    back_to_menu(c)


def pay(c, to, coins):
    """Types a payment up to its confirmation question. False when the wallet stopped before it."""
    menu(c, "3")
    i, _ = c.wait_for(r"Destination: ", r"Nothing new was sent")
    if i == 1:
        return False
    c.type(to + "\n")
    c.answer("Amount (ZMR): ", coins)
    c.answer("encrypted message? (s/n): ", "n")
    c.wait_for(r"Confirm transaction\? \(s/n\): ")
    return True


def stalled_payment(net, alice, bob):
    print("== 1. a payment whose answer never came is not paid twice")
    before = net.units(bob)
    if not pay(alice, bob, "1"):
        fail("the first payment did not start")
    os.kill(net.node.pid, signal.SIGSTOP)
    try:
        alice.type("s\n")
        i, m = alice.wait_for(r"The node's answer never came|The node rejected the transaction: [^\n]*",
                              r"SUCCESSFUL TRANSACTION", seconds=CLIENT_TIMEOUT + 90)
        said = m.group(0)
    finally:
        os.kill(net.node.pid, signal.SIGCONT)
    if "rejected" in said:
        print("   the wallet said: " + said)
    back_to_menu(alice)
    # The node, running again, takes the request it had already received.
    net.wait_for("the stalled payment in the pool", 60, lambda: len(net.rpc("getrawmempool")) == 1)
    first = net.rpc("getrawmempool")[0]

    reconnect(alice, net)
    if pay(alice, bob, "1"):
        alice.type("s\n")
        alice.wait_for(r"SUCCESSFUL TRANSACTION|rejected|never came")
    back_to_menu(alice)
    net.mine_until("the payment in a block", alice_address, lambda: net.mined(first))
    time.sleep(1)
    paid = net.received_by(bob)
    pool = net.rpc("getrawmempool")
    if len(paid) + len(pool) != 1:
        fail("the stalled payment was paid %d times (mined %s, pooled %s)" % (len(paid) + len(pool), paid, pool))
    if net.units(bob) != before + 100000000:
        fail("bob received %d units from one payment of 1 ZMR" % (net.units(bob) - before))


def restarted_payment(net, alice, bob):
    print("== 2. a payment the restarted node forgot is shown dropped and can be sent again")
    before = net.units(bob)
    if not pay(alice, bob, "2"):
        fail("the payment did not start")
    alice.type("s\n")
    _, m = alice.wait_for(r"SUCCESSFUL TRANSACTION[^\n]*\n[^\n]*\nTXID: ([0-9a-f]{64})")
    lost = m.group(1)
    back_to_menu(alice)
    net.stop_node()
    net.start_node()
    if net.rpc("getrawmempool"):
        fail("the restarted node kept its pool")

    menu(alice, "5")
    alice.wait_for(r"TXID:     %s\nType:     SENT\nAmount: 2\.00035000 ZMR\nFee:      0\.00035000 ZMR\n"
                   r"Status:   Dropped \(" % lost)
    back_to_menu(alice)
    if not pay(alice, bob, "2"):
        fail("the payment could not be sent again")
    alice.type("s\n")
    _, m = alice.wait_for(r"SUCCESSFUL TRANSACTION[^\n]*\n[^\n]*\nTXID: ([0-9a-f]{64})")
    again = m.group(1)
    back_to_menu(alice)
    net.mine_until("the payment sent again in a block", alice_address, lambda: net.mined(again))
    if net.mined(lost):
        fail("the dropped payment was mined too")
    if net.units(bob) != before + 200000000:
        fail("bob received %d units from one payment of 2 ZMR" % (net.units(bob) - before))


def restarted_claim(net, alice, bob_wallet, bob):
    print("== 3. a claim the restarted node forgot can be claimed again; only a mined claim counts")
    before = net.units(bob)
    menu(alice, "15")
    alice.answer("Option: ", "1")
    alice.answer("Amount to lock (ZMR): ", "0.5")
    alice.answer("Recipient ZMR address: ", bob)
    alice.answer("Expiry (hours from now, default 24): ", "2")
    alice.answer("Note (e.g. 'BTC swap with Alice', optional): ", "swap")
    alice.answer("Confirm and broadcast? (s/n): ", "s")
    _, m = alice.wait_for(r"HTLC CREATED SUCCESSFULLY[^\n]*\n[^\n]*\nTXID:\s+([0-9a-f]{64})\nPayment hash: ([0-9a-f]{64})\n"
                          r"Preimage:\s+([0-9a-f]{64})\nScript:\s+([0-9a-f]+)\n")
    lock, payment_hash, preimage, script = m.groups()
    expiry = re.findall(r"\(timestamp (\d+)\)", alice.screen)[-1]
    alice.answer("Option: ", "0")
    back_to_menu(alice)
    net.mine_until("the lock in a block", alice_address, lambda: net.mined(lock))

    b = bob_wallet
    menu(b, "15")
    b.answer("Option: ", "5")
    for prompt, keys in (("Funding TXID (64 hex chars): ", lock), ("Output index (usually 0): ", "0"),
                         ("Amount (ZMR): ", "0.5"), ("Payment hash (64 hex chars): ", payment_hash),
                         ("Expiry Unix timestamp: ", expiry), ("HTLC scriptPubKey hex: ", script),
                         ("Note (optional): ", "from alice")):
        b.answer(prompt, keys)
    b.wait_for(r"Record saved")

    def claim():
        b.answer("Option: ", "2")
        b.answer("Select record (0=cancel): ", "1")
        b.answer("Enter preimage (64-char hex): ", preimage)
        b.answer("Destination address (leave blank = my address): ", "")
        b.answer("Confirm? (s/n): ", "s")
        _, m = b.wait_for(r"HTLC CLAIMED SUCCESSFULLY[^\n]*\n[^\n]*\nClaim TXID: ([0-9a-f]{64})")
        return m.group(1)

    first = claim()
    b.answer("Option: ", "4")
    b.wait_for(r"Status: claim pending")
    net.stop_node()
    net.start_node()

    b.answer("Option: ", "4")
    b.wait_for(r"Status: claim dropped by the network, can be sent again; active")
    second = claim()
    if second == first:
        print("   (the claim sent again is the same transaction)")
    net.mine_until("the claim in a block", alice_address, lambda: net.mined(second))
    b.answer("Option: ", "4")
    b.wait_for(r"Status: claimed\n")
    b.answer("Option: ", "2")
    b.wait_for(r"No claimable HTLC records found")
    b.answer("Option: ", "0")
    back_to_menu(b)
    if net.units(bob) != before + 50000000 - 40000:
        fail("bob received %d units from the claim of 0.5 ZMR" % (net.units(bob) - before))


def main():
    global alice_address
    if not BIN:
        fail("ZELMOR_BIN must name the build directory")
    work = tempfile.mkdtemp(prefix="zelmor-money.")
    net = Net(work)
    consoles = []
    ok = False
    try:
        net.start_node()
        alice_address = create_wallet(net, "alice")
        bob = create_wallet(net, "bob")
        net.mine_until("alice's first 16 ZMR", alice_address, lambda: net.units(alice_address) >= 1600000000)
        alice = open_wallet(net, "alice")
        consoles.append(alice)
        # E2E_ONLY=2,3 runs a part of the walk (each part stands on its own).
        only = os.environ.get("E2E_ONLY", "1,2,3").split(",")
        if "1" in only:
            stalled_payment(net, alice, bob)
        if "2" in only:
            restarted_payment(net, alice, bob)
        if "3" in only:
            bob_wallet = open_wallet(net, "bob")
            consoles.append(bob_wallet)
            restarted_claim(net, alice, bob_wallet, bob)
        ok = True
    finally:
        for c in consoles:
            c.close()
        if net.node and net.node.poll() is None:
            net.stop_node()
        if not ok:
            for name in sorted(os.listdir(work)):
                if name.endswith((".log", ".screen")):
                    with open(os.path.join(work, name), errors="replace") as f:
                        print("---- %s (last 40 lines)\n%s" % (name, "\n".join(f.read().splitlines()[-40:])),
                              file=sys.stderr)
        if os.environ.get("E2E_KEEP") != "1":
            shutil.rmtree(work, ignore_errors=True)
    print("OK")


alice_address = ""

if __name__ == "__main__":
    main()
