#!/usr/bin/env python3
"""Loopback HTTPS server for the test suites (driven by tests/support/https_server.h).

Serves on 127.0.0.1 with the certificate and key it is given, one thread per connection.
What each path answers is read from a JSON routes file on every request, so the test can change
it at any time (write a new file and rename it over the old one). Every request is appended to a
JSON-lines log before it is answered.

Routes file: {"/path": route, ...}; the path is matched without its query. A route holds:
  status            status code (default 200)
  body              body text (UTF-8)
  headers           list of [name, value]; names may repeat (Set-Cookie)
  file              serve this file (streamed); Range "bytes=a-b", "a-", "-n" gives 206 with
                    Content-Range, an unsatisfiable range 416
  ignore_range      with "file": answer every GET with 200 and the whole file
  echo_cookies      body is the request's Cookie header (empty when none)
  cut_after_status  send the status line and headers (full Content-Length), then drop the
                    connection
  cut_after_bytes   send this many body bytes (full Content-Length announced), then drop it
  rate              bytes per second, per connection, for the body
Unknown paths answer 404.
"""

import argparse
import json
import os
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CHUNK = 512 * 1024


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, address, routes_path, log_path, context):
        self.routes_path = routes_path
        self.log_path = log_path
        self.log_lock = threading.Lock()
        self.context = context
        self.connection_counter = 0
        self.counter_lock = threading.Lock()
        super().__init__(address, Handler)

    def get_request(self):
        sock, addr = self.socket.accept()
        # The handshake runs lazily in the connection's own thread, so a client that rejects the
        # certificate or stalls never blocks the accept loop.
        tls = self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return tls, addr

    def handle_error(self, request, client_address):
        # Failed handshakes and connections the client drops are normal in these tests.
        pass

    def routes(self):
        try:
            with open(self.routes_path, "rb") as f:
                return json.loads(f.read().decode("utf-8"))
        except (OSError, ValueError):
            return {}

    def log(self, entry):
        line = json.dumps(entry, ensure_ascii=True) + "\n"
        with self.log_lock:
            with open(self.log_path, "a", encoding="ascii") as f:
                f.write(line)
                f.flush()

    def next_connection_id(self):
        with self.counter_lock:
            self.connection_counter += 1
            return self.connection_counter


class Throttle:
    """Keeps one connection's body at or below |rate| bytes per second (0: no limit)."""

    def __init__(self, rate):
        self.rate = rate
        self.start = time.monotonic()
        self.sent = 0

    def chunk_size(self):
        if self.rate <= 0:
            return CHUNK
        return max(1, min(CHUNK, self.rate // 20))

    def account(self, n):
        if self.rate <= 0:
            return
        self.sent += n
        due = self.start + self.sent / self.rate
        delay = due - time.monotonic()
        if delay > 0:
            time.sleep(delay)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ZarnTestServer/1"
    sys_version = ""

    def setup(self):
        super().setup()
        self.connection_id = self.server.next_connection_id()

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        self.answer(send_body=True)

    def do_HEAD(self):
        self.answer(send_body=False)

    def record(self):
        headers = {}
        for name, value in self.headers.items():
            key = name.lower()
            headers[key] = value if key not in headers else headers[key] + ", " + value
        self.server.log({
            "method": self.command,
            "target": self.path,
            "headers": headers,
            "connection": self.connection_id,
        })

    def drop(self):
        self.close_connection = True
        try:
            self.wfile.flush()
        except OSError:
            pass
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def answer(self, send_body):
        self.record()
        path = self.path.split("?", 1)[0]
        route = self.server.routes().get(path)
        if route is None:
            route = {"status": 404, "body": "not found"}
        status = int(route.get("status", 200))
        extra = [(str(n), str(v)) for n, v in route.get("headers", [])]
        throttle = Throttle(int(route.get("rate", 0)))

        if "file" in route:
            self.answer_file(route, status, extra, send_body, throttle)
            return

        if route.get("echo_cookies"):
            body = self.headers.get("Cookie", "").encode("utf-8")
        else:
            body = str(route.get("body", "")).encode("utf-8")
        self.send_response(status)
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if route.get("cut_after_status"):
            self.drop()
            return
        if not send_body:
            return
        cut = route.get("cut_after_bytes")
        if cut is not None:
            body = body[: int(cut)]
        self.write_bytes(body, throttle)
        if cut is not None:
            self.drop()

    def answer_file(self, route, status, extra, send_body, throttle):
        try:
            f = open(route["file"], "rb")
        except OSError:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with f:
            size = os.fstat(f.fileno()).st_size
            first, last = 0, size - 1
            range_header = self.headers.get("Range")
            if range_header and not route.get("ignore_range"):
                parsed = parse_range(range_header, size)
                if parsed is None:
                    self.send_response(416)
                    self.send_header("Content-Range", "bytes */%d" % size)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                first, last = parsed
                status = 206
            length = max(0, last - first + 1)
            self.send_response(status)
            for name, value in extra:
                self.send_header(name, value)
            self.send_header("Accept-Ranges", "none" if route.get("ignore_range") else "bytes")
            if status == 206:
                self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, size))
            self.send_header("Content-Length", str(length))
            self.end_headers()
            if route.get("cut_after_status"):
                self.drop()
                return
            if not send_body:
                return
            cut = route.get("cut_after_bytes")
            remaining = length if cut is None else min(length, int(cut))
            f.seek(first)
            while remaining > 0:
                data = f.read(min(throttle.chunk_size(), remaining))
                if not data:
                    break
                if not self.write_bytes(data, throttle):
                    return
                remaining -= len(data)
            if cut is not None:
                self.drop()

    def write_bytes(self, data, throttle):
        view = memoryview(data)
        try:
            while view:
                n = throttle.chunk_size()
                self.wfile.write(view[:n])
                throttle.account(len(view[:n]))
                view = view[n:]
            self.wfile.flush()
        except OSError:
            self.close_connection = True
            return False
        return True


def parse_range(header, size):
    """Returns (first, last) for one byte range, or None when it cannot be satisfied."""
    header = header.strip()
    if not header.startswith("bytes=") or "," in header:
        return None
    ranges = header[len("bytes="):].strip()
    if "-" not in ranges:
        return None
    a, b = ranges.split("-", 1)
    try:
        if a == "":
            n = int(b)
            if n <= 0:
                return None
            return max(0, size - n), size - 1
        first = int(a)
        last = int(b) if b != "" else size - 1
    except ValueError:
        return None
    if first < 0 or first >= size or last < first:
        return None
    return first, min(last, size - 1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--routes", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--port-file", required=True)
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server = Server(("127.0.0.1", args.port), args.routes, args.log, context)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, args.port_file)
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
