#!/usr/bin/env python3
"""The wallet's journal follows the chain both ways, against two real nodes.

Real processes on loopback (free ports): zelmord A (listening) and zelmord B (dialling A, or cut off:
restarted without peers and without listening, its pool empty), zelmor-miner on either, and the real
zelmor-wallet of alice (the payer), bob (who pays alice) and dave (the payee), driven in
pseudo-terminals as a user types. Every outcome is read on the chain.

1. a missing input is no verdict: alice receives 3 ZMR from bob (unconfirmed, X) and pays dave 6 ZMR
   with X's output and a confirmed coin (Y) through A. Her wallet is then started against B, restarted
   without peers (its pool lacks X and Y): Y is not failed, and paying dave again asks first. B
   reconnects, blocks come: dave was paid exactly once.
2. a reorganisation swaps a payment and its give-up replacement: with B cut off, alice pays dave 1 ZMR
   (P) through A and gives it up; A refuses the replacement (R) for the conflict in its pool, which the
   wallet says as such. R's bytes (from alice's wallet file) go to B. P is mined 11 deep on A, a longer
   branch holding R on B; B reconnects and A takes B's branch. Without a restart, alice's History
   no longer shows P confirmed beside R, and dave's History no longer shows P received.
3. a wallet file of the previous version holding a payment of unknown outcome: alice pays dave 2 ZMR
   through B while B is cut off (only B's pool holds it), and her file is rewritten as the previous
   version wrote one (the payment's id alone, no bytes). Started against A (which never saw it), her
   wallet names it at start-up and in History, and a payment asks first; declined. B mines it and
   reconnects: dave was paid once, and the wallet takes it as confirmed.
E2E_ONLY=1, 2 or 3 runs one part (each stands on its own).
"""
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from e2e import fail, free_port, interrupt, poll_until, rpc_result, wind_up  # noqa: E402
from wallet_money import PASSWORD, Console, back_to_menu, create_wallet, menu, pay, pay_again  # noqa: E402

BIN = os.environ.get("ZELMOR_BIN", "")


class Node:
    """One zelmord: A listens; B dials A, or is cut off (no peers, not listening)."""

    def __init__(self, work, name, host):
        self.work, self.name, self.host = work, name, host
        self.p2p_port = free_port(host)
        self.rpc_port = free_port()
        self.proc = None

    def start(self, peer=None, listen=True):
        args = [os.path.join(BIN, "zelmord"), "--datadir", os.path.join(self.work, self.name), "--bind", self.host,
                "--port", str(self.p2p_port), "--rpcbind", "127.0.0.1", "--rpcport", str(self.rpc_port)]
        if peer:
            args += ["--addnode", "%s:%d" % (peer.host, peer.p2p_port)]
        if not listen:
            # Cut off: it neither accepts peers nor dials the ones it remembers.
            args.append("--nolisten")
            for folder in (os.path.join(self.work, self.name), self.work):
                if os.path.exists(os.path.join(folder, "peers.dat")):
                    os.remove(os.path.join(folder, "peers.dat"))
        self.proc = subprocess.Popen(args, cwd=self.work, stdin=subprocess.DEVNULL,
                                     stdout=open(os.path.join(self.work, self.name + ".log"), "a"),
                                     stderr=subprocess.STDOUT)
        poll_until(self.name + "'s RPC", 120, lambda: self.rpc("getblockcount") >= 0)

    def stop(self):
        interrupt(self.proc, 60)

    def rpc(self, method, params="[]"):
        return rpc_result(self.rpc_port, method, params)

    def height(self):
        return self.rpc("getblockcount")

    def peers(self):
        return len(self.rpc("getpeerinfo") or [])

    def units(self, address):
        return self.rpc("getbalance", '["%s"]' % address)["balance_satoshis"]

    def confirmations(self, txid):
        try:
            return self.rpc("gettransaction", '["%s"]' % txid)["confirmations"]
        except RuntimeError:
            return 0

    def pooled(self, txid):
        return txid in self.rpc("getrawmempool")

    def received_by(self, address):
        return [e["txid"] for e in self.rpc("listtransactions", '["%s", 0]' % address) if e["type"] == "receive"]

    def mine_until(self, what, address, check, seconds=300):
        miner = subprocess.Popen([os.path.join(BIN, "zelmor-miner"), "--address", address, "--rpcport",
                                  str(self.rpc_port), "--threads", "1"], cwd=self.work, stdin=subprocess.DEVNULL,
                                 stdout=open(os.path.join(self.work, "miner.log"), "a"), stderr=subprocess.STDOUT)
        try:
            poll_until(what, seconds, check)
        finally:
            interrupt(miner)


