"""Local sandbox: the agent against the loopback doubles of the registration
server and of a Host Server, on one machine.

Run with Debian's python3 (`scripts/run --sandbox [folder]` does):

    /usr/bin/python3 -B tests/sandbox/sandbox.py --build <build folder> \\
        [--folder <folder>] [--user <name>] [--email <address>] [-- <agent options>]

It starts both doubles on 127.0.0.1, keeping their state below
`<folder>/doubles` (the ports and the doubles' keys of the first run are
kept too, so that the stored Space and server URLs and server keys stay
valid), writes `<folder>/bin/DISTRIBUTOR`
naming the registration double, signed with the build's development maker
key, and copies the agent and the account program beside it. On first use
the account program registers the user (user name and e-mail from the
options, else asked for or read as lines from standard input; the password
always from standard input, never echoed, never stored) and creates the
Space "Sandbox" on the user's cloud server. Then the agent runs in the
foreground with the home `<folder>/home`, logging to stdout at the level
"warning" ([Info] lines and above; `-- --log-level=debug` shows every line),
with its HTTP API and web GUI on a free loopback port (chosen once the
doubles are up, kept for the next run while it stays free;
`-- --http-api-port=...` picks one; the line
`SANDBOX ports api <port> websocket <port>` names both once the agent
listens on them). When the agent says that it could not listen on ports the
launcher chose (another process took them first), the launcher stops it and
starts it again on other ports, up to five times. Once the API
answers, the launcher prints the web GUI's address and the user name to log
in with:

    sandbox: web GUI: http://127.0.0.1:<port>/
    sandbox: log in as <user> with the password given when the account was made

SIGINT or SIGTERM stop the agent (SIGTERM) and then the doubles; the exit
code is the agent's, or 1 when the agent reported work its main thread must
not do while it serves a request: a nested event loop (its Warning line
"Started a nested event loop on the main thread while it dispatches an
event. Where: <site>": it waited for a server inside another request) or
file content moved in bulk (its Warning line "Read a file's content on the
main thread while it dispatches an event. Where: <site> File: "<path>"
Bytes: <n>", or "Wrote ..."); the launcher repeats each such line at the
end (`sandbox: the agent reported a nested event loop: <line>`, `... reported
file content on the main thread: <line>`).
Delete the folder to start afresh.

Several agents (`--agent NAME`, once per agent, at least two):

    /usr/bin/python3 -B tests/sandbox/sandbox.py --build <build folder> \\
        --folder <folder> --agent alice --agent bob [--poll-interval <seconds>] \\
        [--kmpv3-poll-ms <ms>] [--poll-floor <seconds>] [-- <agent options>]

The same doubles and DISTRIBUTOR file (`--poll-interval`, in either mode,
writes the distributor's "poll-interval" into it: the agent takes that
setting from no command line; for tests, `--kmpv3-poll-ms` shortens the
agents' KMPv3 poll, a minute otherwise, through KM_TEST_KMPV3_POLL_MS, and
`--poll-floor` lowers the 20 s floor of their registration-server and Space
log polls through KM_TEST_POLL_FLOOR_S), and one agent per name, each the
copied `palvorine` with a folder of its own, `<folder>/agents/<name>`: its
home (`home`), Spaces folder (`spaces`), `HOME` (`user`), `XDG_RUNTIME_DIR`
(`run`, which holds the agent's single-instance lock) and its log
(`agent.log`). Each agent's HTTP API listens on a free loopback port P
(`--http-api-port=127.0.0.1:P`) and its web socket on another
(`--http-websocket-port=Q`). On first use of a name the account step
registers the user NAME with the e-mail address NAME@example.org and the
password read as one line from standard input (the agents' lines in the
order of the options), without a Space: everything after that goes through
each agent's HTTP API. Then the launcher prints one line per agent once
it listens on its ports (an agent that could not listen on them is started
again on others, as in the one-agent mode; the inbox user's agent starts
first),

    AGENT <name> <pid> http://127.0.0.1:<P>/

and reads commands, one per line, from standard input: `stop NAME [INT]`
(SIGTERM, or SIGINT as Ctrl-C in the agent's terminal, and wait; prints
`STOPPED <name> <exit code>`), `start NAME` (starts a
stopped or killed agent again on its own folder and ports; prints a new
AGENT line) and `quit`. The end of standard input, `quit`, SIGINT or SIGTERM
stop every agent it started (SIGTERM, then SIGKILL after a grace time, each
by its PID) and then the doubles; the agents die with the launcher as well.
The exit code is 0 when every agent it stopped ended in order and none
reported a nested event loop or file content moved on its main thread (the
launcher repeats each such line of an agent's log, at its `stop` and at the
end: `sandbox: NAME reported a nested event loop: <line>`, `sandbox: NAME
reported file content on the main thread: <line>`).

Folder inboxes (`--inbox-user NAME`, NAME one of the agents, with
`--inbox-url URL` optionally): the DISTRIBUTOR file names NAME as the
settings' `inbox-user` and URL as `inbox-url` (by default the address of
NAME's agent, whose port is then chosen before the file is written). A
member's `createInbox` invites that user into the Space, NAME's agent
accepts the invitation by itself, and its web GUI serves the inbox pages
at `<inbox-url>/inbox/<Space global ID>/<inbox global ID>`.
"""

