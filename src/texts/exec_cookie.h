// "%EXEC": a site program's output as continuation lines of a text.
#pragma once

// Up to 999 lines of a program's output.
void exec_cookie(int code, const char *command);
