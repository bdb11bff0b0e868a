// The end of every successful directory change (and of RNTO): the session
// takes the new directory's sections, shows the directory's texts and gets
// its 250 reply. A session whose time frame has ended is closed here, at the
// first directory change after the end.
#pragma once

// A news file has been shown in this session; later CWDs show none.
extern int seen_welcome;
// PURPOSE: finish a successful directory change or RNTO: sections, the
//   directory texts for "CWD", the time-frame test, the 250 reply.
void ack(const char *command);