import argparse
import ctypes
import getpass
import hashlib
import json
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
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


# One writer at a time on stdout and stderr: the launcher's lines and, in
# the one-agent mode, the agent's output, which threads pass on.
STDOUT_LOCK = threading.Lock()


def emit(data, stream=None):
    stream = stream or sys.stdout
    with STDOUT_LOCK:
        stream.flush()
        stream.buffer.write(data)
        stream.buffer.flush()


def tell(text):
    emit(text.encode("utf-8"))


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

    def control(self, route, post=None):
        """GET the route, or POST `post` to it as JSON."""
        data = None if post is None else json.dumps(post).encode("utf-8")
        request = urllib.request.Request("http://127.0.0.1:%d/_control/%s" % (self.port, route), data=data,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=60) as reply:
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
        # The SHA-256 pin of the hosting service's key (multi-agent mode).
        self.hosting_pin = None
        # The public address of the inboxes (multi-agent mode with --inbox-user).
        self.inbox_url = None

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

    # The multi-agent mode's cloud server: the Host Server double's hosting
    # service, whose Spaces speak KMPv3 (a host version of 3.5.4 or later
    # and km2 Space URLs); the one-agent mode keeps its KMPS server.
    HOSTING_KEY_ID = "sandbox-hosting"
    HOSTING_PATH = "/hvas/p1_as/p1a/"
    HOST_VERSION = "3.7.5"

    def start_doubles(self, config, hosting=False):
        host_options = [HOSTSERVER, "--port", str(config.get("hostPort", 0)),
                        "--state-file", os.path.join(self.doubles_folder, "hostserver.state"),
                        "--kmps-password", config["kmpsPassword"], "--kmpv3-spaces",
                        # The hosting service's key, which the agents store,
                        # stays the same over restarts.
                        "--key-cache", os.path.join(self.doubles_folder, "hosting.key")]
        if hosting:
            host_options += ["--version", self.HOST_VERSION]
        host = Double("Host Server", host_options)
        self.doubles.append(host)
        if hosting:
            host.control("hosting/settings", {"name": self.HOSTING_KEY_ID})
            key = host.control("hosting/key", {})
            self.hosting_pin = hashlib.sha256((key["publickey"] + key["publickey2"]).encode("utf-8")).hexdigest()
            host_url = "km2://admin:%s@127.0.0.1:%d%s" % (config["kmpsPassword"], host.port, self.HOSTING_PATH)
            hosting_options = ["--sandbox-hosting", self.HOSTING_KEY_ID]
        else:
            host_url = "kmp://admin:%s@127.0.0.1:%d/srv" % (config["kmpsPassword"], host.port)
            hosting_options = []
        registration = Double("registration server", [
            REGSERVER, "--name", REGSERVER_NAME, "--port", str(config.get("regPort", 0)),
            "--key-cache", os.path.join(self.doubles_folder, "regserver.key"),
            "--state-file", os.path.join(self.doubles_folder, "regserver.state"),
            "--sandbox", "--sandbox-host", host_url] + hosting_options)
        self.doubles.append(registration)
        config["hostPort"] = host.port
        config["regPort"] = registration.port
        self.save_config(config)
        self.registration = registration
        self.host = host
        # For whoever watches the sandbox: the doubles' control routes.
        tell("SANDBOX regserver %d hostserver %d\n" % (registration.port, host.port))

    def distributor_text(self):
        state = self.registration.control("state")
        pin = hashlib.sha256((state["publickey"] + state["publickey2"]).encode("utf-8")).hexdigest()
        url = "http://127.0.0.1:%d/reg/" % self.registration.port
        lines = ["code=%s" % DISTRIBUTOR_CODE, "reg-server-name=%s" % REGSERVER_NAME]
        lines += ["%s=%s" % (key, url) for key in SERVICE_KEYS]
        pins = "regserver::%s=%s" % (REGSERVER_NAME, pin)
        if self.hosting_pin:
            pins += ",%s=%s" % (self.HOSTING_KEY_ID, self.hosting_pin)
        lines.append("server-key-pins=%s" % pins)
        if self.options.poll_interval:
            # A distributor's setting: the agent takes it from no command line.
            lines.append("poll-interval=%d" % self.options.poll_interval)
        if self.inbox_url:
            # Distributor settings too: every agent must agree on who serves
            # the inboxes, the members to invite that user, the inbox user's
            # agent to know that it is the one.
            lines.append("inbox-user=%s" % self.options.inbox_user)
            lines.append("inbox-url=%s" % self.inbox_url)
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
        Spaces folder inside the sandbox, the log on stdout ([Info] and
        above unless the agent options name a level). The build installs no
        folder icons beside the program, so decoration is off."""
        options = ["--kavrimond-home=%s" % self.home, "--spaces-path=%s" % os.path.join(self.folder, "spaces"),
                   "--enable-folder-decoration=false", "--logging-channel=stdout"]
        if not option_given(self.options.agent_options, "log-level"):
            options.append("--log-level=warning")
        return options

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

    def api_options(self, config, refused=frozenset()):
        """The HTTP API's and web socket's ports, unless the agent options
        name them: those of the last run while they are free, else new
        free loopback ports, none of `refused`. Returns the options, the web
        GUI's URL, whether the launcher chose both ports, and the ports the
        agent is to listen on."""
        options = []
        taken = self.double_ports() | set(refused)
        api = option_value(self.options.agent_options, "http-api-port")
        # Only ports the launcher chose are changed when they turn out taken.
        chosen = api is None and option_value(self.options.agent_options, "http-websocket-port") is None
        if api is None:
            port = config.get("apiPort", 0)
            if not port or port in taken or not loopback_port_free(port):
                port = free_loopback_port(taken)
            config["apiPort"] = port
            api = "127.0.0.1:%d" % port
            options.append("--http-api-port=%s" % api)
        socket_port = option_value(self.options.agent_options, "http-websocket-port")
        if socket_port is None:
            port = config.get("socketPort", 0)
            taken_too = taken | {config.get("apiPort")}
            if not port or port in taken_too or not loopback_port_free(port):
                port = free_loopback_port(taken_too)
            config["socketPort"] = port
            socket_port = str(port)
            options.append("--http-websocket-port=%d" % port)
        self.save_config(config)
        api_port = api.rpartition(":")[2]
        self.ports_line = "SANDBOX ports api %s websocket %s\n" % (api_port, socket_port)
        self.ports_text = "api %s, websocket %s" % (api_port, socket_port)
        ports = {int(port) for port in (api_port, socket_port) if port.isdigit() and int(port) > 0}
        return options, api_url(api), chosen, ports

    def double_ports(self):
        return {double.port for double in self.doubles}

    def announce_when_up(self, agent, url):
        """Once the API answers: where the web GUI is and who logs in."""
        user = ""
        try:
            with open(self.account_path, encoding="utf-8") as source:
                user = json.load(source).get("user", "")
        except (OSError, ValueError):
            pass

        def watch():
            while agent.poll() is None:
                try:
                    with urllib.request.urlopen(url + "api/about", timeout=10):
                        pass
                except urllib.error.HTTPError:
                    pass  # an answer all the same: the API is up
                except (OSError, ValueError):
                    time.sleep(0.5)
                    continue
                tell("sandbox: web GUI: %s\n" % url
                     + "sandbox: log in as %s with the password given when the account was made "
                       "(it is stored nowhere; delete %s to start afresh)\n" % (user, self.folder))
                return

        threading.Thread(target=watch, daemon=True).start()

    def run_agent(self, config):
        current = {"agent": None, "stopping": False}

        def stop(signum, frame):
            current["stopping"] = True
            agent = current["agent"]
            if agent is not None and agent.poll() is None:
                agent.send_signal(signal.SIGTERM)

        signal.signal(signal.SIGINT, stop)
        signal.signal(signal.SIGTERM, stop)
        refused = set()
        reported = []
        for attempt in range(1, LISTEN_TRIES + 1):
            if current["stopping"] and current["agent"] is not None:
                break
            api_options, url, chosen, ports = self.api_options(config, refused)
            agent = subprocess.Popen([os.path.join(self.bin, "palvorine")] + self.engine_options() + api_options
                                     + self.options.agent_options,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
            current["agent"] = agent
            output = OutputWatch(agent)
            if current["stopping"] and agent.poll() is None:
                agent.send_signal(signal.SIGTERM)
            outcome = await_listening(agent, ports, output.refused)
            if outcome != "refused" or current["stopping"]:
                break
            if not chosen or attempt == LISTEN_TRIES:
                say("the agent could not listen on its ports (%s); it runs without its HTTP API" % self.ports_text)
                break
            # Ports it was given were taken meanwhile: others, on a new start.
            say("the agent could not listen on its ports (%s): starting it again on others" % self.ports_text)
            end_process(agent, "the agent")
            output.finish()
            reported += output.reported
            refused |= ports
            config.pop("apiPort", None)
            config.pop("socketPort", None)
        # For whoever starts the sandbox: the agent's ports, chosen here
        # after the doubles were up, so that it picks none of its own, and
        # named once it listens on them.
        tell(self.ports_line)
        if url:
            self.announce_when_up(agent, url)
        code = agent.wait()
        output.finish()
        reported += output.reported
        for report in reported:
            say("the agent reported %s" % report)
        return 1 if reported and code == 0 else code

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
            return self.run_agent(config)
        finally:
            self.stop_doubles()


def option_value(options, name):
    """The value of `--name=value` among the agent options (the last one
    wins, as in the agent); None when it is not there."""
    value = None
    for option in options:
        if option.startswith("--%s=" % name):
            value = option.split("=", 1)[1]
    return value


def option_given(options, name):
    return option_value(options, name) is not None


def api_url(address):
    """The browser's URL of an --http-api-port value: a bare port or
    `address:port`; an any-address listener is reached on loopback."""
    host, _, port = address.rpartition(":")
    if not port.isdigit():
        return None
    if host in ("", "0.0.0.0"):
        host = "127.0.0.1"
    elif host == "::":
        host = "::1"
    if ":" in host:
        host = "[%s]" % host
    return "http://%s:%s/" % (host, port)


def loopback_port_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        try:
            probe.bind(("127.0.0.1", port))
        except OSError:
            return False
        return True


def free_loopback_port(avoid=()):
    """A port nobody listens on now and none of `avoid`; the agent refuses
    port 0. Chosen only once the doubles are up (they bind port 0
    themselves), so that no double can take it before the agent does."""
    while FIRST_PORTS:
        port = FIRST_PORTS.pop(0)
        if port not in avoid:
            return port
    while True:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        if port not in avoid:
            return port


# Test seam: ports that free_loopback_port hands out first, each once and
# unprobed, as if another process had taken them after they were chosen.
FIRST_PORTS = [int(port) for port in os.environ.get("KM_TEST_SANDBOX_PORTS", "").split(",")
               if port.strip().isdigit()]

# How the agent says that it could not listen (its HTTP API, its web socket).
LISTEN_FAILURES = (b"Failed to listen to ", b"Failed to listen for web sockets")
# Starts of an agent on new ports before it runs without its API.
LISTEN_TRIES = 5
# The agent's reports of work its main thread did while it dispatched an
# event, which it must not do while it serves requests: a loop it started (it
# waited for a server inside another request), and a file's content read or
# written in bulk ("Read a file's content ..." or "Wrote a file's content
# ..."). Each: a phrase of the agent's line, and how the launcher names it.
MAIN_THREAD_REPORTS = (
    (b"Started a nested event loop on the main thread while it dispatches an event.", "a nested event loop"),
    (b" a file's content on the main thread while it dispatches an event.", "file content on the main thread"),
)


def main_thread_report_lines(data):
    """The agent's main-thread reports among these bytes, one text each:
    what it reported and the line, "a nested event loop: <line>"."""
    reports = []
    for line in data.split(b"\n"):
        for phrase, what in MAIN_THREAD_REPORTS:
            if phrase in line:
                reports.append("%s: %s" % (what, line.strip().decode("utf-8", "replace")))
    return reports
# How long an agent may take to listen, or to say that it cannot.
LISTEN_WAIT_SECONDS = 300


def listening_ports(pid):
    """The TCP ports on which the process listens: its sockets' inodes
    looked up in the kernel's tables of its network namespace."""
    inodes = set()
    fd_folder = "/proc/%d/fd" % pid
    try:
        names = os.listdir(fd_folder)
    except OSError:
        return set()
    for name in names:
        try:
            target = os.readlink(os.path.join(fd_folder, name))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    ports = set()
    for table in ("tcp", "tcp6"):
        try:
            with open("/proc/%d/net/%s" % (pid, table), encoding="ascii") as source:
                next(source, None)
                for line in source:
                    fields = line.split()
                    # State 0A is LISTEN; field 9 the socket's inode.
                    if len(fields) > 9 and fields[3] == "0A" and fields[9] in inodes:
                        ports.add(int(fields[1].rpartition(":")[2], 16))
        except OSError:
            pass
    return ports


