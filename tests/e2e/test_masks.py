"""Connections are served only when some user's IP and ident masks admit them."""
import pytest


def refused(site):
    r = site.raw(greeting=False)
    closed = r.closed()
    return closed and r.buf == b""


@pytest.mark.parametrize("masks,admitted", [
    (("*@127.0.0.1",), True),
    (("*@127.0.0.",), True),             # a trailing dot covers the network
    (("*@127.*",), True),
    (("bob@127.0.0.1",), True),          # -I: ident patterns do not count
    (("*@10.0.0.1",), False),
    (("*@127.0.0.10",), False),
])
def test_connect_time_masks(site, masks, admitted):
    site.add_user("anna", "secret", masks=masks)
    site.start()
    if admitted:
        assert site.raw().greeting[-1].startswith("220 ")
    else:
        assert refused(site)
        assert "connection refused: ident@ip not added to any users." in site.log("login.log")


def test_list_file_deny_line_and_other_users(site):
    site.write("etc/iplist", "# banned\n!*@127.0.0.1\n*@127.0.0.*\n")
    site.add_user("anna", "secret", masks=("!/etc/iplist", "*@10.0.0.1"))
    site.start()
    assert refused(site)
    # Another user whose masks admit the address opens the door again.
    site.add_user("bob", "secret", masks=("*@127.0.0.1",))
    site._finish()
    assert site.raw().greeting[-1].startswith("220 ")


def test_unloadable_user_files_admit_nobody(site):
    site.add_user("anna", "secret", flags="18")  # anonymous and siteop: refused on load
    site.start()
    assert refused(site)
