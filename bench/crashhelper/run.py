#!/usr/bin/env python3
"""The crash helper benchmark: how long a crash report takes for a process with many threads and a large environment.

    bench/crashhelper/run.py [--threads 256] [--environment 1750000] [--runs 3] [--baseline TREE]

It builds the exception reporter and tarvik-crashhelper with RelWithDebInfo flags (build/bench-reporter) and a small
crashing host with g++ -O2 -g, then crashes the host (THREADS threads waiting, the main thread writing through a
null pointer) with an environment of about ENVIRONMENT bytes in entries of 7,000 bytes (250 of them for the default
size, so that the crash handler keeps each secret's place apart), once with names that mark no
secret and once with names that do (every byte of it a masked value whose copies the helper looks for in every
thread's stack, the modules' data and the report). It prints the time from start to end of each run (the helper's
work is nearly all of it; its time limit is raised so that it is not cut short) and the ratio of the secret runs to
the plain ones, beside the goal of at most 2.

With --baseline, another source tree (the build before: a checkout or an unpacked archive) is built the same way in
its own build/bench-reporter, and its crashes run beside this tree's, one of each in turn, so that both see the same
load; the same host program crashes in both.
"""

import argparse
import os
import random
import shutil
import string
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BUILD = os.path.join(ROOT, "build", "bench-reporter")
GOAL = 2.0


def build(root=ROOT):
    """The library of the tree at `root` (and its helper beside it) and the host, built from this tree's source."""
    build_folder = os.path.join(root, "build", "bench-reporter")
    subprocess.run(["cmake", "-S", root, "-B", build_folder, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                    "-DTARVIK_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_folder, "-j4", "--target", "TarvikErrorReporting", "tarvik-crashhelper"],
                   check=True, stdout=subprocess.DEVNULL)
    host = os.path.join(build_folder, "crashhost")
    subprocess.run(["g++", "-O2", "-g", "-std=c++20", "-pthread", "-I", ROOT, "-o", host,
                    os.path.join(HERE, "crashhost.cpp"), "-ldl"], check=True)
    library = next(os.path.join(folder, name) for folder, _, names in os.walk(build_folder) for name in names
                   if name == "libTarvikErrorReporting.so")
    return host, library


def environment(size, secret):
    """This process's environment plus entries of 7,000 bytes up to `size`, named as secrets or not."""
    env = dict(os.environ)
    env["TARVIK_CRASH_HELPER_LIMIT_MS"] = "60000"  # the most it may be
    draw = random.Random(7)
    letters = string.ascii_letters + string.digits
    for i in range(size // 7000):
        name = ("BENCH_%d_TOKEN" if secret else "BENCH_%d_NOTE") % i
        env[name] = "".join(draw.choice(letters) for _ in range(7000 - len(name) - 2))
    return env


def crash(host, library, threads, env):
    folder = tempfile.mkdtemp(prefix="crashhelper-bench-")
    try:
        started = time.monotonic()
        run = subprocess.run([host, library, folder, str(threads)], env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
        seconds = time.monotonic() - started
        report = next((os.path.join(folder, name) for name in os.listdir(folder) if name.endswith(".exception")), None)
        with open(report, "rb") as f:
            text = f.read()
        if run.returncode != -11 or b"Crash helper not availble" in text:
            sys.exit("the crash did not end as it should: status %d\n%s" % (run.returncode, text[-400:]))
        return seconds
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=256)
    parser.add_argument("--environment", type=int, default=1750000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--baseline", help="another source tree, built and run beside this one")
    args = parser.parse_args()
    builds = [("this build", build())]
    if args.baseline:
        builds.insert(0, ("build before", build(os.path.abspath(args.baseline))))
    envs = {secret: environment(args.environment, secret) for secret in (False, True)}
    times = {(name, secret): [] for name, _ in builds for secret in (False, True)}
    for _ in range(args.runs):
        for secret in (False, True):
            for name, (host, library) in builds:
                times[(name, secret)].append(crash(host, library, args.threads, envs[secret]))
    for name, _ in builds:
        for secret in (False, True):
            print("%-12s %-7s environment: %s s" % (name, "secret" if secret else "plain",
                                                   ", ".join("%.2f" % t for t in times[(name, secret)])))
        ratio = min(times[(name, True)]) / min(times[(name, False)])
        print("%-12s secret / plain: %.2f (goal: at most %.1f) with %d threads and %d bytes of environment"
              % (name, ratio, GOAL, args.threads, args.environment))


if __name__ == "__main__":
    main()
