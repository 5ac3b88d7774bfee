#!/usr/bin/env python3
"""Checks the deployment files against what the bot needs from them.

    python3 tools/check-deploy.py               the checks (tools/check-deploy.sh runs them)
    python3 tools/check-deploy.py --instances   prints the example fleet's unit names

Three groups of checks, each a function that returns the problems it found
(an empty list when all is well):

- check_kubernetes: deploy/kubernetes/replybot.yaml and its Dockerfile. The
  pods' shard ranges add up to the bot's shard count, the pods start in
  order, the probes look at the file the bot writes (and are run here, on
  a file of our own, to see that they tell a healthy bot from a wedged
  one), config.json is where the bot reads it, the container is locked
  down, and nothing passes the program arguments.
- check_template: deploy/replybot@.service says everything
  deploy/replybot.service says (sandbox, watchdog, restart rules), apart
  from the few lines that make it a template, and its start timeout fits
  the logins of the example fleet's largest instance.
- check_fleet: deploy/fleet-example/ (shards.env and the ordering drop-ins)
  describes instances that cover every shard once, each started after the
  one before it.

After them, each check is run once more on a copy with one thing broken
(the BROKEN table at the end); a broken copy that passes fails the run, so
that no check here can quietly stop checking.
"""
import copy
import json
import math
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import yaml

ROOT = Path(__file__).resolve().parent.parent
MANIFEST = ROOT / "deploy/kubernetes/replybot.yaml"
DOCKERFILE = ROOT / "deploy/kubernetes/Dockerfile"
PLAIN_UNIT = ROOT / "deploy/replybot.service"
TEMPLATE = ROOT / "deploy/replybot@.service"
FLEET = ROOT / "deploy/fleet-example"

# What the bot does, in seconds, that the deployment has to allow for.
LOGIN_GAP = 5         # between two logins (identifies) in one of Discord's buckets
START_GIVE_UP = 215   # one connection's start, at most, before the bot gives up and exits
HEALTH_REWRITE = 10   # between two rewrites of the health file while the bot is healthy
SELF_HEAL = 120       # a silent gateway: this long without health before the bot reconnects
# A liveness probe restarts a pod after this many seconds without health,
# at the least (more than SELF_HEAL, so the bot may heal itself) and at
# the most (so that a wedged pod goes within a few minutes).
LIVENESS_AT_LEAST = 180
LIVENESS_AT_MOST = 300
MAX_SHARDS = 65535
POD_INDEX_LABEL = "metadata.labels['apps.kubernetes.io/pod-index']"
PROGRAM = "/usr/bin/replybot"


def get(obj, path, default=None):
    """obj["a"]["b"]... for path "a.b...", or default where one is missing."""
    for key in path.split("."):
        if not isinstance(obj, dict) or key not in obj:
            return default
        obj = obj[key]
    return obj


# ---- Kubernetes ------------------------------------------------------------

def dockerfile_instructions(text):
    """(INSTRUCTION, arguments) for each instruction, continuation lines joined."""
    joined = re.sub(r"\\\n", " ", text)
    out = []
    for line in joined.splitlines():
        line = line.strip()
        if line and not line.startswith("#"):
            word, _, rest = line.partition(" ")
            out.append((word.upper(), rest.strip()))
    return out


def run_probe(command, health_file, stand_in):
    """Runs a probe's command here with health_file replaced by stand_in;
    True when it succeeds, as the kubelet would count it."""
    argv = [arg.replace(health_file, stand_in) for arg in command]
    try:
        return subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=10).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def probe_verdicts(command, health_file):
    """The probe's verdict on a health file that is absent, and on one last
    written the given number of seconds ago."""
    verdicts = {}
    with tempfile.TemporaryDirectory() as work:
        stand_in = os.path.join(work, "healthy")
        verdicts["absent"] = run_probe(command, health_file, stand_in)
        for age in (0, 3 * HEALTH_REWRITE, 300):
            Path(stand_in).touch()
            then = time.time() - age
            os.utime(stand_in, (then, then))
            verdicts[age] = run_probe(command, health_file, stand_in)
    return verdicts


