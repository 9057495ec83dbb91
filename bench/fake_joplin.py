#!/usr/bin/env python3
"""A page server and a fake Joplin data API on 127.0.0.1 for the clip benchmark.

Usage: fake_joplin.py PAGE_FILE FOLDERS CONN_FILE

The page server answers GET /page with the bytes of PAGE_FILE and GET /small with a tiny page. The Joplin fake lists FOLDERS
folders ("Folder 1" ... "Folder N", 100 a page, has_more true on every full page as Joplin does)
at GET /folders, and answers POST /folders and POST /notes with a new id after reading the whole
body. It writes the number of TCP connections it has accepted so far to CONN_FILE. Prints
"PAGE_PORT JOPLIN_PORT" on one line, then serves until killed.
"""
import json
import socket
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

page_file, folder_count, conn_file = sys.argv[1], int(sys.argv[2]), sys.argv[3]
with open(page_file, "rb") as f:
    PAGE = f.read()
SMALL = b"<html><head><title>Small</title></head><body><p>A small page.</p></body></html>"

lock = threading.Lock()
connections = 0
ids = 0


class Quiet(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        # Headers and body go out in two writes; without this, Nagle holds the second one back
        # until the client's delayed ACK, 40 ms on every small reply.
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, *args):
        pass

    def reply(self, status, body, content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class PageHandler(Quiet):
    def do_GET(self):
        if self.path == "/page":
            self.reply(200, PAGE, "text/html; charset=utf-8")
        elif self.path == "/small":
            self.reply(200, SMALL, "text/html; charset=utf-8")
        else:
            self.reply(404, b"no such page", "text/plain")


class JoplinHandler(Quiet):
    def setup(self):
        global connections
        super().setup()
        with lock:
            connections += 1
            with open(conn_file, "w") as f:
                f.write(str(connections))

    def do_GET(self):
        url = urlsplit(self.path)
        if url.path != "/folders":
            self.reply(404, b'{"error":"Not Found"}')
            return
        page = int(parse_qs(url.query).get("page", ["1"])[0])
        first = (page - 1) * 100
        items = [{"id": f"{i:032x}", "title": f"Folder {i}"}
                 for i in range(first + 1, min(first + 100, folder_count) + 1)]
        body = json.dumps({"items": items, "has_more": len(items) == 100}).encode()
        self.reply(200, body)

    def do_POST(self):
        global ids
        length = int(self.headers.get("Content-Length", "0"))
        remaining = length
        while remaining > 0:
            chunk = self.rfile.read(min(remaining, 1 << 20))
            if not chunk:
                break
            remaining -= len(chunk)
        with lock:
            ids += 1
            new_id = f"{ids:032x}"
        self.reply(200, json.dumps({"id": new_id}).encode())


def serve(handler):
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


page_server = serve(PageHandler)
joplin_server = serve(JoplinHandler)
print(page_server.server_address[1], joplin_server.server_address[1], flush=True)
threading.Event().wait()
