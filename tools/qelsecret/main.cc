// qelsecret: the agent's side of the secrets exchange. It encrypts a value
// into the "tavik-enc:" text that the library decrypts at start-up, decrypts
// such a text for checking, and writes a secrets directory from NAME=VALUE
// pairs with the file names percent-encoded.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "secrets/internal.h"
#include "tools/cli/cli.h"

namespace {

struct Options {
  std::string settings = qel::kEncSettingsFile;
  // Empty means that --image was not given, which is why main refuses an empty name.
  std::string image;
  bool default_key = false;
  bool ready = false;
  mode_t mode = 0644;
};

void usage(FILE* out) {
  fputs(
      "usage: qelsecret [options] COMMAND ARGS\n"
      "  encrypt [VALUE|-]         print the tavik-enc: text of VALUE (- or none: read\n"
      "                            standard input, one final line feed dropped)\n"
      "  decrypt TEXT|-            print the clear value of a tavik-enc: or enc: text\n"
      "  write-dir DIR NAME=VALUE... | write-dir DIR -\n"
      "                            write one file per secret into DIR, the file name\n"
      "                            percent-encoded (-: NAME=VALUE lines on standard input)\n"
      "options:\n"
      "  -i, --image NAME          key: the workload's image name (its first 32 characters)\n"
      "  -d, --default-key         key: the default key of the settings file\n"
      "  -s, --settings FILE       encryption settings (default /.orvane/cont/enc_settings);\n"
      "                            root-owned, not writable by group or others, lines\n"
      "                            default_key=TEXT and keystream_lengths=N,...,N (50)\n"
      "  -r, --ready               write-dir: add the ready flag once every file is written\n"
      "  -m, --mode OCTAL          write-dir: mode of the secret files (default 0644)\n"
      "  -h, --help                this text\n"
      "  -V, --version             the build version\n"
      "Exit status: 0 done, 1 failed (the value did not decrypt, a file could not be\n"
      "written), 2 usage.\n",
      out);
}

// Appends standard input byte for byte, so NUL bytes survive. With drop_line_feed exactly one
// final line feed goes: "abc\n\n" becomes "abc\n". False on a read error.
bool read_stdin(std::string* out, bool drop_line_feed) {
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, stdin)) > 0) out->append(buf, n);
  if (ferror(stdin)) return false;
  if (drop_line_feed && !out->empty() && out->back() == '\n') out->pop_back();
  return true;
}

// The key the options name, or false with a message.
bool pick_key(const Options& o, const qel::EncSettings& s, std::string* key) {
  if (!o.image.empty() && o.default_key) {
    fputs("qelsecret: --image and --default-key exclude each other\n", stderr);
    return false;
  }
  // The image name needs nothing from the settings, so this works without a default key in the
  // file. A name shorter than kMaxKeyLength is used whole.
  if (!o.image.empty()) {
    *key = o.image.substr(0, qel::kMaxKeyLength);
    return true;
  }
  if (!o.default_key) {
    fputs("qelsecret: name the key with --image NAME or --default-key\n", stderr);
    return false;
  }
  if (!s.have_key) {
    fprintf(stderr, "qelsecret: %s holds no valid default key\n", o.settings.c_str());
    return false;
  }
  *key = s.key;
  return true;
}

// Only the keystream lengths are required here, since both encrypt and decrypt pass them on. A
// missing default key is left to pick_key, which minds it only under --default-key.
bool load_settings(const Options& o, qel::EncSettings* s) {
  const char* why = qel::load_enc_settings(o.settings.c_str(), s);
  if (!s->have_lengths) {
    fprintf(stderr, "qelsecret: %s: %s\n", o.settings.c_str(), why != nullptr ? why : "invalid");
    return false;
  }
  return true;
}

// Returns the exit status; 2, for a wrong argument count, makes main print the usage. Settings and
// key are settled before standard input is read, so a bad setup fails without waiting for a value.
int do_encrypt(const Options& o, const std::vector<std::string>& args) {
  if (args.size() > 1) return 2;
  qel::EncSettings s;
  std::string key;
  if (!load_settings(o, &s) || !pick_key(o, s, &key)) return 1;
  std::string value;
  // A value that is itself a single "-" can therefore be given only through standard input.
  if (args.empty() || args[0] == "-") {
    if (!read_stdin(&value, true)) return 1;
  } else {
    value = args[0];
  }
  char* text = qel::encrypt_value(value, key, s.lengths);
  if (text == nullptr) {
    fputs("qelsecret: encryption failed\n", stderr);
    return 1;
  }
  printf("%s\n", text);
  free(text);
  return 0;
}