def check_kubernetes(docs, dockerfile):
    problems = []
    bad = problems.append
    sets = [d for d in docs if isinstance(d, dict) and d.get("kind") == "StatefulSet"]
    if len(sets) != 1:
        return [f"the manifest holds {len(sets)} StatefulSets, not one"]
    sts = sets[0]
    sset = sts.get("spec") or {}
    pod = get(sset, "template.spec", {})
    labels = get(sset, "template.metadata.labels", {}) or {}

    # Ordered start: a pod is created once the one before it is ready.
    if sts.get("apiVersion") != "apps/v1":
        bad(f"StatefulSet apiVersion is {sts.get('apiVersion')!r}, not apps/v1")
    if sset.get("podManagementPolicy") != "OrderedReady":
        bad(f"podManagementPolicy is {sset.get('podManagementPolicy')!r}: the pods must start "
            "one after another (OrderedReady), or their logins come all at once")
    pods = sset.get("replicas")
    if not isinstance(pods, int) or pods < 1:
        bad(f"replicas is {pods!r}, not a number of pods")
        pods = None
    selector = get(sset, "selector.matchLabels", {}) or {}
    if not selector or any(labels.get(k) != v for k, v in selector.items()):
        bad(f"selector {selector} does not match the pod labels {labels}")

    # The governing Service, which a StatefulSet must name.
    services = [d for d in docs if isinstance(d, dict) and d.get("kind") == "Service"
                and get(d, "metadata.name") == sset.get("serviceName")]
    if not services:
        bad(f"no Service named {sset.get('serviceName')!r} (the StatefulSet's serviceName)")
    else:
        service = services[0]
        if get(service, "spec.clusterIP") != "None":
            bad("the Service is not headless (clusterIP: None)")
        service_selector = get(service, "spec.selector", {}) or {}
        if not service_selector or any(labels.get(k) != v for k, v in service_selector.items()):
            bad(f"the Service's selector {service_selector} does not match the pod labels")

    containers = pod.get("containers") or []
    if len(containers) != 1:
        return problems + [f"the pod has {len(containers)} containers, not the bot alone"]
    c = containers[0]

    # The program takes no arguments: neither the manifest nor the image
    # may give it any.
    if c.get("args"):
        bad(f"the container passes the program arguments: args {c['args']}")
    if "command" in c and c["command"] != [PROGRAM]:
        bad(f"the container's command {c['command']} is not the program alone")
    if not isinstance(c.get("image"), str) or not c["image"]:
        bad("the container names no image")
    instructions = dockerfile_instructions(dockerfile)
    entrypoints = [rest for word, rest in instructions if word == "ENTRYPOINT"]
    try:
        entrypoint = json.loads(entrypoints[-1]) if entrypoints else None
    except json.JSONDecodeError:
        entrypoint = entrypoints[-1]
    if entrypoint != [PROGRAM]:
        bad(f"the Dockerfile's ENTRYPOINT is {entrypoint!r}, not [\"{PROGRAM}\"] in exec form")
    if any(word == "CMD" for word, _ in instructions):
        bad("the Dockerfile has a CMD, which would become the program's arguments")

    # The settings: a shard count for the whole bot, and pod i's share i of
    # "replicas" equal shares of it.
    env = c.get("env") or []
    names = [e.get("name") for e in env]
    for name in sorted({n for n in names if names.count(n) > 1}):
        bad(f"the variable {name} is set twice")
    var = {e.get("name"): e for e in env}
    shards = get(var, "REPLYBOT_SHARDS.value")
    if not (isinstance(shards, str) and shards.isdigit() and 1 <= int(shards) <= MAX_SHARDS):
        bad(f"REPLYBOT_SHARDS is {shards!r}, not a count from 1 to {MAX_SHARDS} (as a string)")
        shards = None
    else:
        shards = int(shards)
        if pods and shards < pods:
            bad(f"REPLYBOT_SHARDS is {shards}, fewer than the {pods} pods that share them")
    if get(var, "POD_INDEX.valueFrom.fieldRef.fieldPath") != POD_INDEX_LABEL:
        bad(f"POD_INDEX does not come from the pod's label ({POD_INDEX_LABEL})")
    shard_range = get(var, "REPLYBOT_SHARD_RANGE.value")
    if pods and shard_range != f"$(POD_INDEX)/{pods}":
        bad(f"REPLYBOT_SHARD_RANGE is {shard_range!r}, not \"$(POD_INDEX)/{pods}\" for {pods} pods")
    if "POD_INDEX" in names and "REPLYBOT_SHARD_RANGE" in names and \
            names.index("POD_INDEX") > names.index("REPLYBOT_SHARD_RANGE"):
        bad("POD_INDEX comes after REPLYBOT_SHARD_RANGE, whose $(POD_INDEX) would stay unexpanded")

    # Where the bot reads and writes.
    mounts = c.get("volumeMounts") or []
    volumes = {v.get("name"): v for v in pod.get("volumes") or []}
    health = get(var, "REPLYBOT_HEALTH_FILE.value")
    if not (isinstance(health, str) and health.startswith("/")):
        bad(f"REPLYBOT_HEALTH_FILE is {health!r}, not an absolute path")
        health = None
    else:
        holders = [m for m in mounts if health.startswith(m.get("mountPath", "").rstrip("/") + "/")]
        if not holders:
            bad(f"REPLYBOT_HEALTH_FILE {health} is on no volume (the root file system is read-only)")
        else:
            holder = max(holders, key=lambda m: len(m.get("mountPath", "")))
            if holder.get("readOnly") or "emptyDir" not in volumes.get(holder.get("name"), {}):
                bad(f"REPLYBOT_HEALTH_FILE {health} is not on a writable emptyDir volume")
    workdir = c.get("workingDir")
    config_mounted = False
    for m in mounts:
        secret = volumes.get(m.get("name"), {}).get("secret")
        if not secret or not workdir:
            continue
        paths = {i.get("path") for i in secret.get("items") or []}
        whole = m.get("mountPath") == workdir and "subPath" not in m and "config.json" in paths
        single = m.get("mountPath") == f"{workdir.rstrip('/')}/config.json" and \
            m.get("subPath") == "config.json" and ("config.json" in paths or not paths)
        if (whole or single) and m.get("readOnly"):
            config_mounted = True
            # The Secret's files belong to root, and to the pod's fsGroup
            # when it has one; the bot's user must be able to read them.
            mode = secret.get("defaultMode", 0o644)
            readable = mode & 0o004 or (mode & 0o040 and "fsGroup" in (pod.get("securityContext") or {}))
            if not readable:
                bad(f"config.json (mode {mode:o}) is readable by root alone: "
                    "its group read bit needs the pod's fsGroup, or others need read")
    if not config_mounted:
        bad(f"no Secret is mounted read-only as config.json in the working directory {workdir!r}")

    # Locked down: the container's settings over the pod's.
    pod_sc = pod.get("securityContext") or {}
    sc = {**pod_sc, **(c.get("securityContext") or {})}
    if sc.get("runAsNonRoot") is not True:
        bad("securityContext lacks runAsNonRoot: true")
    if sc.get("readOnlyRootFilesystem") is not True:
        bad("securityContext lacks readOnlyRootFilesystem: true")
    if sc.get("allowPrivilegeEscalation") is not False:
        bad("securityContext lacks allowPrivilegeEscalation: false")
    if sc.get("privileged"):
        bad("the container is privileged")
    if "ALL" not in (get(sc, "capabilities.drop") or []) or get(sc, "capabilities.add"):
        bad("the container keeps capabilities (capabilities.drop must hold ALL, add nothing)")
    if get(sc, "seccompProfile.type") != "RuntimeDefault":
        bad(f"the seccomp profile is {get(sc, 'seccompProfile.type')!r}, not RuntimeDefault")
    users = [rest for word, rest in instructions if word == "USER"]
    image_user = users[-1].split(":") if users else []
    if not image_user or not all(n.isdigit() and int(n) > 0 for n in image_user):
        bad(f"the Dockerfile's USER {users[-1] if users else None!r} is not a numeric non-root user")
    else:
        for key, want in (("runAsUser", image_user[0]), ("runAsGroup", image_user[-1]),
                          ("fsGroup", image_user[-1])):
            if key in sc and str(sc[key]) != want:
                bad(f"securityContext {key} {sc[key]} is not the image's {want}")

    # On SIGTERM the bot closes every connection and exits within 5 seconds.
    grace = pod.get("terminationGracePeriodSeconds", 30)
    if not isinstance(grace, int) or grace < 15:
        bad(f"terminationGracePeriodSeconds is {grace!r}, less than 15")

    # The probes. Each is run here on a stand-in for the health file.
    for name in ("startupProbe", "readinessProbe", "livenessProbe"):
        command = get(c, f"{name}.exec.command")
        if not isinstance(command, list) or not health or not any(health in a for a in command):
            bad(f"{name} runs no command on REPLYBOT_HEALTH_FILE {health}")
            continue
        got = probe_verdicts(command, health)
        if name == "livenessProbe":
            # Fresh passes, even after a few missed rewrites; stale or
            # absent fails.
            want = {"absent": False, 0: True, 3 * HEALTH_REWRITE: True, 300: False}
        else:
            # Present passes, absent fails.
            want = {"absent": False, 0: True, 3 * HEALTH_REWRITE: True, 300: True}
        for case, verdict in want.items():
            if got[case] != verdict:
                what = "no file" if case == "absent" else f"a file written {case} s ago"
                bad(f"{name} {'fails' if verdict else 'passes'} on {what}: {command}")
    window = (get(c, "livenessProbe.periodSeconds", 10) or 0) * (get(c, "livenessProbe.failureThreshold", 3) or 0)
    if not LIVENESS_AT_LEAST <= window <= LIVENESS_AT_MOST:
        bad(f"livenessProbe restarts a pod after {window} s without health, "
            f"not {LIVENESS_AT_LEAST} to {LIVENESS_AT_MOST} s")
    if pods and shards:
        per_pod = math.ceil(shards / pods)
        needed = LOGIN_GAP * (per_pod - 1) + START_GIVE_UP
        budget = (get(c, "startupProbe.periodSeconds", 10) or 0) * (get(c, "startupProbe.failureThreshold", 3) or 0)
        if budget < needed:
            bad(f"startupProbe allows {budget} s; {per_pod} shards per pod need "
                f"{LOGIN_GAP}*({per_pod}-1) + {START_GIVE_UP} = {needed} s")

    memory = get(c, "resources.requests.memory"), get(c, "resources.limits.memory")
    if not all(memory):
        bad(f"the container lacks a memory request and limit (requests, limits: {memory})")
    return problems


