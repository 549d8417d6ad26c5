// Secret names and the start-up rewriting of the environment: the
// percent-decoding of a file name into a record, then the substitution of
// secret references and the decrypting of encrypted values over an
// environment of any entries, as start-up runs them. No fault, the
// documented outcome for every entry whose name is unique, and, at the
// most verbose level, no secret or clear value in the log unless the
// input itself carries it.
//
// Input: [flags][file name]\n[entry]\n[entry]... Flags: bit 0 the
// embedded-enforcer mode (groups of secrets expand), bit 1 log at level 3,
// bit 2 decrypt with the default key instead of the image name. An entry
// whose first byte is \x01 (\x02) is "NAME=clear" to be encrypted under the
// key in use first, with the long (short) prefix, so that the decrypting
// path is reached.
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "secrets/internal.h"

extern char** environ;

namespace {

// The store every input runs against.
struct Secret {
  const char* file;  // as the agent names the file
  const char* name;  // as a token names the secret
  const char* value;
};
constexpr Secret kSecrets[] = {
    {"single", "single", "s1ngle-v4lue-qx"},
    {"a%2Fb", "a/b", "sl4sh-v4lue-qx"},
    {"db.user", "db.user", "us3r-v4lue-qx"},
    {"db.pass", "db.pass", "p4ss-v4lue-qx"},
    {"empty", "empty", ""},
};
constexpr char kImage[] = "registry.example/shop/web:2.1";
constexpr char kDefaultKey[] = "fuzz-default-key-0123456789abcde";

qel::EncSettings g_settings;
char g_dir[64];

void write_file(const char* dir, const char* name, const char* content) {
  std::string path = std::string(dir) + "/" + name;
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) abort();
  fputs(content, f);
  fclose(f);
}

std::string_view value_of(char** env, std::string_view name) {
  for (; env != nullptr && *env != nullptr; ++env) {
    std::string_view e(*env);
    if (e.size() > name.size() && e.substr(0, name.size()) == name && e[name.size()] == '=')
      return e.substr(name.size() + 1);
  }
  return "<unset>";
}

bool contains(std::string_view hay, std::string_view needle) {
  return !needle.empty() && hay.find(needle) != std::string_view::npos;
}

size_t count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// The record of one file name: its decoded name never longer than the file
// name, cut into group and member at its last '.'; null only for a name
// that decodes to a NUL byte.
void check_name(std::string_view file) {
  std::string name(file.substr(0, file.find('\0')));
  qellib_secret* s = qellib_init_secret(name.c_str());
  std::string decoded(name.size(), '\0');
  decoded.resize(qel::percent_decode(name, decoded.data()));
  if (decoded.size() > name.size()) abort();
  bool has_nul = decoded.find('\0') != std::string::npos;
  // The path, directory and undecoded name, must fit a path buffer.
  bool fits = strlen(g_dir) + 1 + name.size() < PATH_MAX;
  if (s == nullptr) {
    if (!has_nul && fits) abort();
    return;
  }
  if (has_nul || decoded != s->name) abort();
  if (name.find('%') == std::string::npos && decoded != name) abort();
  if (std::string(s->path) != std::string(g_dir) + "/" + name) abort();
  size_t dot = decoded.rfind('.');
  if (dot == std::string::npos) {
    if (s->multivalue_name != nullptr || s->member_name != nullptr) abort();
  } else if (s->multivalue_name == nullptr || s->member_name == nullptr ||
             decoded.substr(0, dot) != s->multivalue_name ||
             decoded.substr(dot + 1) != s->member_name) {
    abort();
  }
  qel::free_secret(s);
}

struct Entry {
  std::string text;  // as placed in the environment
  std::string name;  // before its first '='
};

