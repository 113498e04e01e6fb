#!/usr/bin/env python3
"""Makes a loopback port inside a network namespace reachable on this
machine's loopback, so a browser here can open the dashboard's page host.

    nsforward.py NAMESPACE PORT

Listens on 127.0.0.1:PORT in the current namespace (the same port, because
the page host checks the Host header), then runs itself inside NAMESPACE with
that listening socket, where each accepted connection is joined to
127.0.0.1:PORT. Root only (ip netns exec). Only loopback is touched.
"""
import os
import socket
import sys
import threading


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def serve(fd, port):
    listener = socket.socket(fileno=fd)
    while True:
        conn, _ = listener.accept()
        try:
            inner = socket.create_connection(("127.0.0.1", port), timeout=5)
            inner.settimeout(None)
        except OSError:
            conn.close()
            continue
        threading.Thread(target=pump, args=(conn, inner), daemon=True).start()
        threading.Thread(target=pump, args=(inner, conn), daemon=True).start()


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--serve":
        serve(int(sys.argv[2]), int(sys.argv[3]))
        return
    if len(sys.argv) != 3 or not sys.argv[2].isdigit():
        sys.exit(__doc__)
    ns, port = sys.argv[1], int(sys.argv[2])
    listener = socket.socket()
    listener.bind(("127.0.0.1", port))
    listener.listen(16)
    fd = listener.fileno()
    os.set_inheritable(fd, True)
    # exec keeps our pid, so whoever started us can end the forwarder by it.
    os.execvp("ip", ["ip", "netns", "exec", ns, sys.executable, os.path.abspath(__file__),
                     "--serve", str(fd), str(port)])


if __name__ == "__main__":
    main()
