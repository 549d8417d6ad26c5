// The mode files of a runtime directory: mode/mode.dat, the 8-byte record
// of the container mode (byte 0 enforce, byte 7 runtime protection, bytes 5
// and 6 force auditing), and mode/mode_bw.txt, the embedded enforcer's one
// character ('0' audit only).
#pragma once

#include <stdint.h>

#include <string>

#include "policy/mode_record.h"

namespace qeltools {

enum class Mode { kEnforce, kAudit, kProtectionOff };

// The named bytes of a mode record.
struct ModeRecord {
  uint8_t enforce = 1;
  uint8_t force_cmdline = 0;
  uint8_t force_all = 0;
  uint8_t runtime_protection = 1;
};

// mode_record_bytes() returns the 8 bytes of the record `m`; the bytes it
// does not name are copied from `base` (8 bytes) when given, else zero.
std::string mode_record_bytes(const ModeRecord& m, const unsigned char* base = nullptr);

// write_mode_files() writes both mode files under dir/mode (created when
// missing, which is said on standard error when announce is true: a
// directory of the user's; the runner's own private copy is not worth a
// line), each replaced whole; every byte of an existing record but the
// enforcement switch and runtime protection is kept. Returns false, with a
// message on standard error, when a file cannot be written.
bool write_mode_files(const std::string& dir, Mode mode, bool announce = true);

// read_mode_record() reads dir/mode/mode.dat into rec; false when it is
// missing, not a regular file or not 8 bytes.
bool read_mode_record(const std::string& dir, unsigned char rec[qel::kModeRecordSize]);

}  // namespace qeltools
