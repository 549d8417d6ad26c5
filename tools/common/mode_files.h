// The mode files of a runtime directory: mode/mode.dat, the 8-byte record
// of the container mode (byte 0 enforce, byte 7 runtime protection, bytes 5
// and 6 force auditing), and mode/mode_bw.txt, the embedded enforcer's one
// character ('0' audit only).
#pragma once

#include <string>

namespace qeltools {

enum class Mode { kEnforce, kAudit, kProtectionOff };

// Writes both mode files under dir/mode (created when missing, which is
// said on standard error), each replaced whole; bytes 1 to 6 of an existing
// record are kept. False with a message on standard error.
bool write_mode_files(const std::string& dir, Mode mode);

// Reads dir/mode/mode.dat; false when it is missing or not 8 bytes.
bool read_mode_record(const std::string& dir, unsigned char rec[8]);

}  // namespace qeltools
