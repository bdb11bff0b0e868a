// File-name globbing of LIST and NLST arguments, the way a command shell
// expands them: "*", "?" and [...] per path component, {a,b} alternatives and
// a leading "~" for the client's root.
//
// The expansion works in the client's path space (the texts it produces are
// what the client would type), but every directory it reads and every file it
// tests is reached through the home confinement, so a pattern can never look
// outside the user's home.
#pragma once
#include <optional>
#include <string>
#include <vector>

// Empty, or why the last expansion stopped: "Pathname too long",
// "Arguments too long" or "Bad directory components".
extern const char *globerr;

// The paths the pattern names, sorted per brace alternative. No value when
// the pattern holds wildcards and matched no file. After an error (globerr
// set) the vector holds what was collected before it.
std::optional<std::vector<std::string>> ftpglob(const char *pattern);

// Limits of one expansion. Results are capped like a command line: an entry
// count and a byte budget derived from the host's ARG_MAX. Brace groups can
// multiply into more alternatives than could ever be listed, so their number
// is capped as well.
constexpr size_t kGlobPathMax = 8190;
constexpr long kGlobArgMax = 2 * 1024 * 1024;
constexpr size_t kGlobMaxAlternatives = 100000;
// The work of one expansion, in path components resolved for directory
// reads and name look-ups: "." and ".." let a pattern walk the same few
// directories without end.
constexpr size_t kGlobMaxWork = 200000;
