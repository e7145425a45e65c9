"""The local cloud's content server: which file a request path names."""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ["NORVA_SOURCE_DIR"]
SERVER = os.path.join(SOURCE, "devcloud", "content_server.py")


class RequestPaths(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="norva_content_")
        cls.root = os.path.join(cls.dir, "root")
        os.makedirs(os.path.join(cls.root, "job"))
        cls.files = {"a b#c.png": b"blank and hash", "zo\u00eb.png": b"non-ascii", "100%.png": b"percent",
                     "q?x.png": b"question mark"}
        for name, body in cls.files.items():
            with open(os.path.join(cls.root, "job", name), "wb") as f:
                f.write(body)
        with open(os.path.join(cls.dir, "secret"), "wb") as f:
            f.write(b"outside the root")
        cls.server = subprocess.Popen([sys.executable, SERVER, "--root", cls.root], stdout=subprocess.PIPE, text=True)
        cls.port = int(cls.server.stdout.readline().strip().rsplit("=", 1)[1])

    @classmethod
    def tearDownClass(cls):
        cls.server.kill()
        cls.server.wait()
        cls.server.stdout.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def get(self, raw_path):
        """Status and body of a GET whose request line carries raw_path (bytes) as is."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(b"GET " + raw_path + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        return int(head.split()[1]), body

    def test_percent_encoded_and_raw_utf8_paths_name_the_file_itself(self):
        cases = [(b"/job/a%20b%23c.png", "a b#c.png"), (b"/job/zo%C3%AB.png", "zo\u00eb.png"),
                 (b"/job/zo\xc3\xab.png", "zo\u00eb.png"), (b"/job/100%25.png", "100%.png"),
                 (b"/job/q%3Fx.png", "q?x.png"), (b"/job%2Fzo%C3%AB.png", "zo\u00eb.png")]
        for path, name in cases:
            with self.subTest(path=path):
                self.assertEqual(self.get(path), (200, self.files[name]))

    def test_paths_outside_the_root_or_naming_nothing_are_not_found(self):
        for path in [b"/../secret", b"/%2e%2e/secret", b"/job/%2e%2e/%2e%2e/secret", b"/job/zo%EB.png",
                     b"/job/a%20b.png", b"/job/"]:
            with self.subTest(path=path):
                self.assertEqual(self.get(path)[0], 404)


if __name__ == "__main__":
    unittest.main(verbosity=2)