// Takes exactly one argument: unlike encrypt, it does not fall back to standard input when there
// is none.
int do_decrypt(const Options& o, const std::vector<std::string>& args) {
  if (args.size() != 1) return 2;
  qel::EncSettings s;
  std::string key;
  if (!load_settings(o, &s) || !pick_key(o, s, &key)) return 1;
  std::string text;
  if (args[0] == "-") {
    if (!read_stdin(&text, true)) return 1;
  } else {
    text = args[0];
  }
  // The view points into text, which must stay unchanged while payload is in use. At most one
  // prefix is cut off, and a text with neither goes on whole, so the bare payload is accepted too.
  std::string_view payload = text;
  if (payload.substr(0, qel::kEncPrefixLong.size()) == qel::kEncPrefixLong)
    payload.remove_prefix(qel::kEncPrefixLong.size());
  else if (payload.substr(0, qel::kEncPrefixShort.size()) == qel::kEncPrefixShort)
    payload.remove_prefix(qel::kEncPrefixShort.size());
  char* clear = nullptr;
  size_t len = 0;
  qel::DecryptResult r = qel::decrypt_value(payload, key, s.lengths, &clear, &len);
  if (r != qel::DecryptResult::kOk) {
    fputs(r == qel::DecryptResult::kBadBase64 ? "qelsecret: not a Base64 text\n"
                                              : "qelsecret: the text does not decrypt with this key\n",
          stderr);
    return 1;
  }
  // Written by length because a clear value may contain NUL bytes, where a %s would stop. The line
  // feed after it is not part of the value.
  fwrite(clear, 1, len, stdout);
  fputc('\n', stdout);
  free(clear);
  return 0;
}

// The file name for a secret name: bytes outside letters, digits, '_', '-'
// and '.' become %xx, and so does a leading '.' (so that no secret is
// hidden, "." or "..", or taken for the ready flag). Empty when the name
// cannot be a file name.
std::string encode_name(const std::string& name) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    // Where char is signed, a byte above 0x7f would be negative, and c >> 4 would then index
    // before the start of kHex.
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '_' || c == '-' || (c == '.' && i > 0);
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High digit first: '/' is 0x2f, so "db/pass" becomes "db%2fpass". '%' is not plain and
      // becomes %25, so two different names cannot end up as the same file name.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  // The limit applies to the encoded length, as Linux file systems commonly allow 255 bytes in a
  // name: 85 escaped bytes give 255 and fit, 86 give 258 and are refused.
  return out.size() <= 255 ? out : std::string();
}

// Writes content to a temporary file in dir, then renames it to file, replacing one already there.
// The temporary lies in the same directory because rename cannot cross file systems. Its leading
// '.' keeps it apart from the secrets, as encode_name never returns a name that starts with one.
bool write_file(const std::string& dir, const std::string& file, const std::string& content,
                mode_t mode) {
  std::string tmp = dir + "/.qelsecret." + std::to_string(getpid()) + ".tmp";
  // O_EXCL fails if the name exists, even as a symbolic link. Mode 0600 keeps the content to the
  // owner until fchmod below opens it up.
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    fprintf(stderr, "qelsecret: %s: %s\n", tmp.c_str(), strerror(errno));
    return false;
  }
  bool ok = true;
  for (size_t off = 0; ok && off < content.size();) {
    // write may take fewer bytes than asked: if 6 of 10 go out, the next round starts at offset 6
    // with 4 left. Empty content skips the loop and leaves an empty file, as the ready flag needs.
    ssize_t n = write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else off += static_cast<size_t>(n);
  }
  // The umask does not apply to fchmod, so 0644 stays 0644 even under umask 077. fsync comes
  // before the rename, so the final name is not given to data still waiting to be written.
  ok = ok && fchmod(fd, mode) == 0 && fsync(fd) == 0;
  // close stands first so that it runs even after an earlier failure; its own error counts as a
  // failed write.
  ok = close(fd) == 0 && ok;
  // Whole or not at all: the library must never read a half-written secret.
  std::string path = dir + "/" + file;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    fprintf(stderr, "qelsecret: %s: %s\n", path.c_str(), strerror(errno));
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

