"""SITE PASSWD and SITE CHPASS change the site passwd file."""
from kvsite import pw_hash


def stored(site, name):
    with open(site.path("etc/passwd")) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split(":")[1]
    return None


def test_passwd_changes_own_password(site):
    site.conf("-passwd *")
    site.add_user("anna", "secret", flags="3")
    site.start()
    ftp = site.login("anna", "secret")
    r = ftp.sendcmd("SITE PASSWD NewPass1")
    assert r.startswith("200")
    ftp.quit()
    assert len(stored(site, "anna")) == 50
    assert stored(site, "anna") != pw_hash("secret")
    site.login("anna", "NewPass1").quit()


def test_chpass_by_siteop_keeps_comments_and_backup(site):
    site.conf("-chpass 1")
    site.add_user("boss", "secret", flags="1")
    site.add_user("anna", "secret", flags="3")
    site.start()
    with open(site.path("etc/passwd"), "a") as f:
        f.write("# kept\n")
    before = open(site.path("etc/passwd")).read()
    ftp = site.login("boss", "secret")
    ftp.sendcmd("SITE CHPASS anna Other123")
    ftp.quit()
    after = open(site.path("etc/passwd")).read()
    assert "# kept\n" in after
    assert open(site.path("etc/passwd-")).read() == before
    site.login("anna", "Other123").quit()


def set_field(site, name, value):
    path = site.path("etc/passwd")
    lines = open(path).read().split("\n")
    lines = [l if not l.startswith(name + ":") else ":".join([name, value] + l.split(":")[2:]) for l in lines]
    open(path, "w").write("\n".join(lines))


def test_chpass_rules_and_length(site):
    site.conf("-chpass 1")
    site.conf("secure_pass Aa1.. *")
    site.add_user("boss", "secret", flags="1")
    site.add_user("anna", "secret", flags="3")
    site.start()
    r = site.raw()
    assert r.cmd("USER boss")[-1].startswith("331")
    assert r.cmd("PASS secret")[-1].startswith("230")
    refused = r.cmd("SITE CHPASS anna weak")
    assert refused == ["200- Password refused. It must have at least:",
                       "200- 1 capital letter, 1 lowercase letter, 1 digit, 0 others, 5 length.",
                       "200 Password not changed."]
    cut = r.cmd("SITE CHPASS anna Abcdefghij1234567890XYZ")
    assert cut == ["200- Password shortened to 20 characters.", "200- Password changed.", "200 Command Successful."]
    r.close()
    site.login("anna", "Abcdefghij1234567890").quit()


def test_older_crypt_forms_log_in_and_are_converted(site):
    site.add_user("des", "x", flags="3")
    site.add_user("sha", "x", flags="3")
    site.start()
    set_field(site, "des", "abwmCmqhzlB0s")
    set_field(site, "sha", "$6$saltsalt$cgxh3X/4sAN85ktPCUdzm7OK6mYoJIuXt4izBYRFadr7eOut4XkjdVvJj2y2cObFe"
                           "Vsmf6bBNcNiD4gpnOBDA.")
    for name in ("des", "sha"):
        site.login(name, "oldpass").quit()
        assert len(stored(site, name)) == 50
        site.login(name, "oldpass").quit()
