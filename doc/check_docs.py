"""Holds the manual pages and the Debian package's texts to the programs:

    python3 check_docs.py HELPER AGENT

- du-zave(8) documents every option of the helper's -help-json description,
  and its ZR_ variable; an option the manual names beyond those must be one
  the helper takes (the hidden printing switches);
- du-zave-agent(1) documents exactly the commands and options of
  du-zave-agent --help;
- debian/copyright states the terms as -license prints them;
- debian/changelog names the release -version prints.

Runs the helper's printing switches only, which end before any start-up
check and read no parameter store. Exits 1 listing every disagreement."""

import json
import os
import re
import subprocess
import sys

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OPTION = re.compile(r"(?<![\w-])--?[a-z][a-z-]*")


def clean_env():
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("ZR_") and not k.startswith("AWS_")}
    env["AWS_EC2_METADATA_DISABLED"] = "true"
    env["AWS_ENDPOINT_URL"] = "http://127.0.0.1:9"
    return env


def run(*cmd):
    return subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=clean_env(), timeout=60, text=True)


def output(*cmd):
    p = run(*cmd)
    if p.returncode != 0:
        raise SystemExit(f"{' '.join(cmd)}: status {p.returncode}: {p.stderr}")
    return p.stdout


def read(*path):
    with open(os.path.join(SOURCE_DIR, *path)) as f:
        return f.read()


def sections(roff):
    """Section (or subsection) name -> its lines."""
    out, name = {}, None
    for line in roff.splitlines():
        if line.startswith((".SH ", ".SS ")):
            name = line[4:].strip().strip('"')
            out[name] = []
        elif name:
            out[name].append(line)
    return out


def tags(lines):
    """The tag lines of the .TP paragraphs, with roff's escaped dashes plain."""
    return [lines[i + 1].replace("\\-", "-") for i, line in enumerate(lines[:-1])
            if line == ".TP"]


def manual_options(lines):
    return {o.lstrip("-") for tag in tags(lines) for o in OPTION.findall(tag)}


def check_helper_manual(helper, errors):
    page = sections(read("doc", "du-zave.8"))
    described = json.loads(output(helper, "-help-json"))["options"]
    documented = manual_options(page.get("OPTIONS", []))
    environment = "\n".join(page.get("ENVIRONMENT", []))
    for opt in described:
        name = opt["name"]
        if name not in documented:
            errors.append(f"du-zave.8: option -{name} is not documented")
        if "ZR_" + name.upper().replace("-", "_") not in environment:
            errors.append(f"du-zave.8: ZR_ variable of -{name} is not documented")
        if opt["default"] not in ("", "false") and opt["default"] not in "\n".join(page["OPTIONS"]):
            errors.append(f"du-zave.8: default {opt['default']!r} of -{name} is not documented")
    for name in sorted(documented - {o["name"] for o in described}):
        # Not in the description: hidden. The helper must take it, as a
        # printing switch that ends with status 0.
        if run(helper, f"-{name}").returncode != 0:
            errors.append(f"du-zave.8: documents -{name}, which du-zave does not take")


def check_agent_manual(agent, errors):
    page = sections(read("doc", "du-zave-agent.1"))
    text = output(agent, "--help")
    commands = set(re.findall(r"^(?:usage:)?\s*du-zave-agent ([a-z]+)", text, re.M))
    options = set()
    for line in text.splitlines():
        m = re.match(r"^\s+(-[-\w, ]+?)(?:\s{2,}|\s+[A-Z]+\s)", line)
        if m:
            options |= {o.lstrip("-") for o in OPTION.findall(m.group(1))}
    documented = manual_options(page.get("OPTIONS", []))
    described = {t.split()[1] for t in tags(page.get("DESCRIPTION", [])) if t.startswith(".B ")}
    if not options:
        errors.append("du-zave-agent --help: no options found in its text")
    for what, theirs, ours in (("option", options, documented),
                               ("command", commands, described)):
        for name in sorted(theirs - ours):
            errors.append(f"du-zave-agent.1: {what} {name} is not documented")
        for name in sorted(ours - theirs):
            errors.append(f"du-zave-agent.1: documents {what} {name}, which --help does not list")


def copyright_terms():
    """The text of the stand-alone License paragraph of debian/copyright."""
    for paragraph in read("debian", "copyright").split("\n\n"):
        lines = paragraph.strip("\n").splitlines()
        if lines and lines[0].startswith("License:") and len(lines) > 1:
            return "\n".join("" if line == " ." else line[1:] for line in lines[1:])
    return None


def check_package_texts(helper, errors):
    if copyright_terms() + "\n" != output(helper, "-license"):
        errors.append("debian/copyright: the License text differs from du-zave -license")
    m = re.match(r"du-zave \((\d+\.\d+\.\d+)(-[^)]+)?\) ", read("debian", "changelog"))
    version = output(helper, "-version")
    if not m or version != f"du-zave version {m.group(1)}\n":
        errors.append(f"debian/changelog: its release differs from du-zave -version: {version!r}")


def main(argv):
    if len(argv) != 3:
        print("usage: check_docs.py HELPER AGENT", file=sys.stderr)
        return 2
    errors = []
    check_helper_manual(argv[1], errors)
    check_agent_manual(argv[2], errors)
    check_package_texts(argv[1], errors)
    for e in errors:
        print(e, file=sys.stderr)
    if not errors:
        print("manual pages, copyright and changelog agree with du-zave and du-zave-agent")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
