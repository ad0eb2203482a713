// What the backends add to the file services of the seam.
#pragma once

namespace plat {

// The file at path (as it is now) may not be replaced, removed or written by the program: the
// simulator guards its flash images so that a save can never land on one.
void guard_file(const char* path);
// fsync of a directory, after a rename in it; 0 or an errno value.
int sync_dir(const char* dir);

}  // namespace plat
