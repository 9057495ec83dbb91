#!/usr/bin/env python3
"""A fake Brave Search API on 127.0.0.1 for the benchmarks.

Serves a web-search reply with COUNT results (default 20) in the live API's shape at
/res/v1/web/search, whatever the query. Prints the port it listens on, then serves until killed.
"""
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def result(i):
    host = f"site{i}.example.org"
    url = f"https://{host}/articles/rust-borrow-checker-{i}?ref=search&id={i * 7919}"
    return {
        "title": f"The <strong>Rust</strong> borrow checker, part {i} &amp; what it &quot;means&quot;",
        "url": url,
        "is_source_local": False,
        "is_source_both": False,
        "description": (
            f"Result {i}: the <strong>borrow checker</strong> makes sure references &lt;&#39;a&gt; "
            "never outlive their data;&nbsp;it rejects code with a mutable and an immutable "
            "borrow\n  at the same time. Caf\u00e9 notes, \u201cquoted\u201d text and more."
        ),
        "page_age": "2024-05-02T00:00:00",
        "profile": {
            "name": f"Site {i}",
            "url": url,
            "long_name": host,
            "img": f"https://imgs.search.brave.com/{i:08x}/rs:fit:32:32:1/g:ce/favicon.png",
        },
        "language": "en",
        "family_friendly": True,
        "type": "search_result",
        "subtype": "article" if i % 2 else "generic",
        "is_live": False,
        "meta_url": {
            "scheme": "https",
            "netloc": host,
            "hostname": host,
            "favicon": f"https://imgs.search.brave.com/{i:08x}/favicon.png",
            "path": f"\u203a articles \u203a rust-borrow-checker-{i}",
        },
        "thumbnail": {
            "src": f"https://imgs.search.brave.com/{i:08x}/rs:fit:200:200:1/thumb.jpg",
            "original": f"https://{host}/images/thumb-{i}.jpg",
            "logo": False,
        },
        "age": "May 2, 2024",
        "extra_snippets": [
            f"Snippet {i}.{k}: ownership, borrowing and lifetimes work together so that Rust "
            "can guarantee memory safety without a garbage collector."
            for k in range(4)
        ],
    }


def reply(count):
    return {
        "type": "search",
        "query": {
            "original": "rust borrow checker",
            "show_strict_warning": False,
            "is_navigational": False,
            "is_news_breaking": False,
            "spellcheck_off": True,
            "country": "us",
            "bad_results": False,
            "should_fallback": False,
            "postal_code": "",
            "city": "",
            "header_country": "",
            "more_results_available": True,
            "state": "",
        },
        "mixed": {
            "type": "mixed",
            "main": [{"type": "web", "index": i, "all": False} for i in range(count)],
            "top": [],
            "side": [],
        },
        "web": {
            "type": "search",
            "results": [result(i) for i in range(1, count + 1)],
            "family_friendly": True,
        },
    }


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    body = json.dumps(reply(count), ensure_ascii=False).encode()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            if self.path.startswith("/res/v1/web/search?"):
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
            else:
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()

        def log_message(self, *args):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
