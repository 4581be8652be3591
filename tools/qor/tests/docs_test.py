#!/usr/bin/python3
"""Runs what the tool's pages show, so that they cannot drift from the tool.

    docs_test.py PAGE.md...      (QOR_EXE: the qor program)

- A ```console block is a transcript: each `$ ` line is a command (run by
  bash in a folder of its own for the page, with qor on the PATH), and the
  lines under it, up to the next command, are what it prints (standard
  output and standard error together). `$ cat FILE` of a file not there yet
  makes it with the lines shown.
- In a ```sh block, every line that starts with `qor ` runs in a folder
  with small sample files under the names the pages use, and must succeed.
- A ```text block of lines that start with `qor COMMAND` is a command
  summary: it must name every option of `qor COMMAND --help`, and only
  those (a line `NAME: ...` names options that lines using NAME share).
- The examples of every --help run as the sh blocks' commands do.
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^```(\w*)\s*$")
MARK = "\x01qor-docs-test\x01"


def blocks(text):
    """(info string, first line number, lines) of each fenced block."""
    found, info, start, lines = [], None, 0, []
    for number, line in enumerate(text.splitlines(), 1):
        fence = FENCE.match(line)
        if fence and info is None:
            info, start, lines = fence.group(1), number + 1, []
        elif line.startswith("```") and info is not None:
            found.append((info, start, lines))
            info = None
        elif info is not None:
            lines.append(line)
    return found


def environment(bin_dir):
    env = dict(os.environ)
    env["PATH"] = bin_dir + os.pathsep + env.get("PATH", "")
    env["LC_ALL"] = "C"
    return env


def run_transcript(lines, folder, env, where):
    """Runs one console block; returns the failures."""
    steps = []  # (command, expected lines)
    for line in lines:
        if line.startswith("$ "):
            steps.append((line[2:], []))
        elif steps:
            steps[-1][1].append(line)
        elif line.strip():
            return [f"{where}: output before any command: {line!r}"]
    script = []
    for k, (command, expected) in enumerate(steps):
        made = re.fullmatch(r"cat (\S+)", command)
        if made and not os.path.exists(os.path.join(folder, made.group(1))):
            path = os.path.join(folder, made.group(1))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", newline="") as f:
                f.write("".join(line + "\n" for line in expected))
        script.append(f"{{ {command}\n}} 2>&1\n__status=$?\nprintf '{MARK}\\n'\n"
                      f"(exit $__status)\n")
    done = subprocess.run(["bash", "-c", "".join(script)], cwd=folder, env=env,
                          capture_output=True, text=True, timeout=120)
    outputs = done.stdout.split(MARK + "\n")
    failures = []
    for k, (command, expected) in enumerate(steps):
        got = outputs[k].splitlines() if k < len(outputs) else ["<not run>"]
        if got != expected:
            shown = "\n".join(f"    {line}" for line in got)
            failures.append(f"{where}: `{command}` printed\n{shown}\n  not the lines shown")
    return failures


def sample_files(folder):
    """Small files under the names the pages' commands use."""
    def write(name, text):
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    prices = "date,open,close\n" + "".join(
        f"2024-{1 + d // 28:02d}-{1 + d % 28:02d},{100 + (d * 29 % 19) * 0.25},"
        f"{100 + (d * 37 % 23) * 0.25}\n" for d in range(120))
    for name in ("prices.csv", "p.csv", "long_history.csv", "data/a.csv", "data/b.csv"):
        write(name, prices)
    write("long.csv", "symbol,ticker,date,close\n" + "".join(
        f"{s},{s},2024-{1 + d // 28:02d}-{1 + d % 28:02d},{50 + (d * 7 + len(s)) % 13}\n"
        for d in range(60) for s in ("AAPL", "MSFT")))
    write("kurse.csv", "Datum;Schluss\n" + "".join(
        f"{1 + d % 28:02d}.{1 + d // 28:02d}.2024;1.{140 + d * 3 % 17},05\n" for d in range(60)))
    for name in ("model.coef", "two_inputs.coef"):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(struct.pack("<10d", 4, 2, 1, 2, 3, 4, 10, 20, 2, 5))


def commands_of(lines):
    """The `qor ...` commands of a sh block, continuation lines joined."""
    joined, current = [], ""
    for line in lines:
        line = line.split("  #")[0].split(" # ")[0].rstrip()
        if current:
            current += " " + line.strip()
        elif line.startswith("qor "):
            current = line
        if current and current.endswith("\\"):
            current = current[:-1].rstrip()
            continue
        if current:
            joined.append(current)
            current = ""
    return joined