def await_listening(process, ports, refused):
    """Until the agent listens on every one of `ports` ("up"), says that it
    could not listen (`refused()` true: "refused"), ends ("ended") or the
    wait runs out ("unknown")."""
    if not ports:
        return "unknown"
    deadline = time.monotonic() + LISTEN_WAIT_SECONDS
    while True:
        if refused():
            return "refused"
        if process.poll() is not None:
            # Its last lines may still be on their way.
            return "refused" if refused(wait=True) else "ended"
        if ports <= listening_ports(process.pid):
            return "up"
        if time.monotonic() > deadline:
            return "unknown"
        time.sleep(0.1)


def end_process(process, name, grace=60, first=signal.SIGTERM):
    """SIGTERM (or `first`), then SIGKILL after the grace time; the exit code."""
    if process.poll() is None:
        process.send_signal(first)
    try:
        return process.wait(grace)
    except subprocess.TimeoutExpired:
        say("%s did not stop in %d s: killed" % (name, grace))
        process.kill()
        process.wait()
        return -signal.SIGKILL


class OutputWatch:
    """Passes a child's stdout and stderr on to ours, line by line, and
    notes whether it said that it could not listen (the console's stream
    depends on the log channel and the start-up stage)."""

    def __init__(self, process):
        self.failed = threading.Event()
        self.reported = []
        self.threads = [threading.Thread(target=self.forward, args=(source, sink), daemon=True)
                        for source, sink in ((process.stdout, sys.stdout), (process.stderr, sys.stderr))]
        for thread in self.threads:
            thread.start()

    def forward(self, source, sink):
        for line in iter(source.readline, b""):
            if any(text in line for text in LISTEN_FAILURES):
                self.failed.set()
            self.reported.extend(main_thread_report_lines(line))
            emit(line, sink)

    def refused(self, wait=False):
        if wait:
            self.finish()
        return self.failed.is_set()

    def finish(self):
        for thread in self.threads:
            thread.join(60)


