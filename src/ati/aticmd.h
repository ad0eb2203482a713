// The ATI command set.
#pragma once

int ComLnInfo();
int ComLnProgram(const char* num, const char* fn, const char* rb, int mac);
int ComLnSave(const char* num, const char* fn, const char* kb);
void ComKDInfo();
void ComKDChecksum();
