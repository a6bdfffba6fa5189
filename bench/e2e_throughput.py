#!/usr/bin/env python3
"""End-to-end throughput of the real programs.

N one-step /bin/true tasks are dropped at once into a real VxServ of its own
(a temporary settings root, queue folder and runtime folder, no display),
whose real VxJob runners log on as the test account, 30 slots. Then, in a
fresh server of the same kind, B tasks whose step cannot start after the
logon (the command does not exist): the runner starts, opens its console,
logs on, opens the account's session and reports the failed spawn, which is
the price of a run without the step's own work.

Reported: the time from the drop until the input scan has taken every file
and until every task is complete (the saved queue's statuses, polled), the
server's own CPU per task (/proc/<pid>/stat utime + stime) and its reaped
children's (cutime + cstime: the runners with their steps) per task, both
beside the same figures of the logon-only tasks, and how busy the given
cores were over the run (/proc/stat).

Needs root, /etc/pam.d/velmora, the test account and its password file
${VX_TEST_SECRETS:-/var/lib/velmora-tests}/<account> (scripts/setup-test-env.sh
makes them); exits with status 77 and says why when one is missing. It runs
itself and everything it starts pinned to --cpus, stops by itself after
--deadline seconds at the latest, and ends the server and any runner left
and removes its folders whatever happens.
"""

import argparse
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SETTINGS_KEY = "Software\\Pellucor\\Velmora Server\\ServerSettings"
SKIPPED = 77
SETUP = "scripts/setup-test-env.sh"
TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


class Skip(Exception):
    """The machine cannot run the benchmark; the text says why."""


class Failed(Exception):
    """The run went wrong; the text says how."""


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("-n", "--tasks", type=int, default=2000,
                        help="/bin/true tasks dropped at once (default 2000)")
    parser.add_argument("-b", "--baseline-tasks", type=int, default=None,
                        help="logon-only tasks, in a server of their own "
                             "(default min(N, 200); 0: none)")
    parser.add_argument("-t", "--tick-ms", default="500",
                        help="VX_TICK_INTERVAL_MS for the server, or 'default' for its own "
                             "ticks (default 500)")
    parser.add_argument("-c", "--cpus", default=None,
                        help="cores to pin to, as taskset -c takes them (default: all allowed)")
    parser.add_argument("--build", default=os.path.join(TOP, "build", "release"),
                        help="build tree holding VxServ, VxJob, vxreg and vxcrypt "
                             "(default build/release)")
    parser.add_argument("--account", default=os.environ.get("VX_BENCH_ACCOUNT") or "vxtest",
                        help="the account the steps run as (default $VX_BENCH_ACCOUNT, else vxtest)")
    parser.add_argument("--deadline", type=float, default=None,
                        help="seconds each phase may take before the run is given up "
                             "(default 120 + N seconds)")
    return parser.parse_args()


def parse_cpu_list(text):
    cpus = set()
    for part in text.split(","):
        if "-" in part:
            first, last = part.split("-")
            cpus.update(range(int(first), int(last) + 1))
        else:
            cpus.add(int(part))
    return cpus


def programs(build):
    paths = {
        "VxServ": os.path.join(build, "VxServ"),
        "VxJob": os.path.join(build, "VxJob"),
        "vxreg": os.path.join(build, "tools", "vxreg"),
        "vxcrypt": os.path.join(build, "tools", "vxcrypt"),
    }
    for name, path in paths.items():
        if not os.access(path, os.X_OK):
            raise Failed(f"{path} is missing: build it with scripts/build.sh release "
                         "VxServ VxJob vxreg vxcrypt")
    return paths


def check_machine(account):
    if os.geteuid() != 0:
        raise Skip("needs root: the runners log on and drop to the test account")
    if not os.access("/etc/pam.d/velmora", os.R_OK):
        raise Skip(f"/etc/pam.d/velmora is missing: run {SETUP} as root")
    try:
        entry = pwd.getpwnam(account)
    except KeyError:
        raise Skip(f"account {account} is missing: run {SETUP} as root") from None
    secrets = os.environ.get("VX_TEST_SECRETS") or "/var/lib/velmora-tests"
    secret = os.path.join(secrets, account)
    try:
        with open(secret, "rb") as source:
            password = source.read()
    except OSError as error:
        raise Skip(f"the password file {secret} cannot be read ({error.strerror}): "
                   f"run {SETUP} as root") from None
    return entry.pw_uid, password