// A bad pair or a failed write sets the status to 1, but the remaining pairs are still written.
// When a name occurs twice, the later value replaces the earlier one.
int do_write_dir(const Options& o, const std::vector<std::string>& args) {
  if (args.size() < 2) return 2;
  const std::string& dir = args[0];
  std::vector<std::string> pairs(args.begin() + 1, args.end());
  if (pairs.size() == 1 && pairs[0] == "-") {
    std::string in;
    if (!read_stdin(&in, false)) return 1;
    pairs.clear();
    size_t at = 0;
    while (at < in.size()) {
      size_t nl = in.find('\n', at);
      // "A=1\n\nB=2" gives "A=1", an empty line that is dropped, and "B=2": the last line needs no
      // line feed. A value read this way cannot contain one.
      std::string line = in.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      at = nl == std::string::npos ? in.size() : nl + 1;
      if (!line.empty()) pairs.push_back(line);
    }
  }
  // An existing directory is accepted and keeps its mode. Only the last path component is created,
  // so the parent must exist.
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    fprintf(stderr, "qelsecret: %s: %s\n", dir.c_str(), strerror(errno));
    return 1;
  }
  int rc = 0;
  for (const std::string& p : pairs) {
    // Only the first '=' separates: "TOKEN=a=b" is the name TOKEN with the value "a=b". A pair
    // without '=' gets an empty name and is refused like "=x".
    size_t eq = p.find('=');
    std::string name = eq == std::string::npos ? std::string() : p.substr(0, eq);
    std::string file = encode_name(name);
    if (name.empty() || file.empty()) {
      // The pair may hold a value: only its position is reported.
      fprintf(stderr, "qelsecret: pair %zu: wants NAME=VALUE, the encoded name at most 255 bytes\n",
              static_cast<size_t>(&p - pairs.data()) + 1);
      rc = 1;
      continue;
    }
    if (!write_file(dir, file, p.substr(eq + 1), o.mode)) rc = 1;
  }
  // The flag goes last, and only if every secret was written, so whoever waits for it finds the
  // full set.
  if (rc == 0 && o.ready && !write_file(dir, qel::kSecretsReadyFlag, "", 0644)) rc = 1;
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  static const option kLong[] = {
      {"image", required_argument, nullptr, 'i'},   {"default-key", no_argument, nullptr, 'd'},
      {"settings", required_argument, nullptr, 's'}, {"ready", no_argument, nullptr, 'r'},
      {"mode", required_argument, nullptr, 'm'},    {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},       {nullptr, 0, nullptr, 0}};
  Options o;
  int c;
  // '+': options end at the command, so that values may begin with '-'.
  while ((c = getopt_long(argc, argv, "+i:ds:rm:hV", kLong, nullptr)) != -1) {
    switch (c) {
      case 'i':
        o.image = optarg;
        if (o.image.empty()) {
          fputs("qelsecret: --image wants a non-empty name\n", stderr);
          return 2;
        }
        break;
      case 'd': o.default_key = true; break;
      case 's': o.settings = optarg; break;
      case 'r': o.ready = true; break;
      case 'm': {
        char* end = nullptr;
        long m = strtol(optarg, &end, 8);
        // The first test catches text without any octal digit, the second leftovers such as the 9
        // in "649". 07777 covers the permission bits plus set-user-ID, set-group-ID and sticky.
        if (end == optarg || *end != '\0' || m < 0 || m > 07777) {
          fprintf(stderr, "qelsecret: --mode wants an octal mode, got '%s'\n", optarg);
          return 2;
        }
        o.mode = static_cast<mode_t>(m);
        break;
      }
      case 'h': usage(stdout); return 0;
      case 'V': cli::print_version("qelsecret", stdout); return 0;
      default: usage(stderr); return 2;
    }
  }
  if (optind >= argc) {
    usage(stderr);
    return 2;
  }
  std::string cmd = argv[optind];
  std::vector<std::string> args(argv + optind + 1, argv + argc);
  // Stays 2 for an unknown command, which then gets the usage text just as a wrong argument count
  // does.
  int rc = 2;
  if (cmd == "encrypt") rc = do_encrypt(o, args);
  else if (cmd == "decrypt") rc = do_decrypt(o, args);
  else if (cmd == "write-dir") rc = do_write_dir(o, args);
  else fprintf(stderr, "qelsecret: unknown command '%s'\n", cmd.c_str());
  if (rc == 2) usage(stderr);
  return rc;
}
