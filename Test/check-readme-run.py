#!/usr/bin/env python3
"""The README's excerpt of `make run` against a real run.

The excerpt is the indented block after the line "The start of `make run`
(most codes left out):".  A line that is "..." alone stands for any number
of lines left out; "..." inside a line for a part that varies from run to
run (wall time, sizes); every other line must be in the run's output as it
stands, and lines of the excerpt that follow one another without a "..."
line between them must follow one another in the output.

    check-readme-run.py README --transcript FILE
        compares with a saved output of `make run`
    check-readme-run.py README --run FIRMWARE_RUNNER [IA32_RUN_SH]
        runs both phases as `make run` does (in a temporary folder, with the
        hand-off file at build/run/handoff.bin) and compares with their output:
        the pre-EFI runner that FW_PEI_RUNNER names, else the one of the twin
        i686 tree (build/x64 -> build/ia32), through IA32_RUN_SH where the
        host does not run it

Exit status 0 when the excerpt matches, 1 when it does not, 2 on a usage
error, 77 when there is no pre-EFI runner (the i686 tree is not built).
"""

import os
import re
import subprocess
import sys
import tempfile

HEADING = "The start of `make run` (most codes left out):"
GAP = "..."


def excerpt_of(readme_text):
    lines = readme_text.split("\n")
    try:
        start = lines.index(HEADING)
    except ValueError:
        return None
    block = []
    for line in lines[start + 1:]:
        if not block and line.strip() == "":
            continue
        if not line.startswith("    "):
            break
        block.append(line[4:])
    return block


def segments_of(block):
    """Runs of lines that follow one another, each as (README line, pattern)."""
    segments = [[]]
    for line in block:
        if line.strip() == GAP:
            if segments[-1]:
                segments.append([])
            continue
        pattern = "^" + ".*".join(re.escape(part) for part in line.split(GAP)) + "$"
        segments[-1].append((line, re.compile(pattern)))
    return [s for s in segments if s]


def compare(block, output):
    """None when the excerpt matches the output, else the reason."""
    segments = segments_of(block)
    if not segments:
        return "the README has no excerpt of `make run` under \"%s\"" % HEADING
    at = 0
    for segment in segments:
        best = (0, None)
        found = None
        for begin in range(at, len(output)):
            if not segment[0][1].match(output[begin]):
                continue
            n = 1
            while n < len(segment) and begin + n < len(output) and segment[n][1].match(output[begin + n]):
                n += 1
            if n == len(segment):
                found = begin
                break
            if n > best[0]:
                best = (n, begin)
        if found is None:
            n, begin = best
            if begin is None:
                return "the excerpt's line\n    %s\nis not in the run's output (after line %d)" % (segment[0][0], at)
            got = output[begin + n] if begin + n < len(output) else "(the end of the output)"
            return ("the excerpt's line\n    %s\nfollowing\n    %s\ndoes not match line %d of the run's output\n    %s"
                    % (segment[n][0], segment[n - 1][0], begin + n + 1, got))
        at = found + len(segment)
    return None


def twin_pei_runner(firmware_runner):
    given = os.environ.get("FW_PEI_RUNNER", "")
    if given:
        return given
    tree = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(firmware_runner))))
    if not tree.endswith("x64"):
        return ""
    return os.path.join(tree[:-3] + "ia32", "Emulator", "Runner", "PeiRunner")


def run_both_phases(firmware_runner, ia32_run):
    pei_runner = twin_pei_runner(firmware_runner)
    if not pei_runner or not os.access(pei_runner, os.X_OK):
        print("no pre-EFI runner at %s (the i686 tree is not built): not compared" % pei_runner)
        sys.exit(77)
    with tempfile.TemporaryDirectory(prefix="readme-run-") as work:
        os.makedirs(os.path.join(work, "build", "run"))
        handoff = "build/run/handoff.bin"
        pei = [pei_runner]
        try:
            native = subprocess.run([pei_runner, "--help"], cwd=work, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL).returncode == 0
        except OSError:
            native = False
        if not native:
            if ia32_run is None:
                print("%s does not run on this host" % pei_runner)
                sys.exit(1)
            pei = ["sh", ia32_run, pei_runner]
        output = []
        for command in (pei + ["--handoff", handoff], [firmware_runner, "--handoff", handoff]):
            done = subprocess.run(command, cwd=work, stdout=subprocess.PIPE, timeout=600)
            text = done.stdout.decode("utf-8", "replace")
            output += text.splitlines()
            if done.returncode != 0:
                sys.stdout.write(text)
                print("%s ended with status %d" % (" ".join(command), done.returncode))
                sys.exit(1)
        return output


def main(argv):
    if len(argv) == 4 and argv[2] == "--transcript":
        with open(argv[3], encoding="utf-8", errors="replace") as f:
            output = f.read().splitlines()
    elif len(argv) in (4, 5) and argv[2] == "--run":
        output = run_both_phases(argv[3], argv[4] if len(argv) == 5 else None)
    else:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        block = excerpt_of(f.read())
    if block is None:
        print("the README has no line \"%s\"" % HEADING)
        return 1
    reason = compare(block, output)
    if reason is not None:
        print("The README's excerpt of `make run` does not match the run: " + reason)
        return 1
    print("The README's excerpt of `make run` matches the run (%d lines compared)"
          % sum(len(s) for s in segments_of(block)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
