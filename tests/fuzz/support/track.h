// What a run that the power cut ended leaves behind. On a real machine the process dies with the
// power; here the fuzzer's process lives on, so the heap blocks the program allocated with
// malloc/calloc and the files it opened with fopen or fdopen during the run are recorded (the
// fuzz targets are linked with --wrap for those functions) and released after a cut. A run that
// ends normally releases nothing: what it leaves is a leak, for LeakSanitizer to report.
#pragma once

namespace fz {

// Starts recording (forgetting what an earlier run left).
void track_begin();
// Stops recording; with `release`, frees the blocks and closes the files still outstanding.
void track_end(bool release);

}  // namespace fz