# ---- systemd ---------------------------------------------------------------

def unit_lines(text):
    """(section, key, value) for each setting of a unit file, in order."""
    section, out = None, []
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            section = line.strip("[]")
        else:
            key, _, value = line.partition("=")
            out.append((section, key.strip(), value.strip()))
    return out


def seconds(value):
    """A systemd time span such as 10min, 300s, 1min 30s or 90, in seconds;
    0 for one this does not read (systemd-analyze verify says more)."""
    units = {"": 1, "s": 1, "sec": 1, "m": 60, "min": 60, "h": 3600}
    pieces = re.findall(r"(\d+)\s*([a-z]*)", value)
    if not pieces or any(unit not in units for _, unit in pieces):
        return 0
    return sum(int(number) * units[unit] for number, unit in pieces)


# The lines that make the template a template, and why each is as it is;
# every other line of the two units is the same.
TEMPLATE_ONLY = {
    ("Unit", "Conflicts"): (["replybot.service"], "the single service and the fleet must not run at once"),
    ("Service", "Environment"): (["REPLYBOT_SHARD_RANGE=%i"], "the instance name is its range of shards"),
    ("Service", "EnvironmentFile"): (
        ["-/etc/replybot/shards.env"],
        "optional: without it the bot reports a range without a count and exits with 0, not restarted; "
        "a required file that is missing fails each start before the bot runs, restarted every 30 s"),
}
TEMPLATE_OWN_VALUE = {("Unit", "Description"), ("Service", "TimeoutStartSec"),
                      ("Service", "ExecCondition")}


