// The user cookies: "I" and a second letter, read from the user record of
// the cookie environment (the session record uf unless a caller swapped in
// another user) and its section of the current stat section.
#pragma once
#include "texts/cookie_value.h"

// The user family (I); *p points after the "I".
cookie_value cookie_user_lookup(const cookie_line &line, const char *&p);