class LogWatch:
    """Notes whether a log file, from an offset on, holds a listen failure."""

    def __init__(self, path, offset):
        self.path = path
        self.offset = offset
        self.rest = b""
        self.failed = False

    def refused(self, wait=False):
        if self.failed:
            return True
        try:
            with open(self.path, "rb") as log:
                log.seek(self.offset)
                data = log.read()
        except OSError:
            return False
        self.offset += len(data)
        lines = (self.rest + data).split(b"\n")
        self.rest = lines.pop()
        self.failed = any(text in line for line in lines for text in LISTEN_FAILURES)
        return self.failed


def die_with_parent():
    """Run in the child before exec: SIGKILL when the launcher dies, so that
    no agent outlives a launcher that was killed itself."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


class SandboxStop(Exception):
    pass


class Agent:
    """One agent of the multi-agent mode, on its own folder below the
    sandbox's `agents/`."""

    GRACE_SECONDS = 60

    def __init__(self, sandbox, name):
        self.sandbox = sandbox
        self.name = name
        self.folder = os.path.join(sandbox.folder, "agents", name)
        self.home = os.path.join(self.folder, "home")
        self.spaces = os.path.join(self.folder, "spaces")
        self.user_home = os.path.join(self.folder, "user")
        self.runtime = os.path.join(self.folder, "run")
        self.account_path = os.path.join(self.folder, "account.json")
        self.log_path = os.path.join(self.folder, "agent.log")
        self.process = None
        # Where this launcher's part of the log begins, and how far it was
        # read for main-thread reports; the reports found.
        self.scanned = None
        self.reported = []
        self.api_port = 0
        self.socket_port = 0
        # Ports this agent could not listen on: never chosen again.
        self.refused = set()

    def prepare(self):
        for folder in (self.folder, self.home, self.spaces, self.user_home, self.runtime):
            os.makedirs(folder, mode=0o700, exist_ok=True)
        # A runtime folder with other rights is not taken as the user's own.
        os.chmod(self.runtime, 0o700)

    def environment(self):
        env = dict(os.environ)
        env["HOME"] = self.user_home
        env["XDG_RUNTIME_DIR"] = self.runtime
        if self.sandbox.options.kmpv3_poll_ms:
            env["KM_TEST_KMPV3_POLL_MS"] = str(self.sandbox.options.kmpv3_poll_ms)
        if self.sandbox.options.poll_floor:
            env["KM_TEST_POLL_FLOOR_S"] = str(self.sandbox.options.poll_floor)
        return env

    def engine_options(self):
        return ["--kavrimond-home=%s" % self.home, "--spaces-path=%s" % self.spaces,
                "--enable-folder-decoration=false", "--logging-channel=stdout"]

    def has_account(self):
        return os.path.exists(self.account_path)

    def make_account(self, password):
        email = "%s@example.org" % self.name
        say("registering %s" % self.name)
        with open(self.log_path, "ab") as log:
            account = subprocess.run(
                [os.path.join(self.sandbox.bin, "sandboxaccount")] + self.engine_options()
                + ["--user", self.name, "--email", email, "--no-space"],
                input=(password + "\n").encode("utf-8"), stdout=log, stderr=subprocess.STDOUT,
                env=self.environment(), start_new_session=True, preexec_fn=die_with_parent)
        if account.returncode != 0:
            raise SandboxError("the account step of %s failed (exit code %d, see %s)"
                               % (self.name, account.returncode, self.log_path))
        write_whole(self.account_path, json.dumps({"user": self.name, "email": email}).encode("utf-8"))

    def running(self):
        return self.process is not None and self.process.poll() is None

    def choose_ports(self):
        if not self.api_port:
            # Chosen after the doubles are up, apart from their ports and
            # those another agent of the sandbox was given already.
            taken = set(self.sandbox.double_ports()) | self.refused
            for other in self.sandbox.agents:
                if other is not self and other.api_port:
                    taken |= {other.api_port, other.socket_port}
            self.api_port = free_loopback_port(taken)
            self.socket_port = free_loopback_port(taken | {self.api_port})

    def url(self):
        return "http://127.0.0.1:%d/" % self.api_port

    def start(self, extra_options):
        """Starts the agent and announces it once it listens on its ports;
        when it says that it could not, it starts again on other ports."""
        if self.running():
            raise SandboxError("%s runs already" % self.name)
        # The same ports across restarts, so that a client keeps its URL.
        self.choose_ports()
        for attempt in range(1, LISTEN_TRIES + 1):
            offset = os.path.getsize(self.log_path) if os.path.exists(self.log_path) else 0
            if self.scanned is None:
                self.scanned = offset
            with open(self.log_path, "ab") as log:
                self.process = subprocess.Popen(
                    [os.path.join(self.sandbox.bin, "palvorine")] + self.engine_options()
                    + ["--http-api-port=127.0.0.1:%d" % self.api_port,
                       "--http-websocket-port=%d" % self.socket_port]
                    + extra_options,
                    stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=self.environment(),
                    start_new_session=True, preexec_fn=die_with_parent)
            ports = {self.api_port, self.socket_port}
            if await_listening(self.process, ports, LogWatch(self.log_path, offset).refused) != "refused":
                break
            if attempt == LISTEN_TRIES:
                say("%s could not listen on its ports (api %d, websocket %d); it runs without its HTTP API"
                    % (self.name, self.api_port, self.socket_port))
                break
            # Taken by another process after they were chosen: others.
            say("%s could not listen on its ports (api %d, websocket %d): starting it again on others"
                % (self.name, self.api_port, self.socket_port))
            self.stop()
            self.refused |= ports
            self.api_port = 0
            self.choose_ports()
            self.sandbox.agent_moved(self)
        tell("AGENT %s %d http://127.0.0.1:%d/\n" % (self.name, self.process.pid, self.api_port))

    def stop(self, first=signal.SIGTERM):
        """SIGTERM (or `first`), then SIGKILL after the grace time; the exit
        code, or None when it had ended before (killed from outside, say)."""
        if self.process is None:
            return None
        if self.process.poll() is not None:
            code = None
        else:
            code = end_process(self.process, self.name, self.GRACE_SECONDS, first)
        self.scan_reports()
        return code

    def scan_reports(self):
        """Reads the log on from where it was read last; says each main-thread
        report found (a nested loop, file content), and keeps it."""
        if self.scanned is None:
            return
        try:
            with open(self.log_path, "rb") as log:
                log.seek(self.scanned)
                data = log.read()
        except OSError:
            return
        # Only whole lines; a partial last line is read again next time.
        end = data.rfind(b"\n") + 1
        self.scanned += end
        for report in main_thread_report_lines(data[:end]):
            say("%s reported %s" % (self.name, report))
            self.reported.append(report)


