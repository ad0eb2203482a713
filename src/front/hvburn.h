// Program entry: banner, vendor decision, switches, one command, result reporting.
#pragma once

extern const char* const revision;

int hvburn_main(int argc, char** argv);
void printhelp();
