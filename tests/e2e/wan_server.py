#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The outside world of the end-to-end tests: a web server on the WAN side.

Usage: wan_server.py ADDRESS READY_FILE LOG_FILE PORT...

Every GET on every port answers 200 with one line naming the path and the peer address it
saw, so a test can tell that a request got through and whether it was masqueraded. Each
request is appended to LOG_FILE; READY_FILE is written once every port is bound.
"""
import http.server
import sys
import threading


def main():
    address, ready_file, log_file = sys.argv[1:4]
    ports = [int(p) for p in sys.argv[4:]]
    log_lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def do_GET(self):
            body = "WAN server page: port={} path={} peer={}\n".format(
                self.server.server_address[1], self.path, self.client_address[0]).encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, fmt, *args):
            with log_lock, open(log_file, "a") as log:
                log.write("%s %s\n" % (self.client_address[0], fmt % args))

    servers = [http.server.ThreadingHTTPServer((address, port), Handler) for port in ports]
    threads = [threading.Thread(target=s.serve_forever, daemon=True) for s in servers]
    for t in threads:
        t.start()
    with open(ready_file, "w") as ready:
        ready.write("ready\n")
    for t in threads:
        t.join()


if __name__ == "__main__":
    main()
