// SITE REQUEST, SITE REQFILLED and the %REQS directive.
#pragma once

int show_requests(int code);
int add_request(char *text);
void request_filled(char *text);
