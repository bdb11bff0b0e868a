// Custom SITE commands from `site_cmd` lines: a text to show, or a site
// program run without a shell whose output lines become the reply.
#pragma once
#include "process/config.h"

int custom_cmd(int code, char *args, acl_entry *entry);
