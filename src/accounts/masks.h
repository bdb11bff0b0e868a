// IP and ident masks: which connections a user's masks admit, and the
// secure_ip rules for new masks.
#pragma once
#include <cstddef>

// One dot-separated part of a numeric pattern: -2 wildcard part, -1 not
// numeric, else its value.
int ipatoi(const char *part);
// -1 not numeric (a host name), 0 no part, else wildcard parts * 10 + parts.
int check_num_ip(const char *pattern);
// The secure_ip verdict for a new mask (1 accepted, 2..6 refused); sets
// *is_hostname to 1 when the host part is a host name.
int check_ip(const char *mask, int *is_hostname);
// 1 when the mask `outer` admits every ident and address that `inner`
// admits (each with its host-name mark); 0 when not, or when unsure.
int mask_covers(const char *outer, int outer_is_host, const char *inner, int inner_is_host);
// Masks of ug against the client: 1 admitted, -1 denied by a list file, 0 none.
int check_user_ip_list(const char *host, const char *ip, const char *ident);
// Non-zero when some user's masks admit the client (connect time).
int validip(const char *host, const char *ip, const char *ident);
// The n-th mask of uf for the cookie renderer; returns digits read - 1.
int get_user_ip(const char *text, char *out, size_t outsize);
