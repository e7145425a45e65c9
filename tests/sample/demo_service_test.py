"""mirova_demo as a service: its command line and secret sources, a quiet run
against the local cloud, and the systemd unit the package installs."""
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.environ["NORVA_SOURCE_DIR"], "tests", "support", "python"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from local_cloud import BINARY, SOURCE, LocalCloud, wait_for  # noqa: E402
from demo_e2e_test import DN, FACES, PK, Watcher  # noqa: E402

DEMO = os.path.join(BINARY, "sample", "mirova_demo")
UNIT = os.path.join(SOURCE, "sample", "mirova-demo.service")
SECRET = "svc-secret-0123456789abcdef"
ENV_NAME = "MIROVA_DEVICE_SECRET"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if k != ENV_NAME}
    env.update(extra)
    return env


class SecretSources(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="norva_svc_")
        self.data = os.path.join(self.dir, "data")
        self.log = os.path.join(self.dir, "log")
        os.makedirs(self.data)
        os.makedirs(self.log)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def secret_file(self, mode, text=SECRET + "\n"):
        path = os.path.join(self.dir, "secret-%o" % mode)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def run_demo(self, *args, env=None):
        return subprocess.run([DEMO] + list(args), capture_output=True, text=True, timeout=10,
                              env=env if env is not None else clean_env())

    def test_missing_or_surplus_arguments_print_the_usage_and_exit_2(self):
        cases = [((), {}), (("pk", "dn", "secret", "/tmp"), {}), (("pk", "dn", "/tmp"), {ENV_NAME: SECRET}),
                 (("pk", "dn", "s", "/tmp", "/tmp", "extra"), {})]
        for args, env in cases:
            with self.subTest(args=args, env=env):
                r = self.run_demo(*args, env=clean_env(**env))
                self.assertEqual(r.returncode, 2)
                self.assertIn("please run like this", r.stdout)
                self.assertIn("mirova_demo PRODUCT_KEY DEVICE_NAME DATA_PATH LOG_PATH --secret-file PATH", r.stderr)

    def test_a_secret_given_twice_is_refused(self):
        f = self.secret_file(0o600)
        cases = [(("pk", "dn", "s", "/tmp", "/tmp", "--secret-file", f), {}, "by --secret-file"),
                 (("pk", "dn", "s", "/tmp", "/tmp"), {ENV_NAME: SECRET}, "in " + ENV_NAME),
                 (("pk", "dn", "/tmp", "/tmp", "--secret-file", f), {ENV_NAME: SECRET}, "in " + ENV_NAME)]
        for args, env, where in cases:
            with self.subTest(args=args, env=env):
                r = self.run_demo(*args, env=clean_env(**env))
                self.assertEqual(r.returncode, 2)
                self.assertIn("device secret given twice", r.stderr)
                self.assertIn(where, r.stderr)

    def test_secret_file_open_to_group_or_others_or_unusable_is_refused(self):
        cases = [(self.secret_file(0o644), "group or others may access it (mode 0644)"),
                 (self.secret_file(0o640), "group or others may access it (mode 0640)"),
                 (self.secret_file(0o604), "group or others may access it (mode 0604)"),
                 (self.secret_file(0o620), "group or others may access it (mode 0620)"),
                 (os.path.join(self.dir, "absent"), "cannot read --secret-file"),
                 (self.dir, "is not a regular file"),
                 (self.secret_file(0o600, "\n" + SECRET), "holds no secret")]
        for path, reason in cases:
            with self.subTest(path=path):
                r = self.run_demo("pk", "dn", self.data, self.log, "--secret-file", path)
                self.assertEqual(r.returncode, 2)
                self.assertIn(reason, r.stderr)
                self.assertNotIn(SECRET, r.stdout + r.stderr)

    def test_secret_from_a_private_file_or_the_environment_stays_off_the_command_line(self):
        endpoint = ["--mqtt-url", "127.0.0.1", "--public-instance", "0", "--mqtt-port", str(free_port())]
        cases = [("file 0600", ["--secret-file", self.secret_file(0o600)], {}),
                 ("file 0400", ["--secret-file", self.secret_file(0o400, SECRET + "\r\n")], {}),
                 ("environment", [], {ENV_NAME: SECRET})]
        for what, extra, env in cases:
            with self.subTest(source=what):
                out_path = os.path.join(self.dir, "out")
                with open(out_path, "wb") as out:
                    proc = subprocess.Popen([DEMO, PK, DN, self.data, self.log] + extra + endpoint,
                                            stdout=out, stderr=subprocess.STDOUT, env=clean_env(**env))
                try:
                    def output():
                        with open(out_path, "rb") as f:
                            return f.read().decode("utf-8", "replace")
                    # The start line shows the secret's first four characters:
                    # it was read, and it is not printed whole.
                    args_line = "args: %s %s svc-... %s %s" % (PK, DN, self.data, self.log)
                    self.assertTrue(wait_for(lambda: args_line in output(), 10), output())
                    self.assertTrue(wait_for(lambda: "init failed, retry 3s later." in output(), 15), output())
                    with open("/proc/%d/cmdline" % proc.pid, "rb") as f:
                        cmdline = f.read()
                    self.assertNotIn(SECRET.encode(), cmdline)
                    self.assertNotIn(SECRET, output())
                    proc.send_signal(signal.SIGINT)
                    self.assertEqual(proc.wait(15), 0)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()


