// The template store: listing templates read once per session into one list
// of lines, looked up by template name.
#pragma once
#include "texts/cookie.h"

void init_cookie();
// Appends <datapath>/text/<name> to the store; 1 when lines were stored.
int readcookies(const char *name);
// Next line of template `name` after *cursor (null: the first); null at the end.
const char *getacookie(const char *name, template_line **cursor);
// Drops the whole store (tests; a session never frees it).
void clear_cookie_store();
