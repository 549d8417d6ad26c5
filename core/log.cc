// Diagnostic log on standard error, switched on by QELLIB_DEBUG, and the small
// text and time utilities of the library's messages and audit records.
#include <ctype.h>
#include <sys/time.h>
#include <time.h>

#include "core/env_access.h"
#include "core/internal.h"

namespace qel {
namespace {

// Offset of local time from UTC, taken once when the level is read. Log
// lines add it instead of calling localtime_r, which takes a C-library lock
// and so is unsafe in the child of a multi-threaded fork or a vfork child.
long g_utc_offset;

// The line buffer in vlog is 64 bytes larger, which leaves room for the prefix: 21 characters up
// to "PID=", at most 11 for the number, then a blank, the line feed and the terminating null make
// 35. A message is cut to 4095 characters without losing its line feed.
constexpr size_t kMessageBuf = 4096;

__attribute__((format(printf, 1, 0))) void vlog(const char* fmt, va_list ap) {
  ErrnoSaver keep;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  char msg[kMessageBuf];
  int n = vsnprintf(msg, sizeof msg, fmt, ap);
  if (n < 0) msg[0] = '\0';
  msg[sizeof msg - 1] = '\0';
  // Only the time of day is needed, so the calendar is left out: 951782400 with an offset of
  // -18000 leaves 68400, printed as 19:00:00. The remainder takes the sign of the sum, so a sum
  // below zero needs a day added.
  long day_sec = static_cast<long>((tv.tv_sec + g_utc_offset) % 86400);
  if (day_sec < 0) day_sec += 86400;
  char line[kMessageBuf + 64];
  int len = snprintf(line, sizeof line, "*** %02ld:%02ld:%02ld.%03ld PID=%d %s\n", day_sec / 3600,
                     (day_sec / 60) % 60, day_sec % 60, static_cast<long>(tv.tv_usec / 1000),
                     current_pid(), msg);
  if (len <= 0) return;
  // snprintf returns the length the full text would have had; without the clamp a cut line would
  // make write_all read past the buffer.
  if (static_cast<size_t>(len) >= sizeof line) len = sizeof line - 1;
  write_all(STDERR_FILENO, line, static_cast<size_t>(len));
}

int level() { return __atomic_load_n(&g_ctx.debug_level, __ATOMIC_RELAXED); }

}  // namespace
}  // namespace qel

using namespace qel;

extern "C" {

// An unset or empty variable leaves level, gate and offset as they were. Text that is no number
// reads as 0 and closes the gate. If localtime_r fails, the offset keeps its earlier value, at
// first 0, so lines show UTC.
QEL_API void qellib_dbg_init(void) {
  const char* v = env_value("QELLIB_DEBUG");
  if (v == nullptr || *v == '\0') return;
  int level = atoi(v);
  __atomic_store_n(&g_ctx.debug_level, level, __ATOMIC_RELAXED);
  gate_set(kGateLog, level != 0);
  time_t now = time(nullptr);
  struct tm tm;
  if (localtime_r(&now, &tm) != nullptr) g_utc_offset = tm.tm_gmtoff;
}

QEL_API int qellib_dbg(void) { return level(); }

// The condition is written in terms of lvl, the local of the generated function. It is tested
// before any formatting, so a silent call costs one atomic load plus the evaluation of its
// arguments.
#define QEL_LOG_AT(name, cond)      \
  QEL_API void name(const char* fmt, ...) { \
    int lvl = level();              \
    if (!(cond)) return;            \
    va_list ap;                     \
    va_start(ap, fmt);              \
    vlog(fmt, ap);                  \
    va_end(ap);                     \
  }
QEL_LOG_AT(qellib_debug, lvl != 0)
QEL_LOG_AT(qellib_debugl, lvl != 0)
QEL_LOG_AT(qellib_debug2, lvl > 1)
QEL_LOG_AT(qellib_debug3, lvl > 2)
#undef QEL_LOG_AT

QEL_API char* qellib_argv_to_string(char* const argv[]) {
  if (argv == nullptr) return nullptr;
  size_t total = 0;
  for (size_t i = 0; argv[i] != nullptr; ++i) total += strlen(argv[i]) + 1;
  // Each element counts at least 1 for its separator, so only an empty vector gives 0; {""} gives
  // 1 and yields an empty text.
  if (total == 0) return nullptr;
  char* out = static_cast<char*>(calloc(total + 1, 1));
  if (out == nullptr) return nullptr;
  char* p = out;
  for (size_t i = 0; argv[i] != nullptr; ++i) {
    if (i > 0) *p++ = ' ';
    size_t n = strlen(argv[i]);
    memcpy(p, argv[i], n);
    p += n;
  }
  *p = '\0';
  return out;
}

QEL_API uint64_t qellib_timems(void) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
}

// The fraction is constant because the input holds whole seconds. The year is widened before 1900
// is added, since tm_year near the top of int would overflow.
QEL_API char* qellib_time_rfc3339(time_t seconds) {
  struct tm tm;
  char buf[65];
  if (gmtime_r(&seconds, &tm) == nullptr) {
    // Out of the range the calendar conversion can represent: say so plainly
    // rather than print stale fields.
    return dup_text("0000-00-00T00:00:00.000000000Z");
  }
  snprintf(buf, sizeof buf, "%lld-%02d-%02dT%02d:%02d:%02d.000000000Z",
           static_cast<long long>(tm.tm_year) + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
           tm.tm_min, tm.tm_sec);
  return dup_text(buf);
}

QEL_API char* qellib_string_encode(const char* text) {
  if (text == nullptr) return nullptr;
  static const char kHex[] = "0123456789ABCDEF";
  size_t n = strlen(text);
  // Three bytes for each input byte is the worst case, when everything is escaped.
  char* out = static_cast<char*>(calloc(3 * n + 1, 1));
  if (out == nullptr) return nullptr;
  char* p = out;
  for (size_t i = 0; i < n; ++i) {
    // As unsigned, a high byte is a valid argument for isalnum and a valid index after the shift:
    // 0xC3 gives 12 and 3, so "%C3".
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      *p++ = static_cast<char>(c);
    } else {
      *p++ = '%';
      *p++ = kHex[c >> 4];
      *p++ = kHex[c & 0xF];
    }
  }
  *p = '\0';
  return out;
}

// Null also means that the needle was not found, so the caller must keep its own text for that
// case. An empty needle matches at the start and puts the replacement in front.
QEL_API char* qellib_replace_str(const char* text, const char* needle, const char* replacement) {
  if (text == nullptr || needle == nullptr || replacement == nullptr) return nullptr;
  const char* at = strstr(text, needle);
  if (at == nullptr) return nullptr;
  size_t tlen = strlen(text), nlen = strlen(needle), rlen = strlen(replacement);
  char* out = static_cast<char*>(calloc(tlen - nlen + rlen + 1, 1));
  if (out == nullptr) return nullptr;
  size_t head = static_cast<size_t>(at - text);
  qellib_memcpy(out, text, head);
  qellib_memcpy(out + head, replacement, rlen);
  // Copies what follows the match; calloc has already supplied the final null. For "abcabc" with
  // "b" replaced by "XY", head is 1 and 4 bytes go to offset 3, giving "aXYcabc".
  qellib_memcpy(out + head + rlen, at + nlen, tlen - head - nlen);
  return out;
}

}  // extern "C"
