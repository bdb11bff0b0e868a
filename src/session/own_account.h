// The session user's own account file, and what becomes of a session whose
// account went while it was logged in (renamed or purged behind it).
#pragma once

// True when a user is logged in and the account file of that name is no
// longer there: the record in memory then speaks for no account, and
// nothing that needs one (a download's price, an upload's payment) may be
// served from it.
bool own_account_gone();
// Ends such a session: error.log names the account and what it asked for,
// the client hears why, and the session ends the one way every session does.
[[noreturn]] void end_session_account_gone(const char *what);
