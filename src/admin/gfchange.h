// SITE GRPCHANGE: one field of one or more group account files.
#pragma once

int gfchange(int code, char *text, int quiet);
int gfchange_mult(char *text);
int gfchange_all(char *text);
