// SITE commands that change the session user's own settings (tagline,
// colour, idle time, the emulated user) and SITE CHMOD.
#pragma once

// Handlers of the session's own settings.
int tagline(char *text);
void site_color(char *text);
void site_idle(bool present, long long seconds, bool big);
void site_emulate(char *text);
void site_chmod(long long mode, bool big, const char *path);
