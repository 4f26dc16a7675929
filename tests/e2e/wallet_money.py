#!/usr/bin/env python3
"""The wallet never pays twice, strands coins or loses a swap when the node stalls, answers late,
restarts, or the wallet itself is interrupted in the middle of a send.

Real processes on 127.0.0.1 (free ports): one zelmord, zelmor-miner for blocks, a small proxy in front of
the node's JSON-RPC that can hold or delay one sendrawtransaction, and two zelmor-wallet programs (alice
and bob, each in its own folder) driven in pseudo-terminals as a user types. Every part ends with the
user starting the same payment again, as the screen leaves them free to, and counts what reached the
chain: exactly one payment, and bob's balance grows by exactly its amount.

1. held answer: the node is stopped (SIGSTOP) past the wallet's time-out, then runs again; the wallet is
   killed after its warning and started again.
2. late answer: the proxy hands the payment to the node only after the wallet's time-out; the user pays
   again at once (before the first has reached the node).
3. Ctrl-C while the wallet waits at "[4/4] Propagating to the node...", the node getting it afterwards;
   the wallet restarted.
4. SIGKILL at the same step with the payment never reaching the node; the wallet restarted.
5. the node restarted between "sent" and "mined".
6. an HTLC funding interrupted with Ctrl-C at "[3/4] Broadcasting..."; bob notes it with a wrong amount
   typed and claims the real value; the node restarts before the claim's block.
7. another funding interrupted the same way, refunded from the menus after its expiry: the wallet and the
   miner run with their clocks moved past the expiry (libfaketime; the node keeps the real clock, and a
   block that far ahead is still within its allowance), and nothing is offered before a block past the
   expiry is on the chain.
E2E_ONLY=1,3 runs some of the parts (each stands on its own).
"""
import os
import pty
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from e2e import fail, free_port, interrupt, poll_until, rpc_result, wind_up  # noqa: E402

BIN = os.environ.get("ZELMOR_BIN", "")
ANSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")
PASSWORD = "money1pass"
CLIENT_TIMEOUT = 30  # seconds the wallet's node client waits for an answer
MAX_FUTURE_BLOCK = 7200  # seconds a block's time may lie ahead of the node's clock
SPEND_FEE = 40000  # the fee of an HTLC claim or refund
FAKETIME_LIBS = ("/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1", "/usr/lib/faketime/libfaketime.so.1")


def shifted_env(seconds):
    """The environment of one program whose clock runs `seconds` ahead (libfaketime); its monotonic clock
    stays real, and the sanitizers accept the preload beside them."""
    lib = next((p for p in FAKETIME_LIBS if os.path.exists(p)), None)
    if not lib:
        fail("libfaketime is missing (scripts/deps.sh installs the faketime package)")
    env = dict(os.environ)
    env["LD_PRELOAD"] = lib
    env["FAKETIME"] = "+%ds" % seconds
    env["FAKETIME_DONT_FAKE_MONOTONIC"] = "1"
    env["ASAN_OPTIONS"] = ":".join(o for o in (os.environ.get("ASAN_OPTIONS", ""), "verify_asan_link_order=0") if o)
    return env


class Console:
    """One program in a pseudo-terminal of its own: typed keys in, the screen (without colours) out."""

    def __init__(self, args, cwd, log_path, env=None):
        self.log = open(log_path, "w")
        self.screen = ""
        self.matched = 0
        pid, fd = pty.fork()
        if pid == 0:
            try:
                os.chdir(cwd)
                os.execve(args[0], args, env if env is not None else os.environ)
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


