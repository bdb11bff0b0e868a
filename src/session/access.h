// The rights check of a command, answered with the site's refusal text.
#pragma once

struct acl_entry;

// access_allowed, and with quiet 0 a refusal is answered by nareply.
// 1 allowed, 0 refused.
int has_access(const char *key, int quiet, int first, acl_entry *entry);
// The refusal of `key`: the text misc/ad/<key> when the site has one, else
// reply string 22.
void nareply(const char *key);
