// SITE ONEL and the %ONEL directive over the oneliner log.
#pragma once

int show_oneliners(int code);
int add_oneliner(char *text);
