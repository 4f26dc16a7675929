#!/usr/bin/env python3
"""A payment built on an unconfirmed parent that the chain replaces strands no coin.

Real processes on loopback (free ports): zelmord A (listening) and zelmord B (dialling A, or cut off),
zelmor-miner on either, and the real zelmor-wallet of bob (the payer), the payee wallets and dave,
driven in pseudo-terminals as a user types. Every outcome is read on the chain.

For each payee wallet V (once as is, once after giving its payment up before the chain decides):
V holds one confirmed 5 ZMR coin. With B cut off, bob pays V 3 ZMR through A (X, unconfirmed), and V
pays dave 7.5 ZMR through A (Y: X's output and V's coin). Bob gives X up: his replacement X' spends the
same coin back to him; A refuses it (its pool holds X), B (cut off) takes it and mines a longer branch
holding it. B reconnects and A takes
B's branch: the chain holds X', neither X nor Y. Within 3 blocks after that reorganisation V pays
dave its whole balance less 0.01 ZMR, and that payment is mined.

For each key K (once as is, once after giving TA2 up before the chain decides), held in two wallet
folders (the second a copy of the first's wallet file): K holds one confirmed 6 ZMR coin. With B cut off,
folder 1 pays dave 4 ZMR through A (TA) and folder 2 pays dave 4.5 ZMR through B (TB), both from that
coin; bob pays K 3 ZMR through A, and the same bytes go to B, so both branches hold that coin. A mines
TA, B mines TB on a branch longer than A's. Folder 1, which saw TA confirmed on A, is then started against
B, where TB won: it pays bob 4 ZMR (TA2: TB's change and the 3 ZMR coin). A mines a longer branch still and
B reconnects: B reorganises back, the chain holds TA, neither TB nor TA2. Within 3 blocks after that
reorganisation folder 1 pays dave K's whole balance less 0.01 ZMR, and that payment is mined.
E2E_ONLY=1 or 2 runs one of the two walks.
"""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from e2e import fail  # noqa: E402
from wallet_money import PASSWORD, create_wallet, menu  # noqa: E402
from wallet_chain import connect_b, cut_b, on_two_nodes, open_at_menu, pay_through, quit_wallet  # noqa: E402


