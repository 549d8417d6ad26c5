"""Servers and clients of the network end-to-end tests.

Every client prints one line saying what happened, so that a test can
compare outputs of runs with and without the library:
  ok <first line the server sent>   connected (and read what came)
  closed                            connected, the server closed at once
  err <errno name>                  the connection (or send) failed

  serve ADDR PORT READY [COUNT]     TCP server: writes READY once listening,
                                    greets each client with "hello <n>" and
                                    closes it; after COUNT clients it prints
                                    "served COUNT" and exits
  serve-unix PATH READY [COUNT]     the same on a UNIX stream socket
  connect ADDR PORT [SOURCE]        TCP client, bound to SOURCE when given
  connect-unix PATH                 UNIX stream client
  udp ADDR PORT                     sends one datagram with connect + send
  fastopen ADDR PORT [HOW]          sends "x" with MSG_FASTOPEN through
                                    sendto, or sendmsg when HOW is "msg"
  resolve-order NAME ADDR PORT HOW  connects to ADDR, resolves NAME (HOW:
                                    getaddrinfo or gethostbyname_ex), then
                                    connects to ADDR again: two lines
  revshell ADDR PORT [STEPS]        connects, puts the socket on 0, 1 and 2
                                    and runs "sh -c 'echo shell ran'"; STEPS
                                    (comma-separated) come between the two:
                                    close0 closes 0, null0 puts /dev/null on
                                    0, 1 and 2, other:ADDR puts a second
                                    connection (to ADDR, same port) on 1
  unix-shell                        the same with one end of a UNIX socket
                                    pair, relaying what the shell writes to
                                    the other end
  pty-shell                         runs "sh -c 'echo shell ran'" on a new
                                    terminal, relaying what it writes
  held-agent PATH READY ADDR PORT   an agent on the UNIX socket PATH that,
                                    asked about a restricted destination,
                                    holds the answer until a client it
                                    connects to ADDR PORT was greeted with
                                    "accepted", then answers that the
                                    destination is listed; prints what
                                    happened
  connect-phases ADDR PORT FLAGS SECONDS...
                                    connects and prints the line; then, for
                                    each phase i from 1, creates FLAGS/go<i>,
                                    waits for FLAGS/done<i>, connects again,
                                    retrying a refused connection every
                                    10 ms for up to SECONDS, and prints the
                                    last line: one process throughout
  wait-and-accept ADDR PORT DEST DPORT
                                    listens on ADDR PORT; one thread greets
                                    the first client with "accepted" while
                                    the main thread connects to DEST DPORT:
                                    two lines, "connect ..." then "accept ..."
"""
import errno
import os
import socket
import sys
import threading
import time

IDLE_LIMIT = 60  # a server nobody talks to goes away by itself


def err_line(e):
    return "err " + errno.errorcode.get(e.errno, str(e.errno))


def touch(path):
    with open(path + ".tmp", "w") as f:
        f.write("ready\n")
    os.rename(path + ".tmp", path)


def serve_on(s, ready, count):
    s.listen(16)
    s.settimeout(IDLE_LIMIT)
    touch(ready)
    served = 0
    while count == 0 or served < count:
        try:
            c, _ = s.accept()
        except socket.timeout:
            break
        served += 1
        try:
            c.sendall(("hello %d\n" % served).encode())
            # Whatever the client sent is read before closing: closing with
            # unread data would reset the connection under the client.
            c.shutdown(socket.SHUT_WR)
            c.settimeout(5)
            while c.recv(4096):
                pass
        except OSError:
            pass
        c.close()
    print("served %d" % served, flush=True)


def read_answer(s):
    s.settimeout(20)
    try:
        data = s.recv(100)
    except OSError as e:
        return err_line(e)
    if not data:
        return "closed"
    return "ok " + data.decode().strip()


def tcp_client(addr, port, source=None):
    family = socket.AF_INET6 if ":" in addr else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    try:
        if source:
            s.bind((source, 0))
        s.connect((addr, port))
    except OSError as e:
        return err_line(e)
    return read_answer(s)


def wait_for(path, seconds=60):
    deadline = time.monotonic() + seconds
    while not os.path.exists(path) and time.monotonic() < deadline:
        time.sleep(0.01)


def connect_phases(addr, port, flags, phases):
    print(tcp_client(addr, port), flush=True)
    for i, seconds in enumerate(phases, 1):
        touch("%s/go%d" % (flags, i))
        wait_for("%s/done%d" % (flags, i))
        deadline = time.monotonic() + seconds
        line = tcp_client(addr, port)
        while line == "err EACCES" and time.monotonic() < deadline:
            time.sleep(0.01)
            line = tcp_client(addr, port)
        print(line, flush=True)


def held_agent(path, ready, addr, port):
    # Not under the library: it plays the agent for one restricted question.
    s = socket.socket(socket.AF_UNIX)
    s.bind(path)
    s.listen(16)
    touch(ready)
    s.settimeout(IDLE_LIMIT)
    answered = False
    while True:
        try:
            c, _ = s.accept()
        except socket.timeout:
            break
        c.settimeout(5)
        line = b""
        try:
            while not line.endswith(b"\n"):
                chunk = c.recv(4096)
                if not chunk:
                    break
                line += chunk
        except OSError:
            pass
        text = line.decode(errors="replace").strip()
        if text.startswith("restricted_network:") and not answered:
            answered = True
            print("asked", flush=True)
            # The answer waits for the other thread of the workload: its
            # accept must go through while the question is still open.
            greeting = "nothing"
            try:
                other = socket.create_connection((addr, port), timeout=30)
                other.settimeout(30)
                greeting = other.recv(100).decode().strip() or "closed"
            except OSError as e:
                greeting = err_line(e)
            print("other thread: " + greeting, flush=True)
            try:
                c.sendall(b'{"restricted_ip_match":1}\n')
            except OSError as e:
                print("answer " + err_line(e), flush=True)
            # The alert that follows a refusal comes on a connection of its own.
            s.settimeout(5)
        elif text:
            print(text.split(":", 1)[0], flush=True)
        c.close()