class Proxy:
    """Passes JSON-RPC from the wallets to the node; can hold the next sendrawtransaction.

    hold(mode, seconds): the next sendrawtransaction request is kept back; "late" hands it to the node
    after `seconds` (its answer then goes nowhere useful), "drop" never hands it over."""

    def __init__(self, node_port):
        self.node_port = node_port
        self.port = free_port()
        self.mode = None
        self.seconds = 0
        self.held = threading.Event()  # set once a request has been held
        self.forwarded = threading.Event()  # set once a held request has reached the node
        self.lock = threading.Lock()
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", self.port))
        self.server.listen(64)
        threading.Thread(target=self._accept, daemon=True).start()

    def hold(self, mode, seconds=0):
        with self.lock:
            self.mode, self.seconds = mode, seconds
            self.held.clear()
            self.forwarded.clear()

    def _accept(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    @staticmethod
    def _read_http(sock):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                return data
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        m = re.search(rb"content-length:\s*(\d+)", head, re.I)
        length = int(m.group(1)) if m else 0
        while len(body) < length:
            chunk = sock.recv(65536)
            if not chunk:
                break
            body += chunk
        return head + b"\r\n\r\n" + body

    def _serve(self, conn):
        try:
            conn.settimeout(300)
            request = self._read_http(conn)
            mode, seconds = None, 0
            if b"sendrawtransaction" in request:
                with self.lock:
                    mode, seconds = self.mode, self.seconds
                    self.mode = None
            if mode is not None:
                self.held.set()
                if mode == "drop":
                    time.sleep(CLIENT_TIMEOUT + 5)
                    return
                time.sleep(seconds)
            with socket.create_connection(("127.0.0.1", self.node_port), timeout=60) as node:
                node.sendall(request)
                reply = self._read_http(node)
            if mode is not None:
                self.forwarded.set()
            conn.sendall(reply)
        except OSError:
            pass
        finally:
            conn.close()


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
        return rpc_result(self.rpc_port, method, params)

    def wait_for(self, what, seconds, check):
        poll_until(what, seconds, check)

    def mine_until(self, what, address, check, seconds=240, env=None):
        miner = subprocess.Popen([os.path.join(BIN, "zelmor-miner"), "--address", address, "--rpcport",
                                  str(self.rpc_port), "--threads", "2"], cwd=self.work, stdin=subprocess.DEVNULL,
                                 stdout=open(os.path.join(self.work, "miner.log"), "a"), stderr=subprocess.STDOUT,
                                 env=env)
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


def wallet_port(net):
    """The port wallets are given: the proxy's, which passes everything on unless a part holds a request,
    or the node's own where no proxy runs (other scripts reuse these helpers)."""
    proxy = getattr(net, "proxy", None)
    return proxy.port if proxy else net.rpc_port


def open_wallet(net, who, env=None):
    c = Console([os.path.join(BIN, "zelmor-wallet"), "--rpcport", str(wallet_port(net))], os.path.join(net.work, who),
                os.path.join(net.work, who + ".screen." + str(int(time.time() * 1000))), env)
    c.answer("Password: ", PASSWORD)
    c.wait_for(r"Select an option: ")
    return c


def menu(c, choice):
    c.type(choice + "\n")


def back_to_menu(c):
    # A sub-menu left with its own back answer returns to the menu at once; a long history asks first
    # whether to show older transactions, and Enter there goes back at once too. Otherwise a pause
    # takes an Enter.
    i, _ = c.wait_for(r"Press enter to continue\.\.\.", r"; Enter goes back: ", r"Select an option: ")
    if i == 2:
        return
    c.type("\n")
    if i == 1:
        i, _ = c.wait_for(r"Press enter to continue\.\.\.", r"Select an option: ")
        if i == 1:
            return
        c.type("\n")
    c.wait_for(r"Select an option: ")


def reconnect(c, net):
    menu(c, "7")
    i, _ = c.wait_for(r"connect to one now\? \(s/n\): ", r"SYNCHRONIZATION COMPLETED")
    if i == 0:
        c.type("s\n")
        c.answer("Host RPC [127.0.0.1]: ", "")
        c.answer("Port RPC [%d]: " % wallet_port(net), "")  # the port the wallet was started with
        c.wait_for(r"SYNCHRONIZATION COMPLETED")
    back_to_menu(c)


def pay(c, to, coins):
    """Types a payment up to its confirmation question."""
    menu(c, "3")
    c.answer("Destination: ", to)
    i, _ = c.wait_for(r"Send another one anyway\? \(s/n\): ", r"Amount \(ZMR\): ")
    if i == 0:
        fail("a new payment was taken for a repeat of an unresolved one")
    c.type(coins + "\n")
    c.answer("encrypted message? (s/n): ", "n")
    c.wait_for(r"Confirm transaction\? \(s/n\): ")


def pay_again(c, to):
    """The user starts the same payment again, and once more after being told: each time the wallet must
    name the earlier one (a warning given once must not let the next attempt through); the user keeps it."""
    named = []
    for _ in range(2):
        menu(c, "3")
        c.answer("Destination: ", to)
        _, m = c.wait_for(r"An earlier payment to this address is not confirmed yet:\n\s+TXID ([0-9a-f]{64})")
        c.answer("Send another one anyway? (s/n): ", "n")
        c.wait_for(r"Nothing new was sent")
        back_to_menu(c)
        named.append(m.group(1))
    if named[0] != named[1]:
        fail("the two attempts named different earlier payments: %s" % named)
    return named[0]


def restart(net, c, who):
    """The wallet started again after a kill; returns at its password answered (start-up lines follow)."""
    c.close()
    c = Console([os.path.join(BIN, "zelmor-wallet"), "--rpcport", str(wallet_port(net))], os.path.join(net.work, who),
                os.path.join(net.work, who + ".screen." + str(int(time.time() * 1000))))
    c.answer("Password: ", PASSWORD)
    return c


def history_shows_unresolved(c, txid):
    menu(c, "5")
    c.wait_for(r"TXID:     %s\nType:     SENT\n[^\n]*\n[^\n]*\nStatus:   Unresolved: " % txid)
    # Unresolved entries come first; older pages are declined, and the give-up offer still follows.
    i, _ = c.wait_for(r"Select \(0 to keep them all\): ", r"Press enter to continue\.\.\.", r"; Enter goes back: ")
    if i == 2:
        c.type("\n")
        # Going back from the pages returns to the menu at once, unless the give-up offer still asks.
        i, _ = c.wait_for(r"Select \(0 to keep them all\): ", r"Press enter to continue\.\.\.", r"Select an option: ")
        if i == 2:
            return
    if i == 0:
        c.type("0\n")
        c.wait_for(r"Press enter to continue\.\.\.")
    c.type("\n")
    c.wait_for(r"Select an option: ")


def exactly_one(net, bob, before, units, paid_before, txid, what):
    """Mines until `txid` is in a block, then checks that bob was paid exactly once."""
    net.mine_until(what + " in a block", alice_address, lambda: net.mined(txid))
    time.sleep(1)
    new = [t for t in net.received_by(bob) if t not in paid_before]
    pool = net.rpc("getrawmempool")
    if new != [txid] or pool:
        fail("%s: paid %d times (mined %s, pooled %s), expected only %s" % (what, len(new) + len(pool), new, pool, txid))
    if net.units(bob) != before + units:
        fail("%s: bob received %d units, expected %d" % (what, net.units(bob) - before, units))
    print("   one payment on the chain: " + txid)


def held_answer(net, alice, bob):
    print("== 1. held answer: the node is stopped past the time-out; the wallet killed after its warning")
    before, paid = net.units(bob), net.received_by(bob)
    pay(alice, bob, "1")
    os.kill(net.node.pid, signal.SIGSTOP)
    try:
        alice.type("s\n")
        alice.wait_for(r"\[Warning\] The node gave no definite answer", seconds=CLIENT_TIMEOUT + 90)
    finally:
        os.kill(net.node.pid, signal.SIGCONT)
    back_to_menu(alice)
    net.wait_for("the stalled payment in the pool", 60, lambda: len(net.rpc("getrawmempool")) == 1)
    first = net.rpc("getrawmempool")[0]
    # The outcome is still open when the wallet dies: started again, it must know the payment, in its
    # history too, not only in a line at start-up.
    os.kill(alice.pid, signal.SIGKILL)
    alice = restart(net, alice, "alice")
    alice.wait_for(r"\[Info\] Transaction %s: sent, waiting for a block\." % first, seconds=120)
    alice.wait_for(r"Select an option: ")
    history_shows_unresolved(alice, first)
    if pay_again(alice, bob) != first:
        fail("the earlier payment named is not the one the node holds")
    exactly_one(net, bob, before, 100000000, paid, first, "the held payment")
    return alice


def late_answer(net, alice, bob):
    print("== 2. late answer: the node gets the payment after the wallet's time-out")
    before, paid = net.units(bob), net.received_by(bob)
    reconnect(alice, net)
    pay(alice, bob, "0.33")
    net.proxy.hold("late", CLIENT_TIMEOUT + 12)
    alice.type("s\n")
    _, m = alice.wait_for(r"\[Warning\] The node gave no definite answer[^\n]*\n[^\n]*\nTXID: ([0-9a-f]{64})",
                          seconds=CLIENT_TIMEOUT + 60)
    first = m.group(1)
    if net.rpc("getrawmempool"):
        fail("the late payment reached the node too early for this part")
    back_to_menu(alice)
    reconnect(alice, net)  # a lost answer leaves the wallet offline; the user connects again at once
    # At once, while the first is still on its way: sent again as the same bytes, never paid anew.
    if pay_again(alice, bob) != first:
        fail("the earlier payment named is not the one sent")
    if not net.proxy.forwarded.wait(CLIENT_TIMEOUT + 60):
        fail("the late request never reached the node")
    exactly_one(net, bob, before, 33000000, paid, first, "the late payment")
    return alice


def interrupted_payment(net, alice, bob, how):
    label = {"int": "3. Ctrl-C", "kill": "4. SIGKILL"}[how]
    print("== %s while the wallet waits for the node's answer" % label)
    before, paid = net.units(bob), net.received_by(bob)
    pay(alice, bob, "0.21")
    net.proxy.hold("late" if how == "int" else "drop", 3)
    alice.type("s\n")
    alice.wait_for(r"\[4/4\] Propagating to the node\.\.\.")
    if not net.proxy.held.wait(30):
        fail("the payment never reached the proxy")
    os.kill(alice.pid, signal.SIGINT if how == "int" else signal.SIGKILL)
    alice = restart(net, alice, "alice")
    _, m = alice.wait_for(r"\[Info\] Transaction ([0-9a-f]{64}): sent, waiting for a block\.", seconds=120)
    first = m.group(1)
    alice.wait_for(r"Select an option: ")
    history_shows_unresolved(alice, first)
    if pay_again(alice, bob) != first:
        fail("the earlier payment named is not the one sent")
    exactly_one(net, bob, before, 21000000, paid, first, "the interrupted payment")
    return alice


def restarted_payment(net, alice, bob):
    print("== 5. the node restarts between sent and mined")
    before, paid = net.units(bob), net.received_by(bob)
    reconnect(alice, net)
    pay(alice, bob, "2")
    alice.type("s\n")
    _, m = alice.wait_for(r"SUCCESSFUL TRANSACTION[^\n]*\n[^\n]*\nTXID: ([0-9a-f]{64})\nSent, waiting for a block\.")
    first = m.group(1)
    back_to_menu(alice)
    net.stop_node()
    net.start_node()
    if net.rpc("getrawmempool"):
        fail("the restarted node kept its pool")
    reconnect(alice, net)
    history_shows_unresolved(alice, first)
    if pay_again(alice, bob) != first:
        fail("the earlier payment named is not the one sent")
    exactly_one(net, bob, before, 200000000, paid, first, "the payment the node forgot")
    return alice


def interrupted_funding(net, alice, bob, coins, hours, note):
    """alice locks `coins` for bob in an HTLC and presses Ctrl-C at "[3/4] Broadcasting...", the node getting
    the funding afterwards; started again, her wallet names it. Returns (alice, funding id, payment hash,
    preimage, expiry)."""
    reconnect(alice, net)
    menu(alice, "15")
    alice.answer("Option: ", "1")
    alice.answer("Amount to lock (ZMR): ", coins)
    alice.answer("Recipient ZMR address: ", bob)
    alice.answer("Expiry (hours from now, default 24): ", hours)
    alice.answer("Note (e.g. 'BTC swap with Alice', optional): ", note)
    _, m = alice.wait_for(r"Payment hash: ([0-9a-f]{64})\n")
    payment_hash = m.group(1)
    _, m = alice.wait_for(r"Preimage: ([0-9a-f]{64})\n")
    preimage = m.group(1)
    expiry = int(re.findall(r"\(timestamp (\d+)\)", alice.screen)[-1])
    net.proxy.hold("late", 3)
    alice.answer("Confirm and broadcast? (s/n): ", "s")
    alice.wait_for(r"\[3/4\] Broadcasting\.\.\.")
    if not net.proxy.held.wait(30):
        fail("the funding never reached the proxy")
    os.kill(alice.pid, signal.SIGINT)
    alice = restart(net, alice, "alice")
    _, m = alice.wait_for(r"\[Info\] Transaction ([0-9a-f]{64}): sent, waiting for a block\.", seconds=120)
    alice.wait_for(r"Select an option: ")
    return alice, m.group(1), payment_hash, preimage, expiry


def interrupted_swap(net, alice, bob_wallet, bob):
    print("== 6. a funding interrupted by Ctrl-C, a claim with a wrong typed amount, a restart before its block")
    before = net.units(bob)
    alice, lock, payment_hash, preimage, expiry = interrupted_funding(net, alice, bob, "0.5", "2", "swap")
    # Its record (secret and refund data) was written down before it left: the refund menu knows it.
    menu(alice, "15")
    alice.answer("Option: ", "3")
    alice.wait_for(r"Pending \(not yet expired\):\n    - %s\.\.\.  expires in 1h5\dm" % lock[:16])
    alice.answer("Option: ", "0")
    back_to_menu(alice)
    net.mine_until("the lock in a block", alice_address, lambda: net.mined(lock))
    # The locking script as the counterparty is told it, read from the funding on the chain.
    funding_hex = net.rpc("gettransaction", '["%s"]' % lock)["hex"]
    at = funding_hex.find("63a820" + payment_hash)
    if at < 0:
        fail("the funding on the chain holds no HTLC for the payment hash")
    script = funding_hex[at:at + 2 * 95]

    b = bob_wallet
    menu(b, "15")
    b.answer("Option: ", "5")
    for prompt, keys in (("Funding TXID (64 hex chars): ", lock), ("Output index (usually 0): ", "0"),
                         ("Amount (ZMR): ", "0.1"), ("Payment hash (64 hex chars): ", payment_hash),
                         ("Expiry Unix timestamp: ", str(expiry)), ("HTLC scriptPubKey hex: ", script),
                         ("Note (optional): ", "from alice")):
        b.answer(prompt, keys)
    b.wait_for(r"Record saved")
    b.answer("Option: ", "2")
    b.answer("Select record (0=cancel): ", "1")
    b.answer("Enter preimage (64-char hex): ", preimage)
    b.answer("Destination address (leave blank = my address): ", "")
    b.wait_for(r"  Claiming 0\.50000000 ZMR\n  Fee est\.: 0\.00040000 ZMR\n  Net:      0\.49960000 ZMR\n")
    b.answer("Confirm? (s/n): ", "s")
    _, m = b.wait_for(r"HTLC CLAIMED SUCCESSFULLY[^\n]*\n[^\n]*\nClaim TXID: ([0-9a-f]{64})")
    claim = m.group(1)
    b.answer("Option: ", "0")
    back_to_menu(b)
    net.stop_node()
    net.start_node()
    reconnect(b, net)
    menu(b, "15")
    b.answer("Option: ", "4")
    b.wait_for(r"Status: claim pending")
    b.answer("Option: ", "2")
    b.wait_for(r"No claimable HTLC records found")
    net.mine_until("the claim in a block", alice_address, lambda: net.mined(claim))
    b.answer("Option: ", "4")
    b.wait_for(r"Status: claimed\n")
    b.answer("Option: ", "0")
    back_to_menu(b)
    if net.units(bob) != before + 50000000 - 40000:
        fail("bob received %d units from the claim of 0.5 ZMR" % (net.units(bob) - before))
    # alice reads bob's claim from the chain: claimed, and no refund of spent coins is offered.
    reconnect(alice, net)
    menu(alice, "15")
    alice.answer("Option: ", "4")
    alice.wait_for(r"TXID: %s \[out:0\]\n(?:      Note: [^\n]*\n)?      Status: claimed\n" % lock)
    alice.answer("Option: ", "0")
    back_to_menu(alice)
    return alice


def tip_time(net):
    return net.rpc("getblock", '["%s"]' % net.rpc("getbestblockhash"))["time"]


def spends_of(net, txid, vout, from_height):
    """Ids of the transactions in blocks from `from_height` on whose inputs name txid:vout."""
    # An outpoint is written as the 32 id bytes (in either order, to stay independent of how ids print)
    # and then its index as 4 bytes little-endian.
    raw = bytes.fromhex(txid)
    index = vout.to_bytes(4, "little").hex()
    needles = (raw.hex() + index, raw[::-1].hex() + index)
    found = []
    for height in range(from_height, net.rpc("getblockcount") + 1):
        block = net.rpc("getblock", '["%s"]' % net.rpc("getblockhash", "[%d]" % height))
        for t in block["tx"]:
            hex_ = net.rpc("gettransaction", '["%s"]' % t)["hex"]
            if t != txid and any(n in hex_ for n in needles):
                found.append(t)
    return found


def interrupted_refund(net, alice, bob):
    print("== 7. a funding interrupted by Ctrl-C, refunded from the menus after its expiry")
    started = time.time()
    alice, lock, _, _, expiry = interrupted_funding(net, alice, bob, "0.3", "1", "refund me")
    # Blocks from here on pay bob: alice's balance then moves by the refund alone.
    net.mine_until("the funding in a block", bob, lambda: net.mined(lock))
    funding_height = net.rpc("gettransaction", '["%s"]' % lock)["blockheight"]

    # The wallet's clock a minute past the expiry; the chain's last block still before it.
    shift = expiry + 60 - int(time.time())
    if shift >= MAX_FUTURE_BLOCK - 600:
        fail("the walk took too long for a block past the expiry to be accepted (%d s ahead)" % shift)
    alice.close()
    alice = open_wallet(net, "alice", shifted_env(shift))
    if tip_time(net) >= expiry:
        fail("a block past the expiry came too early for this part")
    menu(alice, "15")
    alice.answer("Option: ", "3")
    i, _ = alice.wait_for(r"Select record \(0=cancel\): ", r"\n  No HTLC record can be refunded yet\.\n")
    if i == 0:
        # What the user would meet: the chain refuses a refund before a block past the expiry.
        alice.type("1\n")
        alice.answer("Destination address (leave blank = my address): ", "")
        alice.answer("Confirm? (s/n): ", "s")
        alice.wait_for(r"Refund TXID: ", seconds=CLIENT_TIMEOUT + 30)
        alice.read_some(2)
        fail("a refund was offered before any block past the expiry; confirming it showed:\n" +
             alice.screen[-1500:])
    alice.wait_for(r"    - %s\.\.\.  expired; refundable once a block past the expiry is mined" % lock[:16])
    alice.answer("Option: ", "0")
    back_to_menu(alice)

    net.mine_until("a block past the expiry", bob, lambda: tip_time(net) >= expiry, env=shifted_env(shift))
    before = net.units(alice_address)
    menu(alice, "15")
    alice.answer("Option: ", "3")
    alice.answer("Select record (0=cancel): ", "1")
    alice.answer("Destination address (leave blank = my address): ", "")
    alice.wait_for(r"  Refunding 0\.30000000 ZMR\n  Fee est\.: 0\.00040000 ZMR\n  Net:      0\.29960000 ZMR\n")
    alice.answer("Confirm? (s/n): ", "s")
    _, m = alice.wait_for(r"HTLC REFUNDED SUCCESSFULLY[^\n]*\n[^\n]*\nRefund TXID: ([0-9a-f]{64})")
    refund = m.group(1)
    alice.answer("Option: ", "0")
    back_to_menu(alice)
    # Blocks past the expiry keep coming from the shifted miner: each takes its parent's time at least.
    net.mine_until("the refund in a block", bob, lambda: net.mined(refund), env=shifted_env(shift))
    time.sleep(1)
    spends = spends_of(net, lock, 0, funding_height)
    if spends != [refund] or net.rpc("getrawmempool"):
        fail("the funding's output is spent by %s (pool %s), expected by the refund %s alone"
             % (spends, net.rpc("getrawmempool"), refund))
    tx = net.rpc("gettransaction", '["%s"]' % refund)
    if tx["fee_satoshis"] != SPEND_FEE or tx["value_satoshis"] != 30000000 - SPEND_FEE or tx["to"] != [alice_address]:
        fail("the refund on the chain: %s" % tx)
    if net.units(alice_address) != before + 30000000 - SPEND_FEE:
        fail("alice got %d units back from a refund of 0.3 ZMR" % (net.units(alice_address) - before))
    menu(alice, "15")
    alice.answer("Option: ", "3")
    alice.wait_for(r"\n  No expired HTLC records found\.\n")
    alice.answer("Option: ", "0")
    back_to_menu(alice)
    print("   one refund on the chain: %s (%d s)" % (refund, time.time() - started))
    return alice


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
        net.proxy = Proxy(net.rpc_port)
        alice_address = create_wallet(net, "alice")
        bob = create_wallet(net, "bob")
        net.mine_until("alice's first 16 ZMR", alice_address, lambda: net.units(alice_address) >= 1600000000)
        alice = open_wallet(net, "alice")
        consoles.append(alice)
        only = os.environ.get("E2E_ONLY", "1,2,3,4,5,6,7").split(",")
        steps = [("1", held_answer), ("2", late_answer), ("3", lambda n, a, b: interrupted_payment(n, a, b, "int")),
                 ("4", lambda n, a, b: interrupted_payment(n, a, b, "kill")), ("5", restarted_payment)]
        for key, step in steps:
            if key in only:
                alice = step(net, alice, bob)
                consoles.append(alice)
        if "6" in only:
            bob_wallet = open_wallet(net, "bob")
            consoles.append(bob_wallet)
            alice = interrupted_swap(net, alice, bob_wallet, bob)
            consoles.append(alice)
        if "7" in only:
            alice = interrupted_refund(net, alice, bob)
            consoles.append(alice)
        ok = True
    finally:
        wind_up(work, ok, consoles, net.node)
    print("OK")


alice_address = ""

if __name__ == "__main__":
    main()
