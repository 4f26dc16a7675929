#!/usr/bin/env python3
"""What the wallet shows is exact: real zelmord, zelmor-miner and two zelmor-wallet programs in
pseudo-terminals on 127.0.0.1 (free ports), typed at as a user would.

1. bob's wallet starts for a port where no node listens: its connection screen offers that port.
2. alice asks to send far more than she has: refused before any summary asks to confirm.
3. alice pays bob 123.45678912 ZMR: her history keeps her exact amount and fee once the payment is
   mined, and bob's shows the exact amount received (the node's coins have six significant digits).
4. bob pays alice 1.23456789 ZMR and restarts his wallet: the figure rebuilt from the node is exact.
5. alice offers bob a file: bob's history and chats show the file, its size and its sender; never
   "SENT", never the announcement's bytes.
"""
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e import fail, free_port, wind_up  # noqa: E402
from wallet_money import BIN, PASSWORD, Console, Net, back_to_menu, create_wallet, menu, open_wallet  # noqa: E402


PROBLEMS = []


def problem(text):
    """A wrong screen: noted, and the walk goes on, so that one run shows every fault."""
    print("PROBLEM: " + text, file=sys.stderr)
    PROBLEMS.append(text)


def coins(units):
    return "%d.%08d" % (units // 100000000, units % 100000000)


def history_entry(c, txid, seconds=60):
    """Opens the history and pages on until the entry of txid shows; returns its lines."""
    menu(c, "5")
    # The whole entry: up to the next entry's rule, the question for older ones or the pause.
    pattern = r"(?s)TXID:     %s\n(.*?\n)(?=\n─|\n\d+ older transactions|\nPress enter to continue)" % txid
    while True:
        i, m = c.wait_for(pattern, r"; Enter goes back: ", r"Press enter to continue\.\.\.", seconds=seconds)
        if i == 0:
            entry = m.group(1)
            back_to_menu(c)
            return entry
        if i == 2:
            problem("the history has no entry for %s" % txid)
            c.type("\n")
            c.wait_for(r"Select an option: ")
            return ""
        c.type("m\n")


def pay(c, to, amount):
    menu(c, "3")
    c.answer("Destination: ", to)
    c.answer("Amount (ZMR): ", amount)
    c.answer("encrypted message? (s/n): ", "n")


def sent_txid(c):
    _, m = c.wait_for(r"SUCCESSFUL TRANSACTION[^\n]*\n[^\n]*\nTXID: ([0-9a-f]{64})")
    back_to_menu(c)
    return m.group(1)


def main():
    if not BIN:
        fail("ZELMOR_BIN must name the build directory")
    work = tempfile.mkdtemp(prefix="zelmor-display.")
    net = Net(work)
    consoles = []
    ok = False
    try:
        net.start_node()
        alice = create_wallet(net, "alice")
        bob = create_wallet(net, "bob")
        net.mine_until("alice's first 200 ZMR", alice, lambda: net.units(alice) >= 20000000000)

        # 1. The connection screen offers the port the wallet was started with.
        dead = free_port()
        b = Console([os.path.join(BIN, "zelmor-wallet"), "--rpcport", str(dead)], os.path.join(work, "bob"),
                    os.path.join(work, "bob.screen"))
        consoles.append(b)
        b.answer("Password: ", PASSWORD)
        b.wait_for(r"Select an option: ")
        menu(b, "7")
        b.answer("connect to one now? (s/n): ", "s")
        b.answer("Host RPC [127.0.0.1]: ", "")
        _, m = b.wait_for(r"Port RPC \[(\d+)\]: ")
        if m.group(1) != str(dead):
            problem("the connection screen offers port %s, not the port in use %d" % (m.group(1), dead))
        b.type(str(net.rpc_port) + "\n")
        b.wait_for(r"SYNCHRONIZATION COMPLETED")
        back_to_menu(b)
        print("reconnect prompt walked")

        # 2. More than the balance: refused before the summary.
        a = open_wallet(net, "alice")
        consoles.append(a)
        pay(a, bob, "100000")
        i, _ = a.wait_for(r"\[Error\] Insufficient funds: [^\n]*\n", r"TRANSACTION SUMMARY")
        if i != 0:
            problem("a payment above the balance reached its summary")
            a.answer("Confirm transaction? (s/n): ", "n")
        back_to_menu(a)
        print("payment above the balance walked")

        # 3. alice pays bob 123.45678912 ZMR.
        pay(a, bob, "123.45678912")
        a.answer("Confirm transaction? (s/n): ", "s")
        paid = sent_txid(a)
        net.mine_until("alice's payment in a block", alice, lambda: net.mined(paid))
        fee = net.rpc("gettransaction", '["%s"]' % paid)["fee_satoshis"]
        entry = history_entry(a, paid)
        # What bob got, the fee beside it.
        want = "Type:     SENT\nAmount: %s ZMR\nFee:      %s ZMR\nStatus:   Confirmed" % (
            coins(12345678912), coins(fee))
        if not entry.startswith(want):
            problem("alice's own payment shows\n%s\nnot\n%s" % (entry, want))
        entry = history_entry(b, paid)
        if not entry.startswith("Type:     RECIBED\nAmount: 123.45678912 ZMR\nStatus:   Confirmed"):
            problem("bob's history shows the payment as\n%s" % entry)
        print("payment of 123.45678912 ZMR walked")

        # 4. bob pays alice 1.23456789 ZMR, then starts again: his history comes from the node alone.
        pay(b, alice, "1.23456789")
        b.answer("Confirm transaction? (s/n): ", "s")
        back = sent_txid(b)
        net.mine_until("bob's payment in a block", alice, lambda: net.mined(back))
        fee = net.rpc("gettransaction", '["%s"]' % back)["fee_satoshis"]
        b.type("0\n")
        b.wait_for(r"See you soon!")
        b.close()
        consoles.remove(b)
        b = open_wallet(net, "bob")
        consoles.append(b)
        entry = history_entry(b, back)
        if not entry.startswith("Type:     SENT\nAmount: %s ZMR\nFee:      %s ZMR\n" % (coins(123456789), coins(fee))):
            problem("bob's payment rebuilt from the node shows\n%s" % entry)
        print("payment rebuilt from the node walked")

        # 5. alice offers bob a file.
        with open(os.path.join(work, "alice", "big.bin"), "wb") as f:
            f.write(bytes(range(256)) * 1200)  # 300 KiB
        menu(a, "13")
        a.answer("Recipient address or contact information: ", bob)
        a.answer("File path to send: ", "big.bin")
        # Enter takes the address offered: the one alice's connection to her node has.
        a.answer("IP address for the receiver to connect [127.0.0.1]: ", "")
        a.answer("Port ZNFT [42080]: ", str(free_port()))
        a.answer("Confirm transaction? (s/n): ", "s")
        a.wait_for(r"El receptor debe conectarse a ")
        net.mine_until("the file offer in a block", alice,
                       lambda: any(e["has_message"] for e in net.rpc("listtransactions", '["%s", 0]' % bob)))
        offer = [e["txid"] for e in net.rpc("listtransactions", '["%s", 0]' % bob) if e["has_message"]][0]
        entry = history_entry(b, offer)
        line = "File offer: big.bin (300 KB) from %s\n" % alice
        if not entry.startswith("Type:     RECIBED\nAmount: 0.00000000 ZMR\nStatus:   Confirmed") or line not in entry:
            problem("bob's history shows the file offer as\n%s" % entry)
        menu(b, "12")
        _, m = b.wait_for(r"Message: 1 \| Last: ([^\n]*)\n")
        if m.group(1) != "File offer: big.bin (300 KB)":
            problem("bob's chat list shows the file offer as %r" % m.group(1))
        b.answer("Select a conversation (0 to return): ", "1")
        _, m = b.wait_for(r"📥 ([^\n]*)\n")
        if m.group(1) + "\n" != line:
            problem("bob's chat shows the file offer as %r" % m.group(1))
        back_to_menu(b)
        if "ZNFT\ufffd" in b.screen or "Type:     SENT\nAmount: 0.00000000" in b.screen:
            problem("bob's wallet showed the offer's bytes or called it sent")
        print("file offer walked")
        if PROBLEMS:
            fail("%d wrong screens (above)" % len(PROBLEMS))
        ok = True
    finally:
        wind_up(work, ok, consoles, net.node)
    print("OK")


if __name__ == "__main__":
    main()