class MultiSandbox(Sandbox):
    """The doubles and several agents, steered through standard input."""

    def __init__(self, options):
        Sandbox.__init__(self, options)
        self.agents = [Agent(self, name) for name in options.agent]

    def agent_moved(self, agent):
        """An agent got new ports: where its address is the inboxes' public
        one, the DISTRIBUTOR file names the new one (agents started before
        keep the old address until they start again)."""
        if self.inbox_url and not self.options.inbox_url and agent.name == self.options.inbox_user:
            self.inbox_url = agent.url().rstrip("/")
            self.write_distributor()
            if any(other.running() for other in self.agents if other is not agent):
                say("the inbox address is now %s: agents that run already take it when started again"
                    % self.inbox_url)

    def named_agent(self, name):
        for agent in self.agents:
            if agent.name == name:
                return agent
        raise SandboxError("no agent %s" % name)

    def command(self, line):
        words = line.split()
        if not words:
            return True
        if words[0] == "quit":
            return False
        if len(words) in (2, 3) and words[0] == "stop" and words[2:] in ([], ["INT"]):
            first = signal.SIGINT if words[2:] == ["INT"] else signal.SIGTERM
            code = self.named_agent(words[1]).stop(first)
            tell("STOPPED %s %s\n" % (words[1], "none" if code is None else code))
            return True
        if len(words) == 2 and words[0] == "start":
            self.named_agent(words[1]).start(self.options.agent_options)
            return True
        say("unknown command: %s" % line.strip())
        return True

    def run(self):
        self.check_build()
        config = self.load_config()

        def stop(signum, frame):
            raise SandboxStop()

        signal.signal(signal.SIGINT, stop)
        signal.signal(signal.SIGTERM, stop)
        clean = True
        try:
            self.start_doubles(config, hosting=True)
            for agent in self.agents:
                agent.prepare()
            if self.options.inbox_user:
                # The inbox user's agent serves the inbox pages: its address
                # is the public one unless another is given.
                inbox_agent = self.named_agent(self.options.inbox_user)
                inbox_agent.choose_ports()
                self.inbox_url = (self.options.inbox_url or inbox_agent.url()).rstrip("/")
            self.write_distributor()
            self.install_programs()
            for agent in self.agents:
                if not agent.has_account():
                    agent.make_account(self.read_line("Password of %s: " % agent.name, secret=True))
            # The agent whose address the inboxes have starts first: should
            # it need other ports, the others read the new address.
            first = [agent for agent in self.agents if agent.name == self.options.inbox_user]
            for agent in first + [agent for agent in self.agents if agent not in first]:
                agent.start(self.options.agent_options)
            while True:
                line = sys.stdin.readline()
                if not line:
                    break
                try:
                    if not self.command(line):
                        break
                except (SandboxError, OSError) as e:
                    say(str(e))
        except SandboxStop:
            pass
        finally:
            # Nothing may interrupt the stopping itself.
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
            for agent in reversed(self.agents):
                code = agent.stop()
                if code not in (None, 0) or agent.reported:
                    clean = False
            self.stop_doubles()
        return 0 if clean else 1


