/*
 * Prints the program name and exits with status 1.
 */
#include <cstdio>
int main() { std::puts("korvex"); return 1; }