class Net:
    """What the wallet helpers of wallet_money.py ask of a network: a folder and the RPC port to use."""

    def __init__(self, work, node):
        self.work, self.rpc_port = work, node.rpc_port


def open_on(work, node, who):
    c = Console([os.path.join(BIN, "zelmor-wallet"), "--rpcport", str(node.rpc_port)], os.path.join(work, who),
                os.path.join(work, who + ".screen." + str(int(time.time() * 1000))))
    c.answer("Password: ", PASSWORD)
    return c


def open_at_menu(work, node, who, seconds=90):
    """open_on, then waits for the main menu."""
    c = open_on(work, node, who)
    c.wait_for(r"Select an option: ", seconds=seconds)
    return c


def node_pair(work):
    """A (listening) and B (dialling A, or cut off), not started yet."""
    return Node(work, "nodeA", "127.0.0.2"), Node(work, "nodeB", "127.0.0.3")


def on_two_nodes(prefix, walk):
    """Runs walk(work, a, b, net) on a new pair of connected nodes (net: A for the wallet helpers); both
    nodes are stopped afterwards, and the folder is kept when the walk failed."""
    if not BIN:
        fail("ZELMOR_BIN must name the build directory")
    work = tempfile.mkdtemp(prefix=prefix)
    a, b = node_pair(work)
    ok = False
    try:
        a.start()
        b.start(peer=a)
        poll_until("B connected to A", 120, lambda: b.peers() >= 1)
        walk(work, a, b, Net(work, a))
        ok = True
    finally:
        for n in (a, b):
            if n.proc and n.proc.poll() is None:
                interrupt(n.proc, 60)
        wind_up(work, ok)
    print("OK")


def quit_wallet(c):
    menu(c, "0")
    try:
        os.waitpid(c.pid, 0)
    except ChildProcessError:
        pass


def connect_b(a, b):
    """B restarted dialling A; returns once both have the same tip."""
    b.stop()
    b.start(peer=a)
    poll_until("B reconnected to A", 120, lambda: b.peers() >= 1 and a.peers() >= 1)
    poll_until("A and B on one tip", 300,
               lambda: a.rpc("getbestblockhash") == b.rpc("getbestblockhash"))


def cut_b(a, b):
    """B restarted without peers and without listening: its pool is empty, it sees no new block."""
    poll_until("B at A's tip", 300, lambda: a.rpc("getbestblockhash") == b.rpc("getbestblockhash"))
    b.stop()
    b.start(listen=False)
    poll_until("A without B", 60, lambda: a.peers() == 0)
    time.sleep(2)
    if b.peers():
        fail("B reached a peer while cut off")


def pay_through(c, to, coins):
    pay(c, to, coins)
    c.type("s\n")
    _, m = c.wait_for(r"SUCCESSFUL TRANSACTION[^\n]*\n[^\n]*\nTXID: ([0-9a-f]{64})\n")
    back_to_menu(c)
    return m.group(1)


def history(c):
    """Opens History, declines older pages and every offer; the screen text of it."""
    start = len(c.screen)
    menu(c, "5")
    while True:
        i, _ = c.wait_for(r"Press enter to continue\.\.\.", r"; Enter goes back: ", r"Select \(0 to keep them all\): ",
                          r"Select an option: ", seconds=120)
        if i == 3:  # gone back from the pages: the menu follows at once
            return c.screen[start:]
        if i == 0:
            break
        c.type("0\n" if i == 2 else "\n")
    text = c.screen[start:]
    c.type("\n")
    c.wait_for(r"Select an option: ")
    return text


def record_of(text, txid):
    """The lines of one History record, from its TXID line to the next rule."""
    at = text.find("TXID:     " + txid)
    if at < 0:
        return None
    end = text.find("──────", at)
    return text[at:end if end > 0 else len(text)]