def main():
    parser = argparse.ArgumentParser(description="The agent against loopback doubles.")
    parser.add_argument("--build", required=True, help="the build folder")
    parser.add_argument("--folder", default=os.path.join(ROOT, "sandbox"))
    parser.add_argument("--user")
    parser.add_argument("--email")
    parser.add_argument("--poll-interval", type=int, default=0,
                        help="seconds between the agents' registration-server polls (DISTRIBUTOR file)")
    parser.add_argument("--kmpv3-poll-ms", type=int, default=0,
                        help="multi-agent mode: the agents' KMPv3 poll interval in ms, for tests (default: a minute)")
    parser.add_argument("--poll-floor", type=int, default=0,
                        help="multi-agent mode: the agents' shortest registration-server and Space log poll "
                             "in seconds, for tests (default: 20)")
    parser.add_argument("--agent", action="append", default=[],
                        help="an agent's user name; twice or more for the multi-agent mode")
    parser.add_argument("--inbox-user",
                        help="the agent (one of --agent) that runs as the inbox user and serves the inbox pages")
    parser.add_argument("--inbox-url",
                        help="the public address of the inbox pages (default: the inbox user's agent's URL)")
    parser.add_argument("agent_options", nargs="*", help="further options of the agent (after --)")
    options = parser.parse_args()
    if len(options.agent) == 1:
        parser.error("the multi-agent mode needs two agents or more")
    if options.inbox_user and options.inbox_user not in options.agent:
        parser.error("--inbox-user names one of the agents")
    if options.inbox_url and not options.inbox_user:
        parser.error("--inbox-url needs --inbox-user")
    if len(set(options.agent)) != len(options.agent) or any(
            not name.isalnum() or name != name.lower() for name in options.agent):
        parser.error("agent names are distinct lower-case letters and digits")
    try:
        return (MultiSandbox(options) if options.agent else Sandbox(options)).run()
    except (SandboxError, OSError, subprocess.CalledProcessError) as e:
        say(str(e))
        return 2


if __name__ == "__main__":
    sys.exit(main())