def check_template(plain_text, template_text, largest_instance):
    problems = []
    plain, template = unit_lines(plain_text), unit_lines(template_text)

    def values(lines, section, key):
        return [v for s, k, v in lines if (s, k) == (section, key)]

    keys = []
    for s, k, _ in plain + template:
        if (s, k) not in keys:
            keys.append((s, k))
    for section, key in keys:
        mine, theirs = values(template, section, key), values(plain, section, key)
        if (section, key) in TEMPLATE_ONLY:
            want, why = TEMPLATE_ONLY[(section, key)]
            if mine != want or theirs:
                problems.append(f"[{section}] {key}= is {mine} in the template and {theirs} in "
                                f"replybot.service; expected {want} in the template alone ({why})")
        elif (section, key) in TEMPLATE_OWN_VALUE:
            if len(mine) != 1:
                problems.append(f"[{section}] {key}= is set {len(mine)} times in the template")
        elif mine != theirs:
            problems.append(f"[{section}] {key}= differs from replybot.service: {mine} against {theirs}")

    if values(template, "Service", "ExecCondition") != ["/usr/lib/replybot/has-token %n"]:
        problems.append("ExecCondition= does not pass the start condition its unit's name (%n)")
    if not all("%i" in d for d in values(template, "Unit", "Description")):
        problems.append("Description= does not name the instance's shards (%i)")
    timeout = seconds(" ".join(values(template, "Service", "TimeoutStartSec")))
    needed = LOGIN_GAP * (largest_instance - 1) + START_GIVE_UP
    if timeout < needed:
        problems.append(f"TimeoutStartSec= allows {timeout} s; an instance of {largest_instance} shards "
                        f"needs {LOGIN_GAP}*({largest_instance}-1) + {START_GIVE_UP} = {needed} s")
    return problems


