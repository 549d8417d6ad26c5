// The agent's accept loop: UNIX stream listeners, one message per connection.
#pragma once

#include <limits.h>
#include <stdint.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qelagent {

// Called for every complete line a client sent (line feed removed, and for the
// last unterminated piece at end of stream). A returned text is written back
// to the client and the connection is closed.
using LineHandler = std::function<std::optional<std::string>(std::string_view line)>;

struct Listener {
  std::string path;
  LineHandler on_line;
  // Optional. Called after each read that leaves text without a line feed,
  // with all of that text so far; a returned text answers it and ends the
  // connection, nullopt waits for more. For peers that send a bare message and
  // wait for the answer without closing, such as the tracer handshake.
  LineHandler on_unterminated;
  int fd = -1;
  // The count of connections taken, shared through the file at path +
  // ".accepts" so that waiting clients can tell a busy agent from a stuck
  // one; null when the file could not be made.
  uint64_t* accepts = nullptr;
};

// An agent held up by other work, for trying clients against one: each of
// the first `count` connections is taken `pause_ms` after the one before
// (a stop request ends the pause).
struct SlowStart {
  int pause_ms = 0;
  int count = 0;
};

class Server {
 public:
  explicit Server(int read_timeout_ms, int backlog = INT_MAX, SlowStart slow = {})
      : read_timeout_ms_(read_timeout_ms), backlog_(backlog), slow_(slow) {}
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Makes SIGTERM and SIGINT end run() instead of the process; call before
  // any other thread starts (they must inherit the blocked stop signals) and
  // before telling anyone the agent is ready. False when that cannot be
  // arranged.
  bool catch_stop_signals();

  // Creates the socket's directory (0755) when missing, removes a stale
  // socket left by a dead agent, binds and listens. Returns false with a
  // message on standard error when the socket cannot be set up.
  bool add_listener(const std::string& path, LineHandler on_line,
                    LineHandler on_unterminated = nullptr);

  // Serves until SIGTERM or SIGINT (see catch_stop_signals); connections already queued when the
  // signal arrives are still read, so no message sent before it is lost.
  // Removes the sockets on return. Returns the process exit status.
  int run();

 private:
  // A client connection still being read.
  struct Conn {
    int fd;
    size_t listener;      // index into listeners_
    std::string pending;  // received text after the last line feed
    size_t total;         // bytes received
    long deadline;        // monotonic ms after which the client is dropped
  };
  bool pump(Conn& c);
  void finish(Conn& c);
  bool accept_all(size_t i, bool stopping);
  bool slow_pause();

  int read_timeout_ms_;
  int backlog_;
  SlowStart slow_;
  std::vector<Listener> listeners_;
  std::vector<Conn> conns_;
};

}  // namespace qelagent
