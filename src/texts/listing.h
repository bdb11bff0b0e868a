// Rows of the site-database listings (oneliners, last-online log): one
// template line rendered per row with the cookie slots filled by the caller.
#pragma once

// The first line of a listing template, loaded into the store when it is not
// there yet; null when the template cannot be had.
const char *first_template_line(const char *name);
// Renders the template line with the current cookie slots and sends it as a
// continuation line under code.
void send_template_row(int code, const char *line);
// Fills cookie slot k (cut to the slot).
void set_cookie_slot(int k, const char *text);