def shard_range(name, count):
    """(first, last) of an instance name "A-B" or "A", or None."""
    match = re.fullmatch(r"(\d+)(?:-(\d+))?", name)
    if not match:
        return None
    first = int(match[1])
    last = int(match[2]) if match[2] else first
    return (first, last) if first <= last < count else None


def fleet_files(folder):
    """shards.env's text, and {instance: [its drop-ins' texts]}."""
    dropins = {}
    for conf in sorted(Path(folder).glob("replybot@*.service.d/*.conf")):
        instance = conf.parent.name[len("replybot@"):-len(".service.d")]
        dropins.setdefault(instance, []).append(conf.read_text())
    return (Path(folder) / "shards.env").read_text(), dropins


def fleet_instances(shards_env, dropins):
    """The example fleet's instances, first to last, from the drop-ins'
    After= lines (the first instance has no drop-in)."""
    after = {}
    for instance, texts in dropins.items():
        after[instance] = [name for text in texts for s, k, v in unit_lines(text) if (s, k) == ("Unit", "After")
                           for name in re.findall(r"\breplybot@([^ ]+)\.service\b", v)]
    names = set(after) | {a for targets in after.values() for a in targets}
    return names, after


def check_fleet(shards_env, dropins):
    problems = []
    settings = dict(line.split("=", 1) for line in shards_env.splitlines()
                    if line.strip() and not line.lstrip().startswith("#") and "=" in line)
    count = settings.get("REPLYBOT_SHARDS", "")
    if "REPLYBOT_SHARD_RANGE" in settings:
        problems.append("shards.env sets REPLYBOT_SHARD_RANGE, which would override every instance's own")
    if not (count.isdigit() and 1 <= int(count) <= MAX_SHARDS):
        return problems + [f"shards.env's REPLYBOT_SHARDS is {count!r}, not a count from 1 to {MAX_SHARDS}"]
    count = int(count)
    names, after = fleet_instances(shards_env, dropins)
    ranges = {}
    for name in names:
        r = shard_range(name, count)
        if r is None:
            problems.append(f"replybot@{name}.service is no range of shards A-B within 0-{count - 1}")
        else:
            ranges[name] = r
    if problems:
        return problems
    ordered = sorted(names, key=lambda n: ranges[n])
    expected_next = 0
    for i, name in enumerate(ordered):
        first, last = ranges[name]
        if first != expected_next:
            problems.append(f"replybot@{name}.service starts at shard {first}, not {expected_next}: "
                            "the instances must cover every shard once")
        expected_next = last + 1
        previous = [ordered[i - 1]] if i else []
        if after.get(name, []) != previous:
            want = f"After=replybot@{previous[0]}.service" if previous else "no After= of another instance"
            problems.append(f"replybot@{name}.service has After= {after.get(name, [])}, expected {want}")
    if expected_next != count:
        problems.append(f"the instances end at shard {expected_next - 1}, not at {count - 1}")
    return problems