class QuietRunAgainstLocalCloud(unittest.TestCase):
    """With --quiet a whole run (sign-in, sync, uploads, reports, stop)
    prints nothing: the libraries and the demo write through the silenced
    print hook, while the face SDK's log files are still written."""

    def test_prints_nothing_and_still_logs_to_files(self):
        cloud = LocalCloud("norva_svc_")
        watcher = None
        proc = None
        try:
            cloud.register(PK, DN, SECRET)
            watcher = Watcher(cloud.env)
            home = os.path.join(cloud.dir, "device")
            data, log = os.path.join(home, "data"), os.path.join(home, "log")
            os.makedirs(data)
            os.makedirs(log)
            e = cloud.env
            out_path, err_path = os.path.join(home, "stdout"), os.path.join(home, "stderr")
            with open(out_path, "wb") as out, open(err_path, "wb") as err:
                proc = subprocess.Popen(
                    [DEMO, PK, DN, data, log, "--quiet",
                     "--mqtt-url", "localhost", "--public-instance", "0", "--mqtt-port", str(e["mqtts_port"]),
                     "--http2-host", "localhost", "--http2-port", str(e["h2_port"]), "--ca-file", e["ca_file"]],
                    stdout=out, stderr=err, env=clean_env(**{ENV_NAME: SECRET}))
            # cloudctl refuses a device that is not signed in yet.
            def signed_in():
                try:
                    with open(e["online"]) as f:
                        online = json.load(f).get("signed_in", [])
                except (OSError, ValueError):
                    return False
                return any(d.get("product_key") == PK and d.get("device_name") == DN for d in online)
            self.assertTrue(wait_for(signed_in, 120), "the demo did not sign in")
            r = cloud.cloudctl("sync", PK, DN, "lobby", FACES, timeout=120)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertTrue(re.search(r'"StoreID": "[0-9a-f]+"', r.stdout), r.stdout)
            # One report pass: uploads of cases 1 to 4, the events and the history posts.
            self.assertTrue(wait_for(lambda: len(watcher.history()) >= 2, 60))
            proc.send_signal(signal.SIGINT)
            self.assertEqual(proc.wait(60), 0)
            for path in (out_path, err_path):
                with open(path, "rb") as f:
                    self.assertEqual(f.read()[-3000:], b"", path)
            logged = ""
            for folder, _, files in os.walk(log):
                for name in files:
                    with open(os.path.join(folder, name), "rb") as f:
                        logged += f.read().decode("utf-8", "replace")
            self.assertIn("file upload succeed", logged)
        finally:
            if proc is not None and proc.poll() is None:
                proc.kill()
                proc.wait()
            if watcher is not None:
                watcher.close()
            cloud.close()


class ServiceUnit(unittest.TestCase):
    def unit(self):
        with open(UNIT) as f:
            return f.read()

    def test_unit_verifies_without_a_warning(self):
        # verify insists that ExecStart exists: point it at the built program.
        with tempfile.TemporaryDirectory(prefix="norva_unit_") as d:
            path = os.path.join(d, "mirova-demo.service")
            with open(path, "w") as f:
                f.write(self.unit().replace("/usr/bin/mirova_demo", DEMO))
            r = subprocess.run(["systemd-analyze", "verify", path], capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertEqual(r.stdout + r.stderr, "")

    def test_unit_runs_sandboxed_and_passes_the_secret_by_file(self):
        settings = {}
        for line in self.unit().splitlines():
            if "=" in line and not line.startswith("#"):
                k, v = line.split("=", 1)
                settings.setdefault(k, v)
        for key, value in [("Restart", "on-failure"), ("StateDirectory", "mirova-demo"),
                           ("LogsDirectory", "mirova-demo"), ("NoNewPrivileges", "yes"),
                           ("ProtectSystem", "strict"), ("ProtectHome", "yes"), ("PrivateTmp", "yes"),
                           ("KillSignal", "SIGINT"), ("RestartPreventExitStatus", "2")]:
            self.assertEqual(settings.get(key), value, key)
        self.assertTrue(settings["EnvironmentFile"].startswith("/etc/"))
        self.assertTrue(settings["LoadCredential"].endswith(":/etc/mirova-demo/device-secret"))
        words = settings["ExecStart"].split()
        self.assertEqual(words[0], "/usr/bin/mirova_demo")
        self.assertEqual(words[words.index("--secret-file") + 1], "${CREDENTIALS_DIRECTORY}/device-secret")
        # Four positional arguments: no secret on the command line.
        self.assertEqual(words[1:5], ["${MIROVA_PRODUCT_KEY}", "${MIROVA_DEVICE_NAME}", "/var/lib/mirova-demo",
                                      "/var/log/mirova-demo"])

    def test_demo_component_installs_the_unit_next_to_the_program(self):
        with tempfile.TemporaryDirectory(prefix="norva_inst_") as d:
            r = subprocess.run(["cmake", "--install", BINARY, "--component", "demo", "--prefix", d],
                               capture_output=True, text=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            installed = os.path.join(d, "lib", "systemd", "system", "mirova-demo.service")
            with open(installed) as f:
                self.assertEqual(f.read(), self.unit())
            self.assertTrue(os.access(os.path.join(d, "bin", "mirova_demo"), os.X_OK))


if __name__ == "__main__":
    unittest.main(verbosity=2)