def coins(units):
    return "%d.%08d" % (units // 100000000, units % 100000000)


def give_up_first(c):
    """History, giving up the first payment it offers (after naming any children); the replacement's id
    and the words for its state."""
    start = len(c.screen)
    menu(c, "5")
    while True:
        i, _ = c.wait_for(r"; Enter goes back: ", r"Select \(0 to keep them all\): ", seconds=120)
        if i == 1:
            break
        c.type("\n")
    c.type("1\n")
    i, m = c.wait_for(r"\[Info\] Replacement ([0-9a-f]{64}): ([^\n]*)\n", r"Give it up with them\? \(s/n\): ")
    if i == 1:
        c.type("s\n")
        _, m = c.wait_for(r"\[Info\] Replacement ([0-9a-f]{64}): ([^\n]*)\n")
    replacement, words = m.group(1), m.group(2)
    c.answer("Press enter to continue...", "")
    c.wait_for(r"Select an option: ")
    return replacement, words, c.screen[start:]


def give_up_while_pooled(c, what):
    """Gives up the first payment while the node's pool holds it: the replacement waits on the chain's
    verdict like the payment itself. Returns the replacement's id."""
    replacement, words, screen = give_up_first(c)
    if words != "the node holds a conflicting transaction; waiting for the chain.":
        fail(what + "'s replacement is said as: " + words + "\n" + screen[-1500:])
    return replacement


def journal_hex(work, who, txid):
    """The bytes of one entry of a wallet's journal, read from its file."""
    out = subprocess.run([os.path.join(os.environ["ZELMOR_BIN"], "tests", "road_driver"), "journal",
                          os.path.join(work, who, "zelmor_wallet.dat"), PASSWORD],
                         capture_output=True, text=True, timeout=60)
    hexes = {line.split()[0]: line.split()[3] for line in out.stdout.splitlines() if len(line.split()) == 4}
    if hexes.get(txid, "-") == "-":
        fail("%s is not in %s's journal: %s" % (txid, who, out.stdout + out.stderr))
    return hexes[txid]


def replaced_parent(work, a, b, who, payee, with_give_up):
    bob, dave = who
    name, v = payee
    print("== a replaced parent, %s" % ("after giving the payment up" if with_give_up else "as is"))
    bw = open_at_menu(work, a, "bob")
    coin = pay_through(bw, v, "5")
    quit_wallet(bw)
    a.mine_until("V's 5 ZMR coin in a block", bob, lambda: a.confirmations(coin) > 0)
    cut_b(a, b)

    bw = open_at_menu(work, a, "bob")
    x = pay_through(bw, v, "3")
    quit_wallet(bw)
    vw = open_at_menu(work, a, name)
    y = pay_through(vw, dave, "7.5")
    if not (a.pooled(x) and a.pooled(y)):
        fail("X and Y are not both in A's pool")
    if with_give_up:
        give_up_while_pooled(vw, "V")
    quit_wallet(vw)

    # Bob gives X up: his replacement X' spends X's coin back to him. A refuses it (its pool holds X);
    # its bytes, from bob's wallet file, go to the node cut off.
    bw = open_at_menu(work, a, "bob")
    x2, _, _ = give_up_first(bw)
    quit_wallet(bw)
    b.rpc("sendrawtransaction", '["%s"]' % journal_hex(work, "bob", x2))
    if not b.pooled(x2):
        fail("B does not hold bob's replacement")
    b.mine_until("a longer branch holding X' on B", bob, lambda: b.height() > a.height() + 1 and b.confirmations(x2) > 0)
    connect_b(a, b)
    reorganised = a.height()
    if a.confirmations(x2) <= 0 or a.confirmations(x) > 0 or a.confirmations(y) > 0:
        fail("after the reorganisation X' has %d confirmations, X %d, Y %d" %
             (a.confirmations(x2), a.confirmations(x), a.confirmations(y)))
    balance = a.units(v)
    if balance != 500000000:
        fail("V holds %d units on the chain, expected its 5 ZMR coin" % balance)

    # V pays everything but 0.01 ZMR: its coin is free again.
    vw = open_at_menu(work, a, name, seconds=120)
    amount = balance - 1000000
    z = pay_through(vw, dave, coins(amount))  # a refusal leaves the screen's words in the failure
    quit_wallet(vw)
    a.mine_until("V's payment in a block", bob, lambda: a.confirmations(z) > 0)
    height = a.height() - a.confirmations(z) + 1
    if height > reorganised + 3:
        fail("V's payment was mined %d blocks after the reorganisation" % (height - reorganised))
    print("   X' replaced X; V paid %s ZMR (%s), mined %d block(s) after the reorganisation" %
          (coins(amount), z, height - reorganised))


def names(wire, txid):
    """Whether a transaction's bytes (hex) name another transaction's id, in either byte order."""
    return txid in wire or bytes.fromhex(txid)[::-1].hex() in wire


def flip_back(work, a, b, who, key, with_give_up):
    bob, dave = who
    one, two, k = key
    print("== one key in two folders, a flip there and back, %s" %
          ("after giving TA2 up" if with_give_up else "as is"))
    bw = open_at_menu(work, a, "bob")
    coin = pay_through(bw, k, "6")
    quit_wallet(bw)
    a.mine_until("K's 6 ZMR coin in a block", bob, lambda: a.confirmations(coin) > 0)
    cut_b(a, b)

    # Each folder pays from the 6 ZMR coin, the only one K holds yet: TA through A, TB through B.
    w1 = open_at_menu(work, a, one)
    ta = pay_through(w1, dave, "4")
    quit_wallet(w1)
    w2 = open_at_menu(work, b, two)
    tb = pay_through(w2, dave, "4.5")
    quit_wallet(w2)
    if ta == tb or not (names(journal_hex(work, one, ta), coin) and names(journal_hex(work, two, tb), coin)):
        fail("TA and TB are not two payments from the 6 ZMR coin")
    # The 3 ZMR coin, from bob's coins of before the cut, on both branches.
    bw = open_at_menu(work, a, "bob")
    own = pay_through(bw, k, "3")
    quit_wallet(bw)
    b.rpc("sendrawtransaction", '["%s"]' % journal_hex(work, "bob", own))
    a.mine_until("TA and the 3 ZMR coin on A", bob, lambda: a.confirmations(ta) > 0 and a.confirmations(own) > 0)
    b.mine_until("TB and the 3 ZMR coin on a longer branch on B", bob,
                 lambda: b.confirmations(tb) > 0 and b.confirmations(own) > 0 and b.height() > a.height())

    # Folder 1 saw TA confirmed; against B, TB won and folder 1 pays from TB's change and the 3 ZMR coin.
    w1 = open_at_menu(work, a, one)
    quit_wallet(w1)
    w1 = open_at_menu(work, b, one, seconds=120)
    ta2 = pay_through(w1, bob, "4")
    if not (b.pooled(ta2) and names(journal_hex(work, one, ta2), tb) and names(journal_hex(work, one, ta2), own)):
        fail("TA2 is not in B's pool spending TB's change and the 3 ZMR coin")
    if with_give_up:
        r = give_up_while_pooled(w1, "TA2")
    quit_wallet(w1)

    # A, still cut off, mines past B's branch; B reconnects and goes back to the branch holding TA.
    a.mine_until("a longer branch holding TA on A", bob, lambda: a.height() > b.height() + 1)
    connect_b(a, b)
    reorganised = b.height()
    if b.confirmations(ta) <= 0 or b.confirmations(tb) > 0 or b.confirmations(ta2) > 0 or b.confirmations(own) <= 0:
        fail("after the reorganisation back TA has %d confirmations, TB %d, TA2 %d, the 3 ZMR coin %d" %
             (b.confirmations(ta), b.confirmations(tb), b.confirmations(ta2), b.confirmations(own)))
    balance = b.units(k)
    if not 400000000 < balance < 500000000:
        fail("K holds %d units on the chain, expected TA's change and the 3 ZMR coin" % balance)

    # Folder 1 pays everything but 0.01 ZMR: the 3 ZMR coin is free again.
    w1 = open_at_menu(work, b, one, seconds=120)
    shown = w1.screen
    amount = balance - 1000000
    z = pay_through(w1, dave, coins(amount))  # a refusal leaves the screen's words in the failure
    quit_wallet(w1)
    b.mine_until("folder 1's payment in a block", bob, lambda: b.confirmations(z) > 0)
    height = b.height() - b.confirmations(z) + 1
    if height > reorganised + 3:
        fail("folder 1's payment was mined %d blocks after the reorganisation back" % (height - reorganised))
    said = [line.strip() for line in shown.splitlines() if ta2[:16] in line or (with_give_up and r[:16] in line)]
    print("   TA confirmed, TB and TA2 gone; folder 1 showed: %s" % (" | ".join(said) or "nothing of TA2"))
    print("   folder 1 paid %s ZMR (%s), mined %d block(s) after the reorganisation back" %
          (coins(amount), z, height - reorganised))


def two_folders(work, net, name):
    """A new wallet and a second folder holding a copy of its wallet file: (folder, copy, address)."""
    address = create_wallet(net, name)
    os.makedirs(os.path.join(work, name + "2"))
    shutil.copyfile(os.path.join(work, name, "zelmor_wallet.dat"), os.path.join(work, name + "2", "zelmor_wallet.dat"))
    return name, name + "2", address


def walks(work, a, b, net):
    only = os.environ.get("E2E_ONLY", "")
    bob = create_wallet(net, "bob")
    dave = create_wallet(net, "dave")
    a.mine_until("bob's first 30 ZMR", bob, lambda: a.units(bob) >= 3000000000)
    if only in ("", "1"):
        payees = [(name, create_wallet(net, name)) for name in ("vera", "vince")]
        replaced_parent(work, a, b, (bob, dave), payees[0], False)
        replaced_parent(work, a, b, (bob, dave), payees[1], True)
    if only in ("", "2"):
        flip_back(work, a, b, (bob, dave), two_folders(work, net, "kim"), False)
        flip_back(work, a, b, (bob, dave), two_folders(work, net, "lou"), True)


def main():
    on_two_nodes("zelmor-ancestry.", walks)


if __name__ == "__main__":
    main()