def task_file(name, account, password_hex, command):
    lines = [
        "Velmora File Version 1.0", "<VELMORA>", "<GENERAL>",
        f"\t<TASKNAME>{name}</TASKNAME>", f"\t<USER>{account}</USER>",
        f"\t<PASSWORD>{password_hex}</PASSWORD>", "\t<DOMAIN>$LOCALS$</DOMAIN>",
        "\t<SERVER>host1</SERVER>", "\t<SERVERPATH></SERVERPATH>", "\t<DEPENDENT></DEPENDENT>",
        f"\t<TASKREPORTFILE>{name}</TASKREPORTFILE>", "\t<MAXRC>8</MAXRC>",
        "\t<QUEUEPRIORITY>3</QUEUEPRIORITY>", "\t<CPUPRIORITY>22</CPUPRIORITY>",
        "\t<SCHEDULEDTIME>2024-03-05 08:00:00</SCHEDULEDTIME>",
        "\t<TASKREPEAT>0000" + " " * 38 + "0000ED</TASKREPEAT>", "\t<MAXTIME>0</MAXTIME>",
        "\t<TASKCLASS>A</TASKCLASS>", f"\t<SUBUSER>{account}</SUBUSER>",
        "\t<SUBDOMAIN>$LOCALS$</SUBDOMAIN>", "\t<SUBSERVER>host1</SUBSERVER>",
        "\t<SUBDATA></SUBDATA>", "\t<REPEATCANCEL>0</REPEATCANCEL>",
        "\t<FONTNAME></FONTNAME>", "\t<FONTSIZE></FONTSIZE>", "\t<FONTCOLOR></FONTCOLOR>",
        "\t<FONTCHARSET></FONTCHARSET>", "\t<FONTBOLD></FONTBOLD>",
        "\t<FONTITALIC></FONTITALIC>", "\t<RESERVED1></RESERVED1>",
        "\t<RESERVED2></RESERVED2>", "\t<NUMBERSTEPS>1</NUMBERSTEPS>",
        "\t<NUMBERTASKFILES>0</NUMBERTASKFILES>", "\t<NUMBERENVIRON>0</NUMBERENVIRON>",
        "</GENERAL>", "<STEP>", "\t<STEPNAME>Step 1</STEPNAME>",
        f"\t<COMMAND>{command}</COMMAND>", "\t<FILERC></FILERC>",
        "\t<WORKINGDIRECTORY></WORKINGDIRECTORY>", "\t<ENVIRONMENT></ENVIRONMENT>",
        "\t<BUFFWIDTH>80</BUFFWIDTH>", "\t<BUFFHEIGHT>300</BUFFHEIGHT>",
        "\t<MINRC>1</MINRC>", "\t<MAXRC>1</MAXRC>", "\t<EXECUTE>1</EXECUTE>",
        "</STEP>", "</VELMORA>",
    ]
    return "".join(line + "\r\n" for line in lines).encode()


def proc_stat_times(pid):
    """(utime + stime, cutime + cstime) of the process, in seconds."""
    with open(f"/proc/{pid}/stat", "rb") as source:
        fields = source.read().rsplit(b")", 1)[1].split()
    # Fields after the name start with the state (field 3): utime is field 14.
    utime, stime, cutime, cstime = (int(value) for value in fields[11:15])
    return (utime + stime) / CLOCK_TICKS, (cutime + cstime) / CLOCK_TICKS


def cpu_counters(cpus):
    """{cpu: (busy, total)} in clock ticks, for the given cores."""
    counters = {}
    with open("/proc/stat") as source:
        for line in source:
            match = re.match(r"cpu(\d+) (.*)", line)
            if not match or int(match.group(1)) not in cpus:
                continue
            values = [int(value) for value in match.group(2).split()]
            idle = values[3] + values[4]  # idle and iowait
            total = sum(values[:8])  # guest time is inside user time already
            counters[int(match.group(1))] = (total - idle, total)
    return counters


