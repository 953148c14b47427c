"""scripts/run -remove as the README's road types it, once more than a service is installed: each run succeeds.

scripts/run builds and installs what is missing; here it runs in a copy of the scripts whose install-deps does
nothing and whose build folder is a stand-in with nothing to build, around the test build's TarvikMailvane.
Usage: run_remove_test.py SOURCE_DIR BINARY_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile


def main():
    source, binary = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="tarvik-run-") as tree:
        os.chmod(tree, 0o755)
        os.makedirs(os.path.join(tree, "scripts"))
        for script in ("run", "demo-root"):
            shutil.copy(os.path.join(source, "scripts", script), os.path.join(tree, "scripts", script))
        with open(os.path.join(tree, "scripts", "install-deps"), "w") as f:
            f.write("exit 0\n")
        build = os.path.join(tree, "build", "release")
        os.makedirs(build)
        with open(os.path.join(build, "CMakeCache.txt"), "w") as f:
            f.write("CMAKE_BUILD_TYPE:STRING=RelWithDebInfo\nTARVIK_TESTS:BOOL=OFF\n"
                    "CMAKE_GENERATOR:INTERNAL=Ninja\nCMAKE_PROJECT_NAME:STATIC=tarvik\n"
                    "CMAKE_MAKE_PROGRAM:FILEPATH=%s\nCMAKE_HOME_DIRECTORY:INTERNAL=%s\n"
                    "CMAKE_CACHEFILE_DIR:INTERNAL=%s\n" % (shutil.which("ninja"), tree, build))
        with open(os.path.join(build, "build.ninja"), "w") as f:
            f.write("ninja_required_version = 1.5\nbuild all: phony\ndefault all\n")
        for program in ("TarvikMailvane", "tarvik-svchost", "tarvik-handover"):
            os.symlink(os.path.join(binary, program), os.path.join(build, program))
        env = dict(os.environ)
        env.pop("TARVIK_SYSROOT", None)
        env["TARVIK_SVCHOST"] = os.path.join(binary, "tarvik-svchost")
        env["TARVIK_HANDOVER"] = os.path.join(binary, "tarvik-handover")
        failed = False
        # The README's road: removed under "On the demo root", and again under "Back to root".
        for step in ("-install", "-remove", "-remove"):
            if step == "-install" and os.geteuid() != 0:
                continue
            run = subprocess.run(["bash", os.path.join(tree, "scripts", "run"), step], env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
            said = run.stdout.decode(errors="replace")
            print("scripts/run %s: exit %d\n%s" % (step, run.returncode, said))
            if run.returncode != 0:
                failed = True
        if "run: the service is not installed: nothing to remove" not in said:
            failed = True
        return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
