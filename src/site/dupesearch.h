// SITE DUPE (the dupelog of created directories) and SITE FDUPE (the
// dupefile of uploaded names). Every line is a continuation line; the
// grammar sends the closing reply.
#pragma once

void sitedupe(int code, char *text);
void sitefdupe(int code, char *text);
// SITE UNDUPE (verbose 1: the name is a glob, each removed name and the count
// are answered) and the quiet removal of one name (verbose 0).
void delete_dupe(char *name, int verbose);
