#!/usr/bin/env python3
"""A download server on a loopback port of the system's choosing that serves one file under any
path ending in ".zip" and answers its checksum file with 404, the way an odd or a plain web server
does. Prints "Serving HTTP on 127.0.0.1 port N" first, then one line per file request:
"<METHOD> <Range header or ->".

Usage: odd_server.py FILE MODE
  wrong-range   a ranged request is answered 206 with the bytes from 0 on, as its Content-Range says
  no-range      a ranged request is answered 206 with the asked bytes but without Content-Range
  changing      a new ETag for every request; If-Range with an older one gets the whole file (200)
  no-validator  ranges, but neither ETag nor Last-Modified
  silent        answers the headers of a ranged request, then sends nothing
"""
import http.server
import sys
import time

path, mode = sys.argv[1], sys.argv[2]
data = open(path, "rb").read()
count = 0


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, body):
        global count
        if not self.path.endswith(".zip"):
            self.send_error(404)
            return
        count += 1
        asked = self.headers.get("Range")
        print("%s %s" % (self.command, asked or "-"), flush=True)
        tag = '"v%d"' % count
        first, last, status = 0, len(data) - 1, 200
        if asked:
            a, b = asked.split("=")[1].split("-")
            first, last, status = int(a), int(b) if b else last, 206
            cond = self.headers.get("If-Range")
            if mode == "changing" and cond and cond != tag:
                first, last, status = 0, len(data) - 1, 200
        sent_first = 0 if mode == "wrong-range" and status == 206 else first
        self.send_response(status)
        self.send_header("Accept-Ranges", "bytes")
        if mode != "no-validator":
            self.send_header("ETag", tag if mode == "changing" else '"fest"')
        self.send_header("Content-Length", str(last - first + 1))
        if status == 206 and mode != "no-range":
            self.send_header("Content-Range", "bytes %d-%d/%d" %
                             (sent_first, sent_first + last - first, len(data)))
        self.end_headers()
        if not body:
            return
        if mode == "silent" and status == 206:
            time.sleep(3600)
        self.wfile.write(data[sent_first:sent_first + last - first + 1])

    def do_HEAD(self):
        self.answer(False)

    def do_GET(self):
        self.answer(True)


http.server.ThreadingHTTPServer.daemon_threads = True
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print("Serving HTTP on 127.0.0.1 port %d" % server.server_address[1], flush=True)
server.serve_forever()
