// profile-write, profile-read and validate-profile.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "policy/image_profile.h"
#include "tools/qelpolicy/commands.h"
#include "tools/qelpolicy/profile_desc.h"

namespace qelpolicy {

// Runs three commands: one turns a JSON description into a profile file, one prints a profile as
// JSON, one checks a profile. Each loads its input whole, gathers findings in a local Problems
// list and prints them on stderr, so stdout carries just the JSON or the ok line. An unreadable
// input ends the command with kExitUnreadable before any parsing; later failures give 1. The two
// reading commands sort findings by byte offset, while the writing one keeps the order of
// discovery because its positions are JSON paths.
bool read_whole_file(const std::string& path, std::string* out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    fprintf(stderr, "qelpolicy: cannot open '%s': %s\n", path.c_str(), strerror(errno));
    return false;
  }
  out->clear();
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  // A read of zero bytes means end of file or an error, and ferror tells them apart. It has to be
  // asked before fclose, after which the stream is gone.
  bool ok = !ferror(f);
  fclose(f);
  if (!ok) fprintf(stderr, "qelpolicy: cannot read '%s'\n", path.c_str());
  return ok;
}

namespace {

bool write_whole_file(const std::string& path, const std::string& data) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) {
    fprintf(stderr, "qelpolicy: cannot create '%s': %s\n", path.c_str(), strerror(errno));
    return false;
  }
  bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  // fclose stands first in the condition so the file is closed even after a short write. Its
  // result counts because buffered bytes may reach the disk only now.
  ok = fclose(f) == 0 && ok;
  if (!ok) fprintf(stderr, "qelpolicy: cannot write '%s'\n", path.c_str());
  return ok;
}

bool is_hex_digest(std::string_view d) {
  if (d.size() != 64) return false;
  for (char c : d)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// The ctx pointer must be a Problems, as validate_profile pairs them. The text is copied into a
// string, so it need not outlive the call.
void collect_note(void* ctx, uint64_t offset, const char* text) {
  static_cast<Problems*>(ctx)->add(at_byte(offset), text);
}

// Checks of meaning that the reader itself does not make: what loads, but
// not as the writer of the profile probably meant.
void check_profile_meaning(std::string_view bytes, Problems* problems) {
  qel::ProfileHeader h;
  // Passes no notes, since the caller has already handed its own to the parser and would otherwise
  // list the same finding twice.
  if (!qel::read_profile_header(bytes, &h, {})) return;
  using qel::ProfileField;
  auto off = [&](ProfileField f) { return h.field_offset[static_cast<int>(f)]; };
  int last = static_cast<int>(h.last_field);

  if (h.encrypt != 0)
    problems->add(at_byte(off(ProfileField::kEncrypt)),
                  "encrypt is " + std::to_string(h.encrypt) + ", but the library reads every profile as plain");

  std::string_view uids = h.uids.bytes;
  if (!uids.empty()) {
    // Reports one finding at most, at the exact byte: in " 0 10a " starting at offset 20 the
    // letter has index 5, so byte 25 is named.
    size_t bad = uids.find_first_not_of("0123456789 ");
    if (bad != std::string_view::npos)
      problems->add(at_byte(h.uids.offset + bad), "allow_users holds a character other than digits and blanks");
    else if (uids.front() != ' ' || uids.back() != ' ')
      problems->add(at_byte(h.uids.offset),
                    "allow_users should have one blank before the first id and one after the last");
    else if (uids.find("  ") != std::string_view::npos)
      problems->add(at_byte(h.uids.offset + uids.find("  ")), "allow_users has two blanks in a row");
  }

  qel::ProfileRuleWalker w(h.rules);
  qel::ProfileRuleEntry e;
  uint32_t index = 0;
  while (w.next(&e, {})) {
    std::string label = "rule " + std::to_string(index++);
    // Trailing NULs are dropped from this view alone; positions counted from the front of the path
    // stay right.
    std::string_view text = e.path;
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    if (qel::rule_class_letter(e.mode) == 0)
      problems->add(at_byte(e.offset + 5), label + ": unknown rule class " + std::to_string(e.mode) +
                                               "; no check reads it");
    char kind = qel::rule_kind_of(text);
    if (e.kind != kind)
      problems->add(at_byte(e.offset + 4), label + ": kind byte '" + std::string(1, e.kind) +
                                               "' disagrees with the path, which reads as '" +
                                               std::string(1, kind) + "'");
    size_t mark = text.find(qel::kDigestMarker);
    if (mark == std::string_view::npos) continue;
    // Skips the entry head, the path and the marker: for "/a@SHA256:zz" the marker is at 2 and 8
    // long, so the digest starts 10 bytes into the path.
    uint64_t digest_at = e.offset + qel::kProfileRuleHead + mark + qel::kDigestMarker.size();
    if (kind != 'f') {
      problems->add(at_byte(e.offset + qel::kProfileRuleHead + mark),
                    label + ": digest marker on a directory or pattern stays part of the path");
    } else if (!is_hex_digest(text.substr(mark + qel::kDigestMarker.size()))) {
      problems->add(at_byte(digest_at), label + ": digest is not 64 hexadecimal digits");
    }
  }

  // Compared with the last field read, so a file that ends earlier is not judged on a value it
  // does not hold.
  if (last >= static_cast<int>(ProfileField::kEnforce) && h.enforce != -1 && h.enforce != 0 && h.enforce != 1)
    problems->add(at_byte(off(ProfileField::kEnforce)),
                  "enforce is " + std::to_string(h.enforce) + "; only -1, 0 and 1 are known (the profile runs audit only)");
  if (last >= static_cast<int>(ProfileField::kEnable) && h.enable == 0)
    problems->add(at_byte(off(ProfileField::kEnable)), "enabled is 0: the profile takes no part in decisions");
  if (last == qel::kProfileFieldCount && h.end < bytes.size())
    problems->add(at_byte(h.end), std::to_string(bytes.size() - h.end) + " bytes after the last field are ignored");
}

}  // namespace

