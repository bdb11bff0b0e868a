// The SITE log viewers: a log file under <datapath>/logs as continuation
// lines, filtered by age in days and by a search text.
#pragma once

int show_log(int code, const char *args, const char *logname);
