// Program entry: banner, vendor decision, switches, one command, result reporting.
#pragma once

extern int force;    // -f: go on past the checks that would refuse the adapter or the image
extern int uncheck;  // -u confirmed: skip the card-number check of the image
extern const char* const revision;

int hvburn_main(int argc, char** argv);
void printhelp();
