"""scripts/test's selection: "-R POP3" selects every test whose name says POP3 in any letter case, the real
clients' peers.pop3.* among them, and the fuzz stage builds and runs only the fuzz targets the selection names.

Arguments: the source folder and the build folder whose tests are listed."""
import os
import re
import subprocess
import sys
import tempfile
import unittest

SOURCE, BUILD = sys.argv[1], sys.argv[2]
SELECTION = os.path.join(SOURCE, "scripts", "test-selection")


def selection(*args):
    out = subprocess.run(["bash", SELECTION, *args], check=True, capture_output=True).stdout
    return [word.decode() for word in out.split(b"\0") if word]


def listed(folder, args):
    out = subprocess.run(["ctest", "-N", *args], cwd=folder, check=True, capture_output=True, text=True).stdout
    return re.findall(r"^\s*Test\s+#\d+: (\S+)$", out, re.M)


class TestSelection(unittest.TestCase):
    def test_a_name_pattern_matches_in_any_letter_case(self):
        everything = listed(BUILD, [])
        wanted = [name for name in everything if "pop3" in name.lower()]
        # Both spellings are there to be found, or the test shows nothing.
        self.assertTrue(any(name.startswith("POP3") for name in wanted), wanted)
        if any(name.startswith("peers.") for name in everything):
            self.assertTrue(any(name.startswith("peers.pop3.") for name in wanted), wanted)
        self.assertEqual(listed(BUILD, selection("-R", "POP3")), wanted)
        # Excluding works the same way; other arguments pass as they are.
        args = selection("-j", "4", "-E", "pop3", "-R", "POP3|Mime")
        self.assertEqual(args[:3], ["-j", "4", "-E"])
        self.assertEqual(listed(BUILD, args),
                         [name for name in everything if "mime" in name.lower() and "pop3" not in name.lower()])

    def test_the_fuzz_stage_takes_only_the_fuzz_targets_selected(self):
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "CTestTestfile.cmake"), "w") as tests:
                for name in ("message", "pop3_command", "pop3_session"):
                    tests.write(f'add_test(fuzz.{name} "true")\n'
                                f'set_tests_properties(fuzz.{name} PROPERTIES LABELS "fuzz")\n')
                tests.write('add_test(POP3Other "true")\n')
            cases = [
                ([], ["fuzz_message", "fuzz_pop3_command", "fuzz_pop3_session"]),
                (["-R", "POP3", "-j", "4"], ["fuzz_pop3_command", "fuzz_pop3_session"]),
                (["-E", "Pop3"], ["fuzz_message"]),
                (["-R", "ServiceRun"], []),
            ]
            for args, targets in cases:
                with self.subTest(args=args):
                    out = subprocess.run(["bash", SELECTION, "--fuzz-targets", folder, *args], check=True,
                                         capture_output=True, text=True).stdout
                    self.assertEqual(out.split(), targets)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
