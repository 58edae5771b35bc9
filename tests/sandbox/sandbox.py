"""Local sandbox: the agent against the loopback doubles of the registration
server and of a Host Server, on one machine.

Run with Debian's python3 (`scripts/run --sandbox [folder]` does):

    /usr/bin/python3 -B tests/sandbox/sandbox.py --build <build folder> \\
        [--folder <folder>] [--user <name>] [--email <address>] [-- <agent options>]

It starts both doubles on 127.0.0.1, keeping their state below
`<folder>/doubles` (the ports of the first run are kept too, so that the
stored Space and server URLs stay valid), writes `<folder>/bin/DISTRIBUTOR`
naming the registration double, signed with the build's development maker
key, and copies the agent and the account program beside it. On first use
the account program registers the user (user name and e-mail from the
options, else asked for or read as lines from standard input; the password
always from standard input, never echoed, never stored) and creates the
Space "Sandbox" on the user's cloud server. Then the agent runs in the
foreground with the home `<folder>/home`, logging to stdout. SIGINT or
SIGTERM stop the agent (SIGTERM) and then the doubles; the exit code is the
agent's. Delete the folder to start afresh.
"""

import argparse
import getpass
import hashlib
import json
import os
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import urllib.request

PYTHON = "/usr/bin/python3"
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
REGSERVER = os.path.join(ROOT, "tests", "doubles", "regserver", "regserver.py")
HOSTSERVER = os.path.join(ROOT, "tests", "doubles", "hostserver", "hostserver.py")
REGSERVER_NAME = "Sandbox"
DISTRIBUTOR_CODE = "SANDBOX"
# The DISTRIBUTOR keys that name a service of the registration server.
SERVICE_KEYS = ("reg-server-url", "reg-server-list-url", "notification-url", "update-program-url",
                "log-upload-url", "redirector-url", "ping-url", "registration-url", "lost-password-url",
                "change-email-url")


class SandboxError(Exception):
    pass


def say(text):
    sys.stderr.write("sandbox: %s\n" % text)
    sys.stderr.flush()


def write_whole(path, data, mode=0o600):
    """A file written whole or not at all."""
    folder = os.path.dirname(path)
    handle, temporary = tempfile.mkstemp(dir=folder, prefix=".sandbox-")
    try:
        with os.fdopen(handle, "wb") as out:
            out.write(data)
            out.flush()
            os.fsync(out.fileno())
        os.chmod(temporary, mode)
        os.replace(temporary, path)
    except BaseException:
        if os.path.exists(temporary):
            os.unlink(temporary)
        raise


def copy_whole(source, target):
    folder = os.path.dirname(target)
    handle, temporary = tempfile.mkstemp(dir=folder, prefix=".sandbox-")
    os.close(handle)
    try:
        shutil.copyfile(source, temporary)
        os.chmod(temporary, 0o755)
        os.replace(temporary, target)
    except BaseException:
        if os.path.exists(temporary):
            os.unlink(temporary)
        raise