def wait_and_accept(addr, port, dest, dport):
    srv = socket.socket(socket.AF_INET)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((addr, port))
    srv.listen(4)
    result = []

    def serve():
        srv.settimeout(40)
        try:
            c, _ = srv.accept()
            c.sendall(b"accepted\n")
            c.close()
            result.append("accept ok")
        except OSError as e:
            result.append("accept " + err_line(e))

    t = threading.Thread(target=serve)
    t.start()
    print("connect " + tcp_client(dest, dport), flush=True)
    t.join(45)
    print(result[0] if result else "accept none", flush=True)


def main(argv):
    cmd = argv[1]
    if cmd == "serve":
        s = socket.socket(socket.AF_INET6 if ":" in argv[2] else socket.AF_INET)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((argv[2], int(argv[3])))
        serve_on(s, argv[4], int(argv[5]) if len(argv) > 5 else 0)
    elif cmd == "serve-unix":
        s = socket.socket(socket.AF_UNIX)
        s.bind(argv[2])
        serve_on(s, argv[3], int(argv[4]) if len(argv) > 4 else 0)
    elif cmd == "connect":
        print(tcp_client(argv[2], int(argv[3]), argv[4] if len(argv) > 4 else None))
    elif cmd == "connect-unix":
        s = socket.socket(socket.AF_UNIX)
        try:
            s.connect(argv[2])
        except OSError as e:
            print(err_line(e))
            return 0
        print(read_answer(s))
    elif cmd == "udp":
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            s.connect((argv[2], int(argv[3])))
            s.send(b"x")
            print("ok sent")
        except OSError as e:
            print(err_line(e))
    elif cmd == "fastopen":
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            dest = (argv[2], int(argv[3]))
            if len(argv) > 4 and argv[4] == "msg":
                s.sendmsg([b"x"], [], socket.MSG_FASTOPEN, dest)
            else:
                s.sendto(b"x", socket.MSG_FASTOPEN, dest)
        except OSError as e:
            print(err_line(e))
            return 0
        print(read_answer(s))
    elif cmd == "resolve-order":
        name, addr, port, how = argv[2], argv[3], int(argv[4]), argv[5]
        print(tcp_client(addr, port))
        if how == "getaddrinfo":
            socket.getaddrinfo(name, port, socket.AF_INET, socket.SOCK_STREAM)
        else:
            socket.gethostbyname_ex(name)
        print(tcp_client(addr, port))
    elif cmd == "unix-shell":
        s, peer = socket.socketpair()
        pid = os.fork()
        if pid == 0:
            for fd in (0, 1, 2):
                os.dup2(s.fileno(), fd)
            os.execv("/bin/sh", ["sh", "-c", "echo shell ran"])
        s.close()
        out = b""
        while True:
            chunk = peer.recv(100)
            if not chunk:
                break
            out += chunk
        _, status = os.waitpid(pid, 0)
        print(out.decode().strip(), "status", os.waitstatus_to_exitcode(status))
    elif cmd == "revshell":
        s = socket.create_connection((argv[2], int(argv[3])))
        steps = argv[4].split(",") if len(argv) > 4 else []
        report = os.dup(2)
        for fd in (0, 1, 2):
            os.dup2(s.fileno(), fd)
        for step in steps:
            if step == "close0":
                os.close(0)
            elif step == "null0":
                null = os.open("/dev/null", os.O_RDWR)
                for fd in (0, 1, 2):
                    os.dup2(null, fd)
            elif step.startswith("other:"):
                o = socket.create_connection((step[6:], int(argv[3])))
                os.dup2(o.fileno(), 1)
        try:
            os.execv("/bin/sh", ["sh", "-c", "echo shell ran"])
        except OSError as e:
            os.write(report, (err_line(e) + "\n").encode())
            return 1
    elif cmd == "pty-shell":
        master, slave = os.openpty()
        pid = os.fork()
        if pid == 0:
            os.close(master)
            os.setsid()
            for fd in (0, 1, 2):
                os.dup2(slave, fd)
            os.close(slave)
            os.execv("/bin/sh", ["sh", "-c", "echo shell ran"])
        os.close(slave)
        out = b""
        while True:
            try:
                chunk = os.read(master, 100)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
        _, status = os.waitpid(pid, 0)
        print(out.decode().strip(), "status", os.waitstatus_to_exitcode(status))
    elif cmd == "connect-phases":
        connect_phases(argv[2], int(argv[3]), argv[4], [float(a) for a in argv[5:]])
    elif cmd == "held-agent":
        held_agent(argv[2], argv[3], argv[4], int(argv[5]))
    elif cmd == "wait-and-accept":
        wait_and_accept(argv[2], int(argv[3]), argv[4], int(argv[5]))
    else:
        print("unknown command " + cmd, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
