"""scripts/install-deps: the build and the service need few packages, the tests many more. The sets are read with
--list, which installs nothing.

Argument: the source folder."""
import os
import re
import stat
import subprocess
import sys
import tempfile
import unittest

SOURCE = sys.argv[1]
INSTALL_DEPS = os.path.join(SOURCE, "scripts", "install-deps")

# What the build of every program needs, and what only the tests need (their libraries, the fuzz compiler and the
# real software they talk to, the daemons among it).
BUILD = {"cmake", "ninja-build", "g++", "pkg-config", "libxml2-dev", "libzip-dev", "libcurl4-openssl-dev", "libssl-dev",
         "libpcre2-dev", "uuid-dev", "qt6-base-dev", "libldap-dev", "libdw-dev"}
TESTS_ONLY = {"libgtest-dev", "libgmock-dev", "clang", "postfix", "slapd", "lighttpd", "dante-server", "tinyproxy-bin",
              "microsocks", "fetchmail", "getmail6", "mpop", "xvfb", "llvm", "lldb", "python3-aiosmtpd"}


def packages(*args, env=None):
    """The set --list prints, with a PATH on which apt-get, sudo and dpkg-query fail loudly."""
    with tempfile.TemporaryDirectory() as bin_folder:
        for tool in ("apt-get", "sudo", "dpkg-query", "debconf-set-selections"):
            path = os.path.join(bin_folder, tool)
            with open(path, "w") as f:
                f.write("#!/bin/sh\necho \"$0 called\" >&2\nexit 99\n")
            os.chmod(path, stat.S_IRWXU)
        full_env = {name: value for name, value in os.environ.items() if name != "TARVIK_EXTRA_PKGS"}
        full_env.update(env or {}, PATH=bin_folder + ":" + os.environ["PATH"])
        result = subprocess.run(["bash", INSTALL_DEPS, *args], capture_output=True, text=True, env=full_env)
    return result


class TestInstallDeps(unittest.TestCase):
    def listed(self, *args, env=None):
        result = packages(*args, env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        names = result.stdout.split()
        self.assertEqual(len(names), len(set(names)), names)
        return set(names)

    def test_the_build_set_holds_the_build_and_nothing_only_the_tests_need(self):
        base = self.listed("--list")
        self.assertLessEqual(BUILD, base)
        self.assertEqual(base & TESTS_ONLY, set())
        everything = self.listed("--list", "--tests")
        self.assertLessEqual(base, everything)
        self.assertLessEqual(TESTS_ONLY, everything)
        self.assertEqual(self.listed("--tests", "--list"), everything)
        # The POP3 benchmark's other server comes only with --bench.
        self.assertNotIn("dovecot-pop3d", everything)
        self.assertEqual(self.listed("--list", "--bench") - base, {"dovecot-pop3d", "python3"})
        self.assertEqual(self.listed("--list", "--tests", "--bench") - everything, {"dovecot-pop3d"})

    def test_extra_packages_join_either_set(self):
        extra = {"TARVIK_EXTRA_PKGS": "dovecot-pop3d  hello"}
        self.assertEqual(self.listed("--list", env=extra), self.listed("--list") | {"dovecot-pop3d", "hello"})
        self.assertEqual(self.listed("--list", "--tests", env=extra),
                         self.listed("--list", "--tests") | {"dovecot-pop3d", "hello"})

    def test_an_unknown_argument_installs_nothing(self):
        result = packages("--test")
        self.assertEqual(result.returncode, 2)
        self.assertNotIn("called", result.stderr)

    def test_run_installs_the_build_set_and_test_the_tests_set(self):
        def calls(script):
            with open(os.path.join(SOURCE, script)) as f:
                return re.findall(r"^\s*bash scripts/install-deps\b(.*)$", f.read(), re.M)
        self.assertEqual(calls("scripts/run"), [""])
        self.assertEqual(calls("scripts/test"), [" --tests"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