class Double:
    """A double started with its standard input as a pipe: it ends when the
    pipe closes."""

    def __init__(self, name, arguments):
        self.name = name
        self.process = subprocess.Popen([PYTHON, "-B"] + arguments, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, start_new_session=True)
        line = self.process.stdout.readline().decode("ascii", "replace").split()
        if not line or not line[0].isdigit():
            self.stop()
            raise SandboxError("the %s double did not start" % name)
        self.port = int(line[0])

    def control(self, route):
        with urllib.request.urlopen("http://127.0.0.1:%d/_control/%s" % (self.port, route), timeout=60) as reply:
            return json.loads(reply.read().decode("utf-8"))

    def stop(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.close()
            except OSError:
                pass
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Sandbox:
    def __init__(self, options):
        self.options = options
        self.folder = os.path.abspath(options.folder)
        self.doubles_folder = os.path.join(self.folder, "doubles")
        self.bin = os.path.join(self.folder, "bin")
        self.home = os.path.join(self.folder, "home")
        self.config_path = os.path.join(self.doubles_folder, "sandbox.json")
        self.account_path = os.path.join(self.doubles_folder, "account.json")
        self.build = os.path.abspath(options.build)
        self.private_key = os.path.join(self.build, "keys", "maker-dev-private.pem")
        self.agent = os.path.join(self.build, "src", "palvorine")
        self.account_program = os.path.join(self.build, "tests", "helpers", "testhelpers")
        self.doubles = []

    # Set-up -------------------------------------------------------------

    def check_build(self):
        if not os.path.exists(self.private_key):
            raise SandboxError(
                "this build has no development maker key (%s): a build configured with KM_MAKER_PUBLIC_KEY "
                "cannot sign a sandbox DISTRIBUTOR file, and the sandbox never uses a release key"
                % self.private_key)
        for program in (self.agent, self.account_program):
            if not os.access(program, os.X_OK):
                raise SandboxError("%s is missing: build the agent and the test helpers first" % program)

    def load_config(self):
        for folder in (self.folder, self.doubles_folder, self.bin, self.home, os.path.join(self.folder, "spaces")):
            os.makedirs(folder, mode=0o700, exist_ok=True)
        config = {}
        if os.path.exists(self.config_path):
            with open(self.config_path, encoding="utf-8") as source:
                config = json.load(source)
        if not config.get("kmpsPassword"):
            config["kmpsPassword"] = secrets.token_hex(16)
        return config

    def save_config(self, config):
        write_whole(self.config_path, json.dumps(config, indent=1, sort_keys=True).encode("utf-8"))

    def start_doubles(self, config):
        host = Double("Host Server", [HOSTSERVER, "--port", str(config.get("hostPort", 0)),
                                      "--state-file", os.path.join(self.doubles_folder, "hostserver.state"),
                                      "--kmps-password", config["kmpsPassword"], "--kmpv3-spaces"])
        self.doubles.append(host)
        host_url = "kmp://admin:%s@127.0.0.1:%d/srv" % (config["kmpsPassword"], host.port)
        registration = Double("registration server", [
            REGSERVER, "--name", REGSERVER_NAME, "--port", str(config.get("regPort", 0)),
            "--key-cache", os.path.join(self.doubles_folder, "regserver.key"),
            "--state-file", os.path.join(self.doubles_folder, "regserver.state"),
            "--sandbox", "--sandbox-host", host_url])
        self.doubles.append(registration)
        config["hostPort"] = host.port
        config["regPort"] = registration.port
        self.save_config(config)
        self.registration = registration
        self.host = host
        # For whoever watches the sandbox: the doubles' control routes.
        sys.stdout.write("SANDBOX regserver %d hostserver %d\n" % (registration.port, host.port))
        sys.stdout.flush()

    def distributor_text(self):
        state = self.registration.control("state")
        pin = hashlib.sha256((state["publickey"] + state["publickey2"]).encode("utf-8")).hexdigest()
        url = "http://127.0.0.1:%d/reg/" % self.registration.port
        lines = ["code=%s" % DISTRIBUTOR_CODE, "reg-server-name=%s" % REGSERVER_NAME]
        lines += ["%s=%s" % (key, url) for key in SERVICE_KEYS]
        lines.append("server-key-pins=regserver::%s=%s" % (REGSERVER_NAME, pin))
        return ("\n".join(lines) + "\n").encode("utf-8")

    def write_distributor(self):
        text = self.distributor_text()
        with tempfile.TemporaryDirectory(dir=self.doubles_folder) as scratch:
            source = os.path.join(scratch, "text")
            signature = os.path.join(scratch, "signature")
            with open(source, "wb") as out:
                out.write(text)
            # As the build signs its own file: SHA-256 with the maker key.
            subprocess.run(["openssl", "dgst", "-sha256", "-sign", self.private_key, "-out", signature, source],
                           check=True)
            with open(signature, "rb") as sig:
                encoded = subprocess.run(["openssl", "base64", "-A"], stdin=sig, check=True,
                                         stdout=subprocess.PIPE).stdout.strip()
        write_whole(os.path.join(self.bin, "DISTRIBUTOR"), text + b"\n\n" + encoded + b"\n", 0o644)

    def install_programs(self):
        copy_whole(self.agent, os.path.join(self.bin, "palvorine"))
        # The helpers' program runs the helper it is started as.
        copy_whole(self.account_program, os.path.join(self.bin, "sandboxaccount"))

    def engine_options(self):
        """What the account program and the agent both get: the home, the
        Spaces folder inside the sandbox, the log on stdout. The build
        installs no folder icons beside the program, so decoration is off."""
        return ["--kavrimond-home=%s" % self.home, "--spaces-path=%s" % os.path.join(self.folder, "spaces"),
                "--enable-folder-decoration=false", "--logging-channel=stdout"]

    # The account -----------------------------------------------------------

    def read_line(self, prompt, secret=False):
        if sys.stdin.isatty():
            return getpass.getpass(prompt) if secret else input(prompt)
        line = sys.stdin.readline()
        if not line:
            raise SandboxError("standard input ended before the %s" % prompt.rstrip(": ").lower())
        return line.rstrip("\r\n")

    def make_account(self):
        user = self.options.user or self.read_line("User name: ")
        email = self.options.email or self.read_line("E-mail: ")
        password = self.read_line("Password: ", secret=True)
        if not user or not email or not password:
            raise SandboxError("a user name, an e-mail address and a password are needed")
        say("registering %s and creating the Space \"Sandbox\"" % user)
        account = subprocess.run(
            [os.path.join(self.bin, "sandboxaccount")] + self.engine_options() + ["--user", user, "--email", email],
            input=(password + "\n").encode("utf-8"), start_new_session=True)
        if account.returncode != 0:
            raise SandboxError("the account step failed (exit code %d)" % account.returncode)
        write_whole(self.account_path, json.dumps({"user": user, "email": email}).encode("utf-8"))

    # The agent --------------------------------------------------------------

    def run_agent(self):
        agent = subprocess.Popen([os.path.join(self.bin, "palvorine")] + self.engine_options()
                                 + self.options.agent_options,
                                 start_new_session=True)

        def stop(signum, frame):
            if agent.poll() is None:
                agent.send_signal(signal.SIGTERM)

        signal.signal(signal.SIGINT, stop)
        signal.signal(signal.SIGTERM, stop)
        return agent.wait()

    def stop_doubles(self):
        for double in reversed(self.doubles):
            double.stop()
        self.doubles = []

    def run(self):
        self.check_build()
        config = self.load_config()
        try:
            self.start_doubles(config)
            self.write_distributor()
            self.install_programs()
            if not os.path.exists(self.account_path):
                self.make_account()
            else:
                say("using the account made earlier; delete %s to start afresh" % self.folder)
            return self.run_agent()
        finally:
            self.stop_doubles()


def main():
    parser = argparse.ArgumentParser(description="The agent against loopback doubles.")
    parser.add_argument("--build", required=True, help="the build folder")
    parser.add_argument("--folder", default=os.path.join(ROOT, "sandbox"))
    parser.add_argument("--user")
    parser.add_argument("--email")
    parser.add_argument("agent_options", nargs="*", help="further options of the agent (after --)")
    options = parser.parse_args()
    try:
        return Sandbox(options).run()
    except (SandboxError, OSError, subprocess.CalledProcessError) as e:
        say(str(e))
        return 2


if __name__ == "__main__":
    sys.exit(main())
