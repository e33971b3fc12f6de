"""The Python module (tavkscannererror) against the C++ example server in another process, and
a Python server in this one: every result, every failure as its exception, reports."""
import atexit
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

# The default endpoint of a folder of this run's own (mkdtemp makes it owner-only): a server of
# another suite running at the same time, or of the user, must not be the one this test's
# clients find, nor hold the endpoint its server is to take. A ZOLV2_ENDPOINT of the caller's
# would name another one still.
_RUNTIME_DIR = tempfile.mkdtemp(prefix="tavk-python-test-")
atexit.register(shutil.rmtree, _RUNTIME_DIR, True)
os.environ["XDG_RUNTIME_DIR"] = _RUNTIME_DIR
os.environ.pop("ZOLV2_ENDPOINT", None)

import tavkscannererror as tavk  # noqa: E402  (after the environment it is to find)


class ServerProcess:
    """The C++ example server at an endpoint of its own, until stop()."""

    def __init__(self, endpoint, *arguments):
        environment = dict(os.environ, ZOLV2_ENDPOINT=endpoint)
        self.process = subprocess.Popen([os.environ["TAVK_SERVER_PROGRAM"], *arguments],
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        env=environment, text=True)
        # Its first line says it listens; a server that ends first fails the test.
        line = self.process.stdout.readline()
        if not line.startswith("ready"):
            raise AssertionError("the server did not start: %r" % line)
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line.rstrip("\n"))

    def _end(self):
        self.process.wait(timeout=30)
        self.reader.join(timeout=30)
        self.process.stdout.close()

    def kill(self):
        self.process.kill()
        self._end()

    def stop(self):
        self.process.terminate()
        self._end()


class ModuleTest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.mkdtemp()
        os.chmod(folder, 0o700)
        self.endpoint = os.path.join(folder, "server.sock")
        self.reports = []
        tavk.set_report_callback(self.reports.append)
        self.addCleanup(tavk.set_report_callback, None)

    def test_version(self):
        self.assertEqual(tavk.version(), os.environ["TAVK_VERSION"])

    def test_a_client_reports_to_the_cpp_server(self):
        server = ServerProcess(self.endpoint, "--quiet")
        self.addCleanup(server.stop)
        with tavk.Client(self.endpoint) as client:
            with client.get() as errors:
                self.assertEqual(errors.report(4711, "paper jam"), 1)
                self.assertEqual(errors.report(4712, b"bytes \x00 too"), 2)

    def test_failures_come_as_their_exceptions(self):
        with self.assertRaises(tavk.NoServer) as caught:
            tavk.Client(self.endpoint)
        self.assertEqual(caught.exception.status, 1)
        self.assertIn(self.endpoint, str(caught.exception))

        server = ServerProcess(self.endpoint, "--quiet")
        client = tavk.Client(self.endpoint)
        errors = client.get()
        server.kill()
        with self.assertRaises(tavk.ConnectionLost):
            errors.report(1, "after the server died")
        client.close()
        with self.assertRaises(tavk.BadArgument):
            client.get()
        self.assertTrue(any(r.kind == "fatal" and r.code != 0 for r in self.reports),
                        "the lost connection's report reached the callback: %r" % self.reports)

    def test_a_python_server_in_this_process(self):
        taken = []

        def report(code, text):
            if code < 0:
                raise ValueError("no negative codes")
            taken.append((code, text))
            return len(taken)

        with tavk.Server(report):
            with tavk.Client() as client, client.get() as errors:
                self.assertEqual(errors.report(7, "jam"), 1)
                with self.assertRaises(tavk.RemoteFailed):
                    errors.report(-1, "refused")
        self.assertEqual(taken, [(7, "jam")])
        with self.assertRaises(tavk.NoServer):
            tavk.Client()


if __name__ == "__main__":
    unittest.main()
