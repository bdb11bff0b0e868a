// SIZE and MDTM: size and modification time of a file inside the home.
#pragma once

void sizecmd(const char *path);
void mdtmcmd(const char *path);