def missing_input(work, a, b, who):
    alice, bob, dave = who
    print("== 1. a node that lacks an input says nothing of the payment's fate")
    bw = open_at_menu(work, a, "bob")
    coin = pay_through(bw, alice, "4")
    a.mine_until("bob's 4 ZMR to alice in a block", bob, lambda: a.confirmations(coin) > 0)
    poll_until("B has the block", 120, lambda: b.confirmations(coin) > 0)
    x = pay_through(bw, alice, "3")
    poll_until("X in both pools", 60, lambda: a.pooled(x) and b.pooled(x))
    quit_wallet(bw)

    aw = open_at_menu(work, a, "alice")
    y = pay_through(aw, dave, "6")
    parents = a.rpc("gettransaction", '["%s"]' % coin)  # only to be sure the node answers before the cut
    del parents
    quit_wallet(aw)
    if not a.pooled(y):
        fail("Y is not in A's pool")

    b.stop()
    b.start(listen=False)
    time.sleep(2)
    if b.peers() or b.rpc("getrawmempool"):
        fail("B kept a pool across its restart")
    aw = open_at_menu(work, b, "alice", seconds=120)
    startup = aw.screen
    if re.search(r"Transaction %s: failed" % y, startup):
        fail("the payment was taken as failed on a node lacking its unconfirmed input:\n" + startup[-1500:])
    if pay_again(aw, dave) != y:
        fail("paying dave again did not name the unresolved payment")
    quit_wallet(aw)

    connect_b(a, b)
    a.mine_until("Y in a block", bob, lambda: a.confirmations(y) > 0)
    time.sleep(1)
    paid = a.received_by(dave)
    if paid != [y] or a.units(dave) != 600000000:
        fail("dave was paid %s (%d units), expected Y alone (%s)" % (paid, a.units(dave), y))
    if not a.confirmations(x) > 0:
        fail("X is not on the chain")
    print("   one payment on the chain: " + y)


def reorganisation(work, a, b, who):
    alice, bob, dave = who
    print("== 2. a reorganisation swaps a payment and its give-up replacement")
    bw = open_at_menu(work, a, "bob")
    coin = pay_through(bw, alice, "3")
    quit_wallet(bw)
    a.mine_until("bob's 3 ZMR to alice in a block", bob, lambda: a.confirmations(coin) > 0)
    cut_b(a, b)
    fork = a.height()
    aw = open_at_menu(work, a, "alice")
    p = pay_through(aw, dave, "1")
    # History offers P; giving it up makes R, which A refuses for the conflict in its pool.
    start = len(aw.screen)
    menu(aw, "5")
    while True:
        i, _ = aw.wait_for(r"; Enter goes back: ", r"Select \(0 to keep them all\): ")
        if i == 1:
            break
        aw.type("\n")
    aw.type("1\n")
    _, m = aw.wait_for(r"\[Info\] Replacement ([0-9a-f]{64}): ([^\n]*)\n")
    r, words = m.group(1), m.group(2)
    if words != "the node holds a conflicting transaction; waiting for the chain.":
        fail("the replacement refused for a conflict in the pool is said as: " + words + "\n" + aw.screen[start:])
    aw.answer("Press enter to continue...", "")
    aw.wait_for(r"Select an option: ")

    entries = subprocess.run([os.path.join(BIN, "tests", "road_driver"), "journal",
                              os.path.join(work, "alice", "zelmor_wallet.dat"), PASSWORD],
                             capture_output=True, text=True, timeout=60)
    hexes = {line.split()[0]: line.split()[3] for line in entries.stdout.splitlines() if len(line.split()) == 4}
    if r not in hexes or hexes[r] == "-":
        fail("the replacement is not in alice's journal: " + entries.stdout + entries.stderr)
    b.rpc("sendrawtransaction", '["%s"]' % hexes[r])

    a.mine_until("P 11 deep on A", bob, lambda: a.confirmations(p) >= 11)
    dw = open_at_menu(work, a, "dave")
    rec = record_of(history(dw), p)
    if not rec or "Confirmed" not in rec:
        fail("dave's History does not show P received before the reorganisation: %s" % rec)
    rec = record_of(history(aw), p)
    if not rec or "Confirmed" not in rec:
        fail("alice's History does not show P confirmed before the reorganisation: %s" % rec)

    b.mine_until("a longer branch with R on B", bob, lambda: b.height() > a.height() + 1 and b.confirmations(r) > 0)
    connect_b(a, b)
    if a.confirmations(r) <= 0 or a.confirmations(p) > 0:
        fail("after the reorganisation R has %d confirmations and P %d" % (a.confirmations(r), a.confirmations(p)))
    print("   reorganisation of %d blocks from height %d: R on the chain, P not" % (a.height() - fork, fork))

    # Without a restart: alice's History no longer shows P confirmed beside R (failed, or gone).
    rec = record_of(history(aw), p)
    if rec and ("Confirmed" in rec or "failed" not in rec):
        fail("alice's History after the reorganisation shows P as:\n%s" % rec)
    # dave's History no longer shows P received; his balance on the chain did not move by it.
    rec = record_of(history(dw), p)
    if rec:
        fail("dave's History after the reorganisation still shows P:\n%s" % rec)
    if a.units(dave) != 600000000:
        fail("dave holds %d units on the chain, expected 6 ZMR" % a.units(dave))
    if p in a.received_by(dave):
        fail("P is on the chain")
    quit_wallet(aw)
    quit_wallet(dw)
    print("   alice and dave follow the chain back without a restart")


