// Events for people and for jq: qelrun --events writes one JSON object per
// line while the command still runs, "-" writes them to standard output, an
// events file that cannot be written fails the run, and the end of the run
// is a summary with repeats folded.
#include <gtest/gtest.h>

#include "e2e/exec_support.h"

namespace qeltest {
namespace {

TEST(Events, JsonLinesArriveWhileTheCommandRuns) {
  TempDir dir;
  const std::string file = dir.path() + "/events.json";
  // The command sends two messages, then waits for them in the events file
  // and checks each line with json.tool before it ends.
  const std::string code =
      "import socket, subprocess, sys, time\n"
      "for m in ['alert:{\"allow\":2,\"action\":\"exec\",\"kind\":\"x\"}', 'profile:rec:{\"time\":1}', "
      "'restricted_network:10.0.0.1']:\n"
      "  s = socket.socket(socket.AF_UNIX)\n"
      "  s.connect('/.orvane/mendrel/qelaudit.sock')\n"
      "  s.sendall(m.encode() + b'\\n')\n"
      "  s.close()\n"
      "deadline = time.time() + 20\n"
      "lines = []\n"
      "while len(lines) < 3 and time.time() < deadline:\n"
      "  lines = open(sys.argv[1]).read().splitlines()\n"
      "  time.sleep(0.05)\n"
      "for l in lines:\n"
      "  r = subprocess.run([sys.executable, '-m', 'json.tool'], input=l.encode(), capture_output=True)\n"
      "  print('parsed' if r.returncode == 0 else 'broken: ' + l)\n";
  QelrunOptions o;
  o.library = false;
  o.extra_args = {"--events", file};
  QelrunResult r = run_qelrun({kPython, "-c", code, file}, o);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "parsed\nparsed\nparsed\n") << r.err;
  std::vector<std::string> lines = split_lines(read_file(file));
  ASSERT_EQ(lines.size(), 3u);
  // The kind first, everything else as received; a payload member named
  // kind keeps its value under payload_kind; a text payload is "text".
  EXPECT_EQ(lines[0], R"({"kind":"alert","allow":2,"action":"exec","payload_kind":"x"})");
  EXPECT_EQ(lines[1], R"({"kind":"profile:rec","time":1})");
  EXPECT_EQ(lines[2], R"({"kind":"restricted_network","text":"10.0.0.1"})");
}

TEST(Events, StandardOutputAndUnwritableFiles) {
  QelrunOptions o;
  o.library = false;
  o.extra_args = {"--events=-"};
  QelrunResult r = run_qelrun(agent_client_command({"alert:{\"a\":1}"}), o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"kind\":\"alert\",\"a\":1}\n");

  o.extra_args = {"--events", "/nonexistent/dir/events.json"};
  r = run_qelrun({"/bin/echo", "ran"}, o);
  EXPECT_EQ(r.status, 125);
  EXPECT_EQ(r.out, "") << "the command must not run";
  EXPECT_TRUE(contains(r.err, "qelrun: cannot write events to /nonexistent/dir/events.json")) << r.err;
}

TEST(Events, SummaryFoldsRepeats) {
  auto alert = [](int allow, const char* action, const char* resource, int reason, int control) {
    return std::string("alert:{\"action\":\"") + action + "\",\"resource\":\"" + resource +
           "\",\"rule\":\"p\",\"allow\":" + std::to_string(allow) + ",\"reason\":" + std::to_string(reason) +
           ",\"control\":" + std::to_string(control) + "}";
  };
  QelrunOptions o;
  o.library = false;
  o.quiet = false;
  QelrunResult r = run_qelrun(agent_client_command({
                                  alert(3, "open read", "file:/etc/hosts", 80, 37),
                                  alert(2, "exec", "file:/usr/bin/nc", 14, 10),
                                  alert(2, "exec", "file:/usr/bin/nc", 14, 10),
                                  // The C library's variants of one operation fold together.
                                  alert(3, "open64 read", "file:/etc/hosts", 80, 37),
                                  alert(3, "openat read", "file:/etc/hosts", 80, 37),
                                  "report:state:{}",
                              }),
                              o);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err,
                       "qelrun: 5 events (2 DENY, 3 WARN), 1 other message\n"
                       "qelrun:      2x DENY  exec file:/usr/bin/nc (p: program in the block list)\n"
                       "qelrun:      3x WARN  open read file:/etc/hosts (p: monitored file used)\n"))
      << r.err;
}

}  // namespace
}  // namespace qeltest
