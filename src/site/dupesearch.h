// SITE DUPE (the dupelog of created directories) and SITE FDUPE (the
// dupefile of uploaded names). Every line is a continuation line; the
// grammar sends the closing reply.
#pragma once

void sitedupe(int code, char *text);
void sitefdupe(int code, char *text);