# ---- running the checks ----------------------------------------------------

def load():
    shards_env, dropins = fleet_files(FLEET)
    return {
        "manifest": list(yaml.safe_load_all(MANIFEST.read_text())),
        "dockerfile": DOCKERFILE.read_text(),
        "plain": PLAIN_UNIT.read_text(),
        "template": TEMPLATE.read_text(),
        "shards_env": shards_env,
        "dropins": dropins,
    }


def largest_instance(files):
    names, _ = fleet_instances(files["shards_env"], files["dropins"])
    sizes = [r[1] - r[0] + 1 for r in (shard_range(n, MAX_SHARDS + 1) for n in names) if r]
    return max(sizes, default=1)


def all_checks(files):
    return {
        "Kubernetes manifest and image": check_kubernetes(files["manifest"], files["dockerfile"]),
        "template unit": check_template(files["plain"], files["template"], largest_instance(files)),
        "example fleet": check_fleet(files["shards_env"], files["dropins"]),
    }


def stateful_set(files):
    return next(d for d in files["manifest"] if d["kind"] == "StatefulSet")["spec"]


def container(files):
    return stateful_set(files)["template"]["spec"]["containers"][0]


def env_of(files, name):
    return next(e for e in container(files)["env"] if e["name"] == name)


# One broken copy per row: what is broken, how, and some words of the problem
# the checks must report for it.
BROKEN = [
    ("pods started all at once",
     lambda f: stateful_set(f).update(podManagementPolicy="Parallel"), "podManagementPolicy"),
    ("a third pod while the range still says /2",
     lambda f: stateful_set(f).update(replicas=3), "REPLYBOT_SHARD_RANGE"),
    ("fewer shards than pods",
     lambda f: env_of(f, "REPLYBOT_SHARDS").update(value="1"), "fewer than the 2 pods"),
    ("the shard count as a YAML number",
     lambda f: env_of(f, "REPLYBOT_SHARDS").update(value=8), "REPLYBOT_SHARDS is 8"),
    ("the ordinal from the pod's name",
     lambda f: env_of(f, "POD_INDEX")["valueFrom"]["fieldRef"].update(fieldPath="metadata.name"), "POD_INDEX"),
    ("the readiness probe on another file",
     lambda f: container(f)["readinessProbe"]["exec"].update(command=["test", "-e", "/run/replybot/ready"]),
     "readinessProbe runs no command"),
    ("a liveness probe that never fails",
     lambda f: container(f)["livenessProbe"]["exec"].update(
         command=["/bin/sh", "-c", "true /run/replybot/healthy"]), "livenessProbe passes on no file"),
    ("a liveness probe that only checks the file is there",
     lambda f: container(f)["livenessProbe"]["exec"].update(command=["test", "-e", "/run/replybot/healthy"]),
     "livenessProbe passes on a file written 300 s ago"),
    ("a liveness probe that kills a bot healing itself",
     lambda f: container(f)["livenessProbe"].update(failureThreshold=2), "livenessProbe restarts a pod after 60 s"),
    ("too short a start for 4 shards per pod",
     lambda f: container(f)["startupProbe"].update(failureThreshold=10), "startupProbe allows 100 s"),
    ("the health file on a read-only volume",
     lambda f: container(f)["volumeMounts"][1].update(readOnly=True), "not on a writable emptyDir"),
    ("the Secret mounted beside the working directory",
     lambda f: container(f).update(workingDir="/srv"), "no Secret is mounted"),
    ("config.json readable by its group, with no group for the pod",
     lambda f: stateful_set(f)["template"]["spec"]["securityContext"].pop("fsGroup"), "readable by root alone"),
    ("a writable root file system",
     lambda f: container(f)["securityContext"].update(readOnlyRootFilesystem=False), "readOnlyRootFilesystem"),
    ("capabilities kept",
     lambda f: container(f)["securityContext"]["capabilities"].update(drop=[]), "keeps capabilities"),
    ("no seccomp profile",
     lambda f: container(f)["securityContext"]["seccompProfile"].update(type="Unconfined"), "seccomp"),
    ("arguments for the program",
     lambda f: container(f).update(args=["--shards", "8"]), "passes the program arguments"),
    ("a CMD in the image",
     lambda f: f.update(dockerfile=f["dockerfile"] + 'CMD ["--help"]\n'), "has a CMD"),
    ("a grace period shorter than the bot's stop",
     lambda f: stateful_set(f)["template"]["spec"].update(terminationGracePeriodSeconds=5),
     "terminationGracePeriodSeconds"),
    ("a sandbox line left out of the template",
     lambda f: f.update(template=f["template"].replace("ProtectSystem=strict\n", "")), "ProtectSystem"),
    ("a required shards.env",
     lambda f: f.update(template=f["template"].replace("EnvironmentFile=-/", "EnvironmentFile=/")),
     "EnvironmentFile"),
    ("a start timeout too short for the fleet's instances",
     lambda f: f.update(template=f["template"].replace("TimeoutStartSec=10min", "TimeoutStartSec=3min")),
     "TimeoutStartSec= allows 180 s"),
    ("a third instance ordered after the first, not the second",
     lambda f: f.update(dropins={"4-5": ["[Unit]\nAfter=replybot@0-3.service\n"],
                                 "6-7": ["[Unit]\nAfter=network-online.target replybot@0-3.service\n"]}),
     "expected After=replybot@4-5.service"),
    ("a gap between the instances",
     lambda f: f.update(dropins={"5-7": ["[Unit]\nAfter=replybot@0-3.service\n"]}), "starts at shard 5"),
    ("an instance past the last shard",
     lambda f: f.update(dropins={"4-8": ["[Unit]\nAfter=replybot@0-3.service\n"]}), "no range of shards"),
    ("the range in shards.env",
     lambda f: f.update(shards_env=f["shards_env"] + "REPLYBOT_SHARD_RANGE=0-7\n"), "override"),
]


def main():
    files = load()
    if sys.argv[1:] == ["--instances"]:
        names, _ = fleet_instances(files["shards_env"], files["dropins"])
        print(" ".join(f"replybot@{n}.service" for n in sorted(names, key=lambda n: shard_range(n, MAX_SHARDS + 1))))
        return 0
    failed = False
    for area, problems in all_checks(files).items():
        for problem in problems:
            print(f"check-deploy: {area}: {problem}")
        failed |= bool(problems)
        if not problems:
            print(f"{area}: ok")
    if failed:
        print("check-deploy: the deployment files above are wrong")
        return 1

    missed = []
    for what, breaks, expected in BROKEN:
        broken = copy.deepcopy(files)
        breaks(broken)
        problems = [p for ps in all_checks(broken).values() for p in ps]
        if not any(expected in p for p in problems):
            missed.append(f"check-deploy: a copy with {what} passed the checks "
                          f"(expected a problem with {expected!r}; got {problems})")
    for line in missed:
        print(line)
    if missed:
        return 1
    print(f"each of {len(BROKEN)} broken copies fails the checks")
    return 0


if __name__ == "__main__":
    sys.exit(main())