def children_of(pid):
    """The pids whose parent is pid."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as source:
                fields = source.read().rsplit(b")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(name))
    return found


def runner_pids(runner_path, runtime):
    """The processes that run this VxJob for the server of this runtime folder
    (a runner inherits the server's VX_RUNTIME_DIR), wherever they hang."""
    found = []
    mark = b"VX_RUNTIME_DIR=" + runtime.encode()
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            exe = os.readlink(f"/proc/{name}/exe")
            with open(f"/proc/{name}/environ", "rb") as source:
                environment = source.read().split(b"\0")
        except OSError:
            continue
        if exe in (runner_path, runner_path + " (deleted)") and mark in environment:
            found.append(int(name))
    return found


class Run:
    """One isolated server and its folders; close() ends and removes them all."""

    def __init__(self, options, paths):
        self.options = options
        self.paths = paths
        self.top = tempfile.mkdtemp(prefix="vx-e2e-bench-")
        # The steps run as the account and pass through here to their folders.
        os.chmod(self.top, 0o755)
        self.queue = os.path.join(self.top, "queue") + "/"
        self.registry = os.path.join(self.top, "registry")
        self.runtime = os.path.join(self.top, "run")
        self.output = os.path.join(self.top, "server.out")
        os.mkdir(self.queue)
        os.mkdir(self.registry, 0o700)
        os.mkdir(self.runtime, 0o700)
        self.server = None
        self.dropped = 0  # tasks dropped so far, all phases

    def environment(self):
        env = {name: value for name, value in os.environ.items()
               if not name.startswith("VX_") and name not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env["VX_REGISTRY_ROOT"] = self.registry
        env["VX_RUNTIME_DIR"] = self.runtime
        env["QT_QPA_PLATFORM"] = "offscreen"
        if self.options.tick_ms != "default":
            env["VX_TICK_INTERVAL_MS"] = self.options.tick_ms
        return env

    def set_setting(self, name, value):
        subprocess.run([self.paths["vxreg"], "--root", self.registry, "set", SETTINGS_KEY, name,
                        value], check=True, env=self.environment(), timeout=30)

    def encipher(self, password):
        done = subprocess.run([self.paths["vxcrypt"], "password"], input=password,
                              capture_output=True, check=True, env=self.environment(),
                              timeout=30)
        return done.stdout.decode().strip()

    def start(self, deadline):
        with open(self.output, "ab") as out:
            self.server = subprocess.Popen([self.paths["VxServ"]], cwd=self.top,
                                           env=self.environment(), stdin=subprocess.DEVNULL,
                                           stdout=out, stderr=out)
        self.wait_for("the server to serve the queue", deadline,
                      lambda: b"serving the queue in " in self.read(self.output))

    def read(self, path):
        try:
            with open(path, "rb") as source:
                return source.read()
        except OSError:
            return b""

    def wait_for(self, what, deadline, done, poll=0.2):
        until = time.monotonic() + deadline
        while not done():
            if self.server is not None and self.server.poll() is not None:
                raise Failed(f"the server ended ({self.server.returncode}) while waiting for "
                             f"{what}:\n{self.read(self.output).decode(errors='replace')}")
            if time.monotonic() > until:
                raise Failed(f"gave up after {deadline:.0f} s waiting for {what}")
            time.sleep(poll)

    def drop(self, names, uid, text_of):
        """Writes every file under a dot name, then renames them all into $InQ."""
        inq = self.queue + "$InQ/"
        old = time.time() - 3  # the scan takes only files quiet for two seconds
        for name in names:
            temp = f"{inq}.{name}.part"
            with open(temp, "wb") as out:
                out.write(text_of(name))
            os.chown(temp, uid, -1)
            os.utime(temp, (old, old))
        self.dropped += len(names)
        start = time.monotonic()
        for name in names:
            os.rename(f"{inq}.{name}.part", f"{inq}{name}.vxf")
        return start

    def files_waiting(self):
        return sum(1 for name in os.listdir(self.queue + "$InQ") if name.endswith(".vxf"))

    def statuses(self):
        """{task name: "status (task RC n)"} of the saved queue; None when unreadable."""
        text = self.read(self.queue + "$Data/Jobs.dat").decode(errors="replace")
        found = {}
        for record in text.split("<TASK>\r\n")[1:]:
            name = re.search(r"\t<TASKNAME>(.*?)</TASKNAME>\r\n", record)
            status = re.search(r"\t<STATUS>(.*?)</STATUS>\r\n", record)
            rc = re.search(r"\t<JOBRC>(.*?)</JOBRC>\r\n", record)
            if name is None or status is None or rc is None:
                return None
            found[name.group(1)] = f"{status.group(1)} (task RC {rc.group(1)})"
        return found

    def complete(self, names):
        # A cheap count first: the poll shares the pinned cores with the server.
        data = self.read(self.queue + "$Data/Jobs.dat")
        if data.count(b"\t<STATUS>Complete") < self.dropped:
            return False
        saved = self.statuses()
        return saved is not None and all(saved.get(name, "").startswith("Complete")
                                         for name in names)

    def close(self):
        try:
            self.stop_server()
            self.end_runners()
        finally:
            shutil.rmtree(self.top, ignore_errors=True)

    def stop_server(self):
        if self.server is None or self.server.poll() is not None:
            return
        self.server.send_signal(signal.SIGTERM)
        try:
            self.server.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.server.kill()
            self.server.wait(timeout=60)

    def end_runners(self):
        for pid in runner_pids(self.paths["VxJob"], self.runtime):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def phase(run, names, uid, text_of, deadline, cpus):
    """Drops the tasks, waits until all are taken and complete and every runner
    is reaped; the figures of the phase."""
    server_before, children_before = proc_stat_times(run.server.pid)
    cores_before = cpu_counters(cpus)
    start = run.drop(names, uid, text_of)
    run.wait_for("the input scan to take every file", deadline, lambda: run.files_waiting() == 0,
                 poll=0.05)
    accepted = time.monotonic() - start
    server_at_accepted, _ = proc_stat_times(run.server.pid)
    run.wait_for("every task to be complete", deadline, lambda: run.complete(names))
    completed = time.monotonic() - start
    cores_after = cpu_counters(cpus)
    # The runners' CPU reaches cutime only when the server has reaped them.
    run.wait_for("the server to reap its runners", 60, lambda: not children_of(run.server.pid))
    server_after, children_after = proc_stat_times(run.server.pid)
    busy = {cpu: (cores_after[cpu][0] - cores_before[cpu][0]) /
            max(1, cores_after[cpu][1] - cores_before[cpu][1]) for cpu in cores_after}
    saved = run.statuses() or {}
    return {
        "tasks": len(names),
        "accepted_s": accepted,
        "complete_s": completed,
        "server_cpu_s": server_after - server_before,
        "intake_cpu_s": server_at_accepted - server_before,
        "runner_cpu_s": children_after - children_before,
        "busy": busy,
        "statuses": sorted({saved.get(name, "?") for name in names}),
    }


def report(title, figures, cores):
    tasks = figures["tasks"]
    cpu = figures["server_cpu_s"] + figures["runner_cpu_s"]
    print(f"{title}: {tasks} tasks, statuses {', '.join(figures['statuses'])}")
    print(f"  all accepted after {figures['accepted_s']:.1f} s, all complete after "
          f"{figures['complete_s']:.1f} s")
    print(f"  server CPU {figures['server_cpu_s']:.2f} s = "
          f"{1000 * figures['server_cpu_s'] / tasks:.2f} ms/task; runners (with their steps) "
          f"{figures['runner_cpu_s']:.2f} s = {1000 * figures['runner_cpu_s'] / tasks:.1f} ms/task")
    print(f"  of the server's, until all were accepted: {figures['intake_cpu_s']:.2f} s = "
          f"{1000 * figures['intake_cpu_s'] / tasks:.2f} ms/task")
    print(f"  CPU used / {cores} cores = {cpu / cores:.1f} s; complete / that = "
          f"{figures['complete_s'] / max(cpu / cores, 1e-9):.2f}")
    print("  cores busy: " + ", ".join(f"cpu{cpu} {100 * share:.0f}%"
                                       for cpu, share in sorted(figures["busy"].items())))


def main():
    options = parse_args()
    # A stop from outside (timeout, kill) still ends the server and cleans up.
    for stop in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(stop, lambda number, frame: sys.exit(128 + number))
    if options.cpus:
        os.sched_setaffinity(0, parse_cpu_list(options.cpus))
    cpus = os.sched_getaffinity(0)
    baseline = min(options.tasks, 200) if options.baseline_tasks is None else options.baseline_tasks
    deadline = options.deadline or 120 + options.tasks
    try:
        uid, password = check_machine(options.account)
        paths = programs(os.path.abspath(options.build))
    except Skip as why:
        print(f"skipped: {why}", file=sys.stderr)
        return SKIPPED
    except Failed as why:
        print(why, file=sys.stderr)
        return 1

    print(f"load {os.getloadavg()[0]:.1f} {os.getloadavg()[1]:.1f}; cores "
          f"{','.join(map(str, sorted(cpus)))}; ticks "
          f"{options.tick_ms + ' ms' if options.tick_ms != 'default' else 'the default'}; "
          f"{os.path.relpath(options.build, TOP)}")
    # Each phase has a server of its own, so that neither runs beside the
    # other's complete tasks.
    phases = [("/bin/true", "E2eTrue", options.tasks, "/bin/true"),
              ("logon only (the step cannot start)", "E2eLogon", baseline,
               "/nonexistent/vx-e2e-no-step")]
    results = []
    for title, prefix, count, command in phases:
        if count <= 0:
            continue
        run = Run(options, paths)
        try:
            run.set_setting("ServPath", run.queue)
            run.set_setting("StartQ", "1")
            run.set_setting("Max Run Jobs", "30")
            # Complete tasks stay in the queue for a day, beyond any run's end.
            run.set_setting("TIQH", "24")
            hexed = run.encipher(password)
            run.start(deadline=120)
            names = [f"{prefix}{n:05d}" for n in range(count)]
            figures = phase(run, names, uid,
                            lambda name: task_file(name, options.account, hexed, command),
                            deadline, cpus)
        except (Failed, OSError, subprocess.SubprocessError) as why:
            print(why, file=sys.stderr)
            return 1
        finally:
            run.close()
        report(title, figures, len(cpus))
        results.append(figures)
    if len(results) == 2:
        per_true = results[0]["runner_cpu_s"] / results[0]["tasks"]
        per_logon = results[1]["runner_cpu_s"] / results[1]["tasks"]
        print(f"runner CPU per task / logon-only = {per_true / max(per_logon, 1e-9):.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
