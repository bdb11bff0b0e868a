// SITE KICK, SITE KILL and SITE TIME.
#pragma once

// SITE handlers; each sends its own replies. Result 0 done, 1 refused.
int killuser(int code, char *arg); // SITE KICK
int dokill(int code, char *arg);   // SITE KILL
int display_time();                // SITE TIME
