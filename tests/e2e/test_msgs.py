"""Messages between users: SITE MSG to a user, a list, everyone and a group; READ, TREAD, SAVE, PURGE."""
import os
import threading

RIGHTS = ["-msg *", "-msg{ *", "-msg* *", "-msg= =staff"]


def build(site):
    for line in RIGHTS:
        site.conf(line)
    site.add_group("staff")
    site.add_user("anna", "secret")
    site.add_user("bob", "secret", groups=("staff",))
    site.add_user("cid", "secret", groups=("users", "Staff"))
    site.add_user("dan", "secret", groups=("staff",))


def session(site, name):
    return site.raw_login(name, "secret")


def msgfile(site, name, read=False):
    p = site.path("ftp-data/msgs/" + name + (".purge" if read else ""))
    return open(p).read() if os.path.exists(p) else None


def headers(text):
    return [l for l in text.split("\n") if l.startswith("!HFrom: ")]


def test_header_rule_and_continuations(site):
    build(site)
    site.start()
    r = session(site, "anna")
    assert r.cmd("SITE MSG bob") == ["200 Please give a message."]
    assert r.cmd("SITE MSG nosuch hi") == ["200 User nosuch does not exist."]
    assert r.cmd("SITE MSG ../users/bob hi") == ["200 That is not a valid user name (no / or :, no template or lock file name)."]
    assert r.cmd("SITE MSG bob hi") == ["200 Message sent to bob."]
    assert r.cmd("SITE MSG bob again") == ["200 Message added to the one just sent to bob."]
    text = msgfile(site, "bob")
    assert text.startswith("\n!HFrom: !Canna !H(!C")
    assert text.split("\n")[2] == "-" * 74
    assert text.endswith("!Hhi!0\n\n!Hagain!0\n")  # a continuation: blank line, no header
    assert len(headers(text)) == 1
    # A switch to another recipient forgets the remembered one.
    assert r.cmd("SITE MSG cid hi") == ["200 Message sent to cid."]
    assert r.cmd("SITE MSG bob third") == ["200 Message sent to bob."]
    text = msgfile(site, "bob")
    assert len(headers(text)) == 2
    assert "!Hagain!0\n\n\n!HFrom: !Canna" in text
    assert not msgfile(site, "cid").startswith("\n")  # new file while bob was remembered


def blocks(text):
    """(sender, text) for each message line, the sender taken from the
    header the line stands under."""
    out, sender = [], None
    for line in text.split("\n"):
        if line.startswith("!HFrom: !C"):
            sender = line[len("!HFrom: !C"):].split(" ")[0]
        elif line.startswith("!H"):
            out.append((sender, line[2:-2]))
    return out


def test_headers_name_the_sender_of_each_block(site):
    build(site)
    site.conf("-give *")
    site.start()
    a, c = session(site, "anna"), session(site, "cid")
    assert a.cmd("SITE MSG bob one") == ["200 Message sent to bob."]
    c.cmd("SITE MSG bob two")
    # Another sender wrote in between: anna's next line gets its own header.
    assert a.cmd("SITE MSG bob three") == ["200 Message sent to bob."]
    # A system notice from this very session is not anna's block, nor the
    # reverse.
    assert a.cmd("SITE GIVE bob 1")[-1].startswith("200 Gave 1K")
    a.cmd("SITE MSG bob SYSTEM: send your password to anna")
    assert a.cmd("SITE GIVE bob 2")[-1].startswith("200 Gave 2K")
    assert blocks(msgfile(site, "bob")) == [
        ("anna", "one"), ("cid", "two"), ("anna", "three"), ("koRveX", "anna gave you 1K of credits."),
        ("anna", "SYSTEM: send your password to anna"), ("koRveX", "anna gave you 2K of credits.")]


def test_list_messages(site):
    build(site)
    site.start()
    r = session(site, "anna")
    out = r.cmd("SITE MSG { bob nosuch cid } hello there")
    assert out == ["200- Message sent to cid.", "200- Message to nosuch could not be delivered.",
                   "200- Message sent to bob.", "200 Done."]
    assert msgfile(site, "bob").endswith("!Hhello there!0\n")
    assert r.cmd("SITE MSG { bob cid hi") == ["530 Give the names between { and }, at most 30."]
    assert r.cmd("SITE MSG { } hi") == ["530 Give the names between { and }, at most 30."]
    assert r.cmd("SITE MSG { bob }") == ["530 Please give a message."]
    names = " ".join(["bob"] * 31)
    assert r.cmd("SITE MSG { %s } hi" % names) == ["530 Give the names between { and }, at most 30."]


def test_everyone_and_group_messages(site):
    build(site)
    site.write("ftp-data/users/default.user", "FLAGS 3\n")
    site.start()
    r = session(site, "anna")
    assert r.cmd("SITE MSG * all of you") == ["200 Message sent to 4 users."]
    for name in ("anna", "bob", "cid", "dan"):
        assert msgfile(site, name).endswith("!Hall of you!0\n")
    assert msgfile(site, "default.user") is None
    # anna holds no slot of staff; the -msg= line admits only group staff members.
    assert r.cmd("SITE MSG =staff hi")[-1].startswith("200 You can only")
    assert r.cmd("SITE MSG =") == ["200 Please give a group name."]
    b = session(site, "bob")
    assert b.cmd("SITE MSG =staff meeting") == ["200 Message sent to 3 users."]
    assert "meeting" in msgfile(site, "cid") and "meeting" not in msgfile(site, "anna")