// What one entry's variable must hold after the substitution (before any
// decrypting), or false when other entries may change it too (a repeated
// name, or one a group could expand into). The reference starts at the
// entry's first "={": the text before it is what is set, so "X=a={s}"
// sets X to "a=" and the secret's value.
bool expected(const Entry& e, const std::vector<Entry>& all, bool multi, std::string* out) {
  if (e.name.empty() || e.name.find('_') != std::string::npos || e.name == "TAVIK_SECRETS")
    return false;
  if (std::count_if(all.begin(), all.end(), [&](const Entry& o) { return o.name == e.name; }) != 1)
    return false;
  *out = e.text.substr(e.name.size() + 1);
  size_t open = e.text.find("={");
  if (open == std::string::npos) return true;
  size_t close = e.text.find('}', open + 2);
  if (close == std::string::npos) return true;  // an invalid token stays
  std::string set_name = e.text.substr(0, open);
  std::string token = e.text.substr(open + 2, close - open - 2);
  for (const Secret& s : kSecrets)
    if (token == s.name) {
      *out = set_name.size() > e.name.size() ? set_name.substr(e.name.size() + 1) + "=" + s.value
                                             : std::string(s.value);
      return true;
    }
  // A group's members are NAME_member variables; the variable itself keeps
  // its token text, unless the name holds a '=' and the members land on it.
  return !(multi && set_name != e.name);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// The texts handed to putenv belong to the environment and are never freed:
// those that a later putenv of the same name replaces are lost by design.
extern "C" const char* __lsan_default_options();
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  strcpy(g_dir, "/tmp/qel-secret-env-XXXXXX");
  if (mkdtemp(g_dir) == nullptr) abort();
  for (const Secret& s : kSecrets) write_file(g_dir, s.file, s.value);
  qel::secrets_init_at(g_dir);
  // The store holds its own copies: the files are not needed any more.
  for (const Secret& s : kSecrets) unlink((std::string(g_dir) + "/" + s.file).c_str());
  rmdir(g_dir);
  if (qellib_secrets_count() != static_cast<int>(std::size(kSecrets))) abort();
  g_settings = qel::EncSettings{};
  for (int i = 0; i < qel::kKeystreamSlots; ++i) g_settings.lengths[i] = 1 + (i * 173) % 2000;
  g_settings.have_lengths = true;
  strcpy(g_settings.key, kDefaultKey);
  g_settings.have_key = true;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const bool multi = (flags & 1) != 0;
  const bool verbose = (flags & 2) != 0;
  const bool default_key = (flags & 4) != 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t nl = input.find('\n');
  check_name(input.substr(0, nl));
  std::string_view rest = nl == std::string_view::npos ? std::string_view{} : input.substr(nl + 1);

  const std::string_view key = default_key ? std::string_view(kDefaultKey) : std::string_view(kImage);
  std::vector<Entry> entries;
  std::vector<std::string> clears;  // the clear texts behind encrypted entries
  while (!rest.empty() && entries.size() < 64) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    line = line.substr(0, line.find('\0'));
    Entry e;
    if (!line.empty() && (line[0] == '\x01' || line[0] == '\x02')) {
      const bool short_prefix = line[0] == '\x02';
      line.remove_prefix(1);
      size_t eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      char* enc = qel::encrypt_value(line.substr(eq + 1), key, g_settings.lengths);
      if (enc == nullptr) abort();
      e.text = std::string(line.substr(0, eq + 1)) +
               (short_prefix ? std::string(qel::kEncPrefixShort) + (enc + qel::kEncPrefixLong.size())
                             : std::string(enc));
      free(enc);
      clears.emplace_back(line.substr(eq + 1));
    } else {
      e.text = std::string(line);
    }
    size_t eq = e.text.find('=');
    if (eq == std::string::npos) continue;  // the C library's walks want NAME=
    e.name = e.text.substr(0, eq);
    entries.push_back(std::move(e));
  }

  // An environment array of this input's own, the process one put back after.
  std::vector<char*> own;
  for (const Entry& e : entries) own.push_back(strdup(e.text.c_str()));
  std::vector<char*> array = own;
  array.push_back(nullptr);
  char** saved = environ;
  environ = array.data();

  int log_fd = -1, saved_err = -1;
  if (verbose) {
    qel::g_ctx.debug_level = 3;
    log_fd = memfd_create("secret-env-log", 0);
    saved_err = dup(2);
    if (log_fd < 0 || saved_err < 0 || dup2(log_fd, 2) < 0) abort();
  }
  qel::substitute_secrets(multi);
  qel::decrypt_environment(default_key ? "" : kImage, g_settings, nullptr);
  std::string log;
  if (verbose) {
    dup2(saved_err, 2);
    close(saved_err);
    qel::g_ctx.debug_level = 0;
    off_t n = lseek(log_fd, 0, SEEK_END);
    log.resize(static_cast<size_t>(n));
    if (pread(log_fd, log.data(), log.size(), 0) != static_cast<ssize_t>(log.size())) abort();
    close(log_fd);
  }

  char** after = environ;
  if (value_of(after, "TAVIK_SECRETS") != "<unset>") abort();
  for (const Entry& e : entries) {
    std::string want;
    if (!expected(e, entries, multi, &want)) continue;
    // An encrypted value that decrypts under the key in use is put in clear
    // (up to a NUL byte of the clear text, where the entry ends).
    std::string_view payload = want;
    bool encrypted = false;
    for (std::string_view prefix : {std::string_view("tavik-enc:"), std::string_view("enc:")})
      if (!encrypted && payload.substr(0, prefix.size()) == prefix) {
        payload.remove_prefix(prefix.size());
        encrypted = true;
      }
    char* clear = nullptr;
    size_t clear_len = 0;
    if (encrypted &&
        qel::decrypt_value(payload, key, g_settings.lengths, &clear, &clear_len) == qel::DecryptResult::kOk) {
      want.assign(clear, strnlen(clear, clear_len));
      free(clear);
    }
    if (value_of(after, e.name) != want) abort();
  }
  if (verbose) {
    for (const Secret& s : kSecrets)
      if (!contains(input, s.value) && contains(log, s.value)) abort();
    // A clear text found once in the input (its own entry) is in the log
    // only when the library wrote it; a '~' keeps it from matching the
    // log's own words.
    for (const std::string& c : clears)
      if (c.find('~') != std::string::npos && count(input, c) == 1 && contains(log, c)) abort();
  }

  // The entries the library made: every pointer now in the array that is
  // not one of ours, once each.
  std::vector<char*> made;
  for (char** p = after; *p != nullptr; ++p)
    if (std::find(own.begin(), own.end(), *p) == own.end() &&
        std::find(made.begin(), made.end(), *p) == made.end())
      made.push_back(*p);
  environ = saved;
  for (char* p : made) free(p);
  for (char* p : own) free(p);
  return 0;
}
