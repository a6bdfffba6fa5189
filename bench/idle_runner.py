#!/usr/bin/env python3
"""What an idle root runner costs while the host starts other processes.

A real VxServ of its own (as in e2e_throughput.py) runs one task whose step
sleeps; its real VxJob, root until the logon, watches the job's processes.
Meanwhile a generator outside the job starts /bin/true at a steady rate
(posix_spawn from a parent started before the runner, so none of its
processes can be the job's). Over the measured seconds the script reads the
runner's CPU (/proc/<pid>/schedstat) and its wake-ups (the
voluntary context switches of /proc/<pid>/status: each return from its poll
after a sleep is one), beside the rate the generator reached.

The server's monitor tick asks the runner for its state once a tick (every
5 s at the default ticks, which this script keeps): a floor of wake-ups no
process outside can lower.

Needs what e2e_throughput.py needs (root, the PAM file, the test account and
its password file); exits with status 77 and says why when one is missing.
Use --build to measure another build tree (say one without the kernel
filter) against the same generator.
"""

import argparse
import os
import subprocess
import sys
import time

import e2e_throughput as e2e

GENERATOR = r"""
import os, sys, time
rate, seconds = float(sys.argv[1]), float(sys.argv[2])
sys.stdin.readline()  # go
started = time.monotonic()
spawned = 0
while True:
    now = time.monotonic() - started
    if now >= seconds:
        break
    due = int(now * rate) + 1
    while spawned < due:
        pid = os.posix_spawn("/bin/true", ["/bin/true"], {})
        os.waitpid(pid, 0)
        spawned += 1
    time.sleep(max(0.0, spawned / rate - (time.monotonic() - started)))
print(spawned, time.monotonic() - started, flush=True)
"""


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("-r", "--rate", type=float, default=350,
                        help="processes the generator starts per second (default 350)")
    parser.add_argument("-s", "--seconds", type=float, default=20,
                        help="seconds measured (default 20)")
    parser.add_argument("--runner-cpus", default=None,
                        help="cores the server and its runner are pinned to (default: all)")
    parser.add_argument("--generator-cpus", default=None,
                        help="cores the generator is pinned to (default: all)")
    parser.add_argument("--build", default=os.path.join(e2e.TOP, "build", "release"),
                        help="build tree holding VxServ, VxJob, vxreg and vxcrypt "
                             "(default build/release)")
    parser.add_argument("--account", default=os.environ.get("VX_BENCH_ACCOUNT") or "vxtest",
                        help="the account the step runs as (default $VX_BENCH_ACCOUNT, else vxtest)")
    options = parser.parse_args()
    options.tick_ms = "default"  # Run reads it: the server keeps its own ticks
    return options


def cpu_seconds(pid):
    """Time on a CPU, to the nanosecond (the scheduler's own count)."""
    with open(f"/proc/{pid}/schedstat") as source:
        return int(source.read().split()[0]) / 1e9


def voluntary_switches(pid):
    with open(f"/proc/{pid}/status") as source:
        for line in source:
            if line.startswith("voluntary_ctxt_switches:"):
                return int(line.split()[1])
    raise e2e.Failed(f"no context switch count for {pid}")


def sleeping_runner(run, deadline):
    """The runner's pid once its step (a sleep) has started under it."""
    found = []

    def step_started():
        found[:] = [pid for pid in e2e.runner_pids(run.paths["VxJob"], run.runtime)
                    if e2e.children_of(pid)]
        return bool(found)

    run.wait_for("the runner's step to start", deadline, step_started)
    return found[0]


def measure(options, run, generator):
    pid = sleeping_runner(run, deadline=120)
    time.sleep(2)  # past the step's start-up, into the steady sleep
    cpu_before = cpu_seconds(pid)
    wakes_before = voluntary_switches(pid)
    started = time.monotonic()
    generator.stdin.write(b"go\n")
    generator.stdin.flush()
    spawned, spent = (float(word) for word in generator.stdout.readline().split())
    elapsed = time.monotonic() - started
    cpu_after = cpu_seconds(pid)
    wakes = voluntary_switches(pid) - wakes_before
    if not e2e.children_of(pid):
        raise e2e.Failed("the step ended before the measurement did: raise its sleep")
    return {
        "rate": spawned / spent,
        "cpu_percent": 100 * (cpu_after - cpu_before) / elapsed,
        "wakes": wakes,
        "seconds": elapsed,
    }


def main():
    options = parse_args()
    try:
        uid, password = e2e.check_machine(options.account)
        paths = e2e.programs(os.path.abspath(options.build))
    except e2e.Skip as why:
        print(f"skipped: {why}", file=sys.stderr)
        return e2e.SKIPPED
    except e2e.Failed as why:
        print(why, file=sys.stderr)
        return 1
    # The generator is older than the runner, as any process of the host is.
    pin = ["taskset", "-c", options.generator_cpus] if options.generator_cpus else []
    generator = subprocess.Popen(
        pin + [sys.executable, "-c", GENERATOR, str(options.rate), str(options.seconds)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    if options.runner_cpus:
        os.sched_setaffinity(0, e2e.parse_cpu_list(options.runner_cpus))
    run = e2e.Run(options, paths)
    try:
        run.set_setting("ServPath", run.queue)
        run.set_setting("StartQ", "1")
        hexed = run.encipher(password)
        run.start(deadline=120)
        sleep = int(options.seconds + 60)
        run.drop(["IdleRunner"], uid,
                 lambda name: e2e.task_file(name, options.account, hexed, f"/bin/sleep {sleep}"))
        figures = measure(options, run, generator)
    except (e2e.Failed, OSError, subprocess.SubprocessError) as why:
        print(why, file=sys.stderr)
        return 1
    finally:
        generator.kill()
        generator.wait()
        run.close()
    load = os.getloadavg()
    print(f"load {load[0]:.1f} {load[1]:.1f}; {os.path.relpath(options.build, e2e.TOP)}: "
          f"generator {figures['rate']:.0f} processes/s over {figures['seconds']:.1f} s; "
          f"runner {figures['cpu_percent']:.2f}% of a core, {figures['wakes']} wake-ups "
          f"({figures['wakes'] / figures['seconds']:.1f}/s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