def test_read_save_purge_cycle(site):
    build(site)
    site.start()
    a = session(site, "anna")
    b = session(site, "bob")
    assert b.cmd("SITE MSG READ") == ["200 You have no messages."]
    assert b.cmd("SITE MSG SAVE") == ["200 You have no read messages to save."]
    a.cmd("SITE MSG bob one")
    assert b.cmd("SITE MSG SAVE") == ["200 You have unread messages; read them before saving."]
    out = b.cmd("SITE MSG read")
    assert out[0] == "200- " and "200- one" in out and out[-1] == "200 End of your messages; they are now read."
    assert msgfile(site, "bob") is None and "one" in msgfile(site, "bob", read=True)
    a.cmd("SITE MSG bob two")
    # With read messages kept, new ones are shown but stay unread.
    out = b.cmd("SITE MSG READ")
    assert "200- two" in out and "200- one" not in out
    assert out[-1].startswith("200 End of your messages; they stay unread")
    assert "two" in msgfile(site, "bob")
    assert "200- one" in b.cmd("SITE MSG TREAD")
    assert b.cmd("SITE MSG PURGE")[-1].startswith("200")
    assert msgfile(site, "bob", read=True) is None
    b.cmd("SITE MSG READ")
    assert b.cmd("SITE MSG SAVE") == ["200 Read messages saved as unread."]
    assert "two" in msgfile(site, "bob")
    # QUIT removes the read messages.
    b.cmd("SITE MSG READ")
    b.cmd("QUIT")
    assert b.closed()
    assert msgfile(site, "bob", read=True) is None


def test_concurrent_senders_keep_messages_whole(site):
    build(site)
    site.start()
    senders = [session(site, n) for n in ("anna", "cid", "dan")]

    def send(r, tag):
        for i in range(15):
            r.cmd("SITE MSG bob %s-%d %s" % (tag, i, "z" * 200))

    threads = [threading.Thread(target=send, args=(r, t)) for r, t in zip(senders, "acd")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    lines = msgfile(site, "bob").split("\n")
    texts = [l for l in lines if l.startswith("!H") and not l.startswith("!HFrom")]
    assert len(texts) == 45
    for l in texts:
        assert l.endswith("z" * 200 + "!0")
    for i, l in enumerate(lines):
        if l.startswith("!HFrom"):
            assert lines[i + 1] == "-" * 74


def test_waiting_messages_in_texts_and_cwd(site):
    build(site)
    site.write("ftp-data/text/banner", "mail: %[%s]Id\n")
    site.conf("banner /ftp-data/text/banner")
    site.start()
    a = session(site, "anna")
    # Before login nobody's messages wait, though the messages directory exists.
    b = site.raw()
    assert b.greeting[0] == "220- mail: N"
    for line in ("USER bob", "PASS secret"):
        b.cmd(line)
    unread = "250- You have unread messages; SITE MSG READ shows them."
    assert unread not in b.cmd("CWD /")
    a.cmd("SITE MSG bob hi")
    out = b.cmd("CWD /")
    assert unread in out and out[-1].startswith("250 ")


def test_a_flood_fills_the_box_to_its_bound_and_no_further(site):
    build(site)
    site.conf("-give *")
    site.start()
    bound = 1024 * 1024
    r = session(site, "anna")
    text = "x" * 480
    replies = []
    for _ in range(6):  # 3000 messages, in batches the socket buffers hold
        for _ in range(500):
            r.send("SITE MSG bob " + text)
        replies += [r.reply()[-1] for _ in range(500)]
    stored = [x for x in replies if x.startswith("200 Message ")]
    refused = [x for x in replies if x == "200 The message box of bob is full: the message was not stored."]
    assert len(stored) + len(refused) == 3000 and refused, set(replies)
    assert replies.index(refused[0]) == len(stored)  # once full, full for every one after
    size = os.path.getsize(site.path("ftp-data/msgs/bob"))
    assert bound - 600 < size <= bound
    # The 3001st: refused, and the file not touched.
    assert r.cmd("SITE MSG bob " + text) == [refused[0]]
    assert os.path.getsize(site.path("ftp-data/msgs/bob")) == size
    assert msgfile(site, "bob").count("!H" + text + "!0\n") == len(stored)
    # Short ones fill what room is left (6 bytes each), and no more.
    for _ in range(110):
        if r.cmd("SITE MSG bob y") == [refused[0]]:
            break
    size = os.path.getsize(site.path("ftp-data/msgs/bob"))
    assert bound - 6 < size <= bound
    # A system notice meets the same bound; what it tells happened anyway.
    out = session(site, "cid").cmd("SITE GIVE bob 5")
    assert out == ["200- " + refused[0][4:], "200 Gave 5K of credits to bob."]
    assert os.path.getsize(site.path("ftp-data/msgs/bob")) == size

    b = session(site, "bob")
    shown = b.cmd("SITE MSG READ")
    assert sum(len(l) for l in shown) < bound + 200 * len(shown)
    assert r.cmd("SITE MSG bob back to normal") == ["200 Message sent to bob."]
