"""HTTPS servers on 127.0.0.1 for the Windows HTTPS client's tests.

Usage: tlsserver.py PORTFILE CERT KEY [CERT KEY ...]
Serves one ephemeral port per certificate, answering every GET and HEAD with
{"ok":true}, and writes the ports, comma-separated in argument order, to
PORTFILE once all are listening. Runs until it is signalled.
"""
import http.server
import os
import ssl
import sys
import threading


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b'{"ok":true}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    do_HEAD = do_GET

    def log_message(self, *args):
        pass


def main():
    port_file, pairs = sys.argv[1], sys.argv[2:]
    ports = []
    for cert, key in zip(pairs[0::2], pairs[1::2]):
        srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
        ports.append(str(srv.server_address[1]))
        threading.Thread(target=srv.serve_forever, daemon=True).start()
    with open(port_file + ".tmp", "w") as f:
        f.write(",".join(ports))
    os.rename(port_file + ".tmp", port_file)
    threading.Event().wait()


if __name__ == "__main__":
    main()