def run_commands(lines, folder, env, where):
    failures = []
    for command in commands_of(lines):
        done = subprocess.run(["bash", "-c", command], cwd=folder, env=env,
                              capture_output=True, text=True, timeout=120)
        if done.returncode != 0:
            failures.append(f"{where}: `{command}` failed ({done.returncode}): "
                            f"{done.stderr.strip()}")
    return failures


def help_text(qor, command):
    return subprocess.run([qor, command, "--help"], capture_output=True, text=True).stdout


def help_options(qor, command):
    """The options --help lists, each by its short name where it has one."""
    options = set()
    for line in help_text(qor, command).splitlines():
        match = re.match(r"\s+(?:(-\w),)?(--[\w-]+)", line)
        if match and match.group(2) != "--help":
            options.add(match.group(1) or match.group(2))
    return options


def options_in(text):
    return set(re.findall(r"(?<![\w-])(--[a-z][\w-]*|-[a-z])(?![\w-])", text))


def check_summary(lines, qor, where):
    """Each summary line names exactly the options of its command's --help."""
    shared = {}  # NAME of a `NAME: ...` line: its options
    commands = {}
    current = None
    for line in lines:
        named = re.match(r"([A-Z]+):\s", line)
        command = re.match(r"qor (\w+)", line)
        if named:
            shared[named.group(1)] = options_in(line[named.end():])
            current = None
        elif command:
            current = command.group(1)
            commands[current] = line[command.end():]
        elif current:
            commands[current] += " " + line
    failures = []
    for command, text in commands.items():
        shown = options_in(text)
        for name, options in shared.items():
            if re.search(rf"\b{name}\b", text):
                shown |= options
        expected = help_options(qor, command)
        if shown != expected:
            failures.append(f"{where}: the summary of qor {command} lacks "
                            f"{sorted(expected - shown)} and names {sorted(shown - expected)}, "
                            f"which --help does not list")
    return failures


def help_examples(qor):
    """The commands under Examples: in every --help, comments in parentheses dropped."""
    examples = []
    for command in ("", "vexa", "rsi", "run", "tavo", "chart", "demo"):
        text = subprocess.run([qor] + ([command] if command else []) + ["--help"],
                              capture_output=True, text=True).stdout
        if "Examples:" not in text:
            continue
        for line in text.split("Examples:", 1)[1].splitlines()[1:]:
            if not line.startswith("  qor "):
                break
            examples.append(re.sub(r"\s+\(.*\)$", "", line.strip()))
    return examples


def main():
    qor = os.environ.get("QOR_EXE")
    if not qor or len(sys.argv) < 2:
        sys.exit("usage: QOR_EXE=qor docs_test.py PAGE.md...")
    bin_dir = tempfile.mkdtemp(prefix="qor-docs-bin-")
    os.symlink(os.path.abspath(qor), os.path.join(bin_dir, "qor"))
    env = environment(bin_dir)
    failures = []
    ran = 0
    try:
        for page in sys.argv[1:]:
            with open(page) as f:
                text = f.read()
            transcripts = tempfile.mkdtemp(prefix="qor-docs-")
            samples = tempfile.mkdtemp(prefix="qor-docs-samples-")
            sample_files(samples)
            for info, start, lines in blocks(text):
                where = f"{os.path.basename(page)}:{start}"
                if info == "console":
                    failures += run_transcript(lines, transcripts, env, where)
                    ran += 1
                elif info == "sh" and commands_of(lines):
                    failures += run_commands(lines, samples, env, where)
                    ran += 1
                elif info == "text" and any(l.startswith("qor ") for l in lines):
                    failures += check_summary(lines, qor, where)
                    ran += 1
            shutil.rmtree(transcripts)
            shutil.rmtree(samples)
        samples = tempfile.mkdtemp(prefix="qor-docs-samples-")
        sample_files(samples)
        failures += run_commands(help_examples(qor), samples, env, "qor --help")
        ran += 1
        shutil.rmtree(samples)
    finally:
        shutil.rmtree(bin_dir)
    for failure in failures:
        print(failure, file=sys.stderr)
    if ran == 0:
        sys.exit("no block of the pages was run")
    if failures:
        sys.exit(1)
    print(f"{ran} blocks of {', '.join(sys.argv[1:])}: as the tool does")


if __name__ == "__main__":
    main()