def older_file(work, a, b, who):
    alice, bob, dave = who
    print("== 3. a payment of unknown outcome in a wallet file of the previous version")
    cut_b(a, b)
    before, paid_before = a.units(dave), a.received_by(dave)
    aw = open_at_menu(work, b, "alice")
    z = pay_through(aw, dave, "2")
    quit_wallet(aw)
    if a.pooled(z) or not b.pooled(z):
        fail("the payment is not in B's pool alone")
    driver = os.path.join(BIN, "tests", "road_driver")
    out = subprocess.run([driver, "older-file", os.path.join(work, "alice", "zelmor_wallet.dat"), PASSWORD, z],
                         capture_output=True, text=True, timeout=120)
    if out.returncode != 0:
        fail("could not write the older file: " + out.stdout + out.stderr)

    aw = open_on(work, a, "alice")
    aw.wait_for(r"\[Warning\] Transaction %s: outcome unknown" % z, seconds=120)
    aw.wait_for(r"Its address was not recorded: every payment asks first")
    aw.wait_for(r"Select an option: ")
    text = history(aw)
    if not re.search(r"Payments of unknown outcome recorded by an earlier version of this wallet:\n  1\. %s" % z, text):
        fail("History does not list the older file's payment:\n" + text[-1500:])
    menu(aw, "3")
    aw.answer("Destination: ", dave)
    _, m = aw.wait_for(r"An earlier payment \(to an address this wallet did not record\) has an unknown outcome:\n"
                       r"\s+TXID ([0-9a-f]{64})")
    if m.group(1) != z:
        fail("the question names %s, not the older file's payment %s" % (m.group(1), z))
    aw.answer("Send another one anyway? (s/n): ", "n")
    aw.wait_for(r"Nothing new was sent")
    back_to_menu(aw)

    b.mine_until("the older file's payment in a block on B", bob, lambda: b.confirmations(z) > 0)
    connect_b(a, b)
    # Settled by the chain: a payment now goes out without a question.
    menu(aw, "7")
    aw.wait_for(r"SYNCHRONIZATION COMPLETED", seconds=120)
    back_to_menu(aw)
    menu(aw, "3")
    aw.answer("Destination: ", dave)
    i, _ = aw.wait_for(r"Send another one anyway\? \(s/n\): ", r"Amount \(ZMR\): ")
    if i == 0:
        fail("the payment the chain shows is still asked about")
    aw.type("0.1\n")
    aw.answer("encrypted message? (s/n): ", "n")
    aw.answer("Confirm transaction? (s/n): ", "n")
    back_to_menu(aw)
    quit_wallet(aw)
    new = [t for t in a.received_by(dave) if t not in paid_before]
    if new != [z] or a.units(dave) != before + 200000000:
        fail("dave was paid %s (%d units), expected the older file's payment alone" % (new, a.units(dave) - before))
    print("   one payment on the chain: " + z)


def walks(work, a, b, net):
    alice = create_wallet(net, "alice")
    bob = create_wallet(net, "bob")
    dave = create_wallet(net, "dave")
    a.mine_until("bob's first 20 ZMR", bob, lambda: a.units(bob) >= 2000000000)
    only = os.environ.get("E2E_ONLY", "1,2,3").split(",")
    if "1" in only:
        missing_input(work, a, b, (alice, bob, dave))
    else:
        # dave's 6 ZMR of part 1 are what part 2 checks his balance against.
        bw = open_at_menu(work, a, "bob")
        paid = pay_through(bw, dave, "6")
        funded = pay_through(bw, alice, "4")
        quit_wallet(bw)
        a.mine_until("bob's payments in a block", bob, lambda: a.confirmations(paid) > 0 and a.confirmations(funded) > 0)
    if "2" in only:
        reorganisation(work, a, b, (alice, bob, dave))
    if "3" in only:
        older_file(work, a, b, (alice, bob, dave))


def main():
    on_two_nodes("zelmor-chain.", walks)


if __name__ == "__main__":
    main()