int profile_write(const std::string& desc_file, const std::string& out_file) {
  std::string text;
  if (!read_whole_file(desc_file, &text)) return kExitUnreadable;
  const char* end = nullptr;
  // The final 0 lets text after the first complete JSON value pass unnoticed. On failure cJSON
  // sets end to where parsing stopped.
  cJSON* desc = cJSON_ParseWithLengthOpts(text.data(), text.size(), &end, 0);
  if (desc == nullptr) {
    size_t at = end != nullptr ? static_cast<size_t>(end - text.data()) : 0;
    fprintf(stderr, "%s: byte %zu: not valid JSON\n", desc_file.c_str(), at);
    return 1;
  }
  std::string bytes;
  Problems problems;
  // The output file is opened only after this succeeds, so a faulty description leaves an existing
  // file untouched.
  bool ok = profile_from_description(desc, &bytes, &problems);
  cJSON_Delete(desc);
  if (!ok) {
    problems.print(desc_file);
    return 1;
  }
  return write_whole_file(out_file, bytes) ? 0 : 1;
}

int profile_read(const std::string& in_file) {
  std::string bytes;
  if (!read_whole_file(in_file, &bytes)) return kExitUnreadable;
  Problems problems;
  cJSON* desc = describe_profile(bytes, &problems);
  // The description is printed even when problems were noted; the exit code of 1 then tells that
  // it does not carry everything.
  if (desc != nullptr) {
    char* out = cJSON_Print(desc);
    printf("%s\n", out);
    cJSON_free(out);
    cJSON_Delete(desc);
  }
  problems.sort_by_byte();
  problems.print(in_file);
  return problems.empty() && desc != nullptr ? 0 : 1;
}

int validate_profile(const std::string& file) {
  std::string bytes;
  if (!read_whole_file(file, &bytes)) return kExitUnreadable;
  Problems problems;
  qel::ProfileNotes notes{collect_note, &problems};
  qellib_policy policy{};
  int rc = qel::parse_image_profile(bytes, &policy, notes);
  if (rc != 0) {
    // Added last, but the sort below moves it ahead of notes with higher offsets.
    problems.add(at_byte(0), "the library refuses this profile");
  } else {
    check_profile_meaning(bytes, &problems);
  }
  if (problems.empty())
    printf("%s: ok: %u rules, %d capabilities, name '%s'\n", file.c_str(), policy.nrules, policy.ncaps,
           policy.name);
  // Runs on both outcomes, and only after the ok line has used policy.name.
  qel::release_image_profile(&policy);
  problems.sort_by_byte();
  problems.print(file);
  return problems.empty() ? 0 : 1;
}

}  // namespace qelpolicy
