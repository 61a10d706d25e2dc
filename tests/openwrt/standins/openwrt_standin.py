"""Stand-ins for the parts of OpenWrt's platform that the package's scripts
talk to, faithful to the subset they use:

  procd      the service manager's instance handling (ubus object "service":
             set, delete, list, event): an instance restarts on a new "set"
             only when its command, environment or the content of a file
             declared with "file" changed; a change of "data" alone is stored
             and restarts nothing. "delete" sends SIGTERM and answers at once;
             SIGKILL follows after the instance's term_timeout (default 5 s).
             A "config.change" event runs the reload triggers registered for
             that config.
  ubus       the command line client (call OBJECT METHOD [JSON]).
  uci        set/get/show/commit on files in $UCI_CONFIG_DIR, pending changes
             kept apart until "commit"; "commit" notifies nobody.
  validate_data  procd's settings validator for the datatypes the package uses.
  jsonfilter the JSON query tool (-i/-s, -e, -t) for simple paths.

Usage: openwrt_standin.py TOOL ARGS... (the files in bin/ call it so).
procd listens on the Unix socket $UBUS_SOCKET and appends one JSON line per
event (instance start, signal, exit, service set/delete, trigger run) to the
file given with --events."""

import hashlib
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

# ------------------------------------------------------------------ UCI files


def uci_parse(text):
    """[(type, name, {option: value})] of a UCI file (options only; lists are
    not used by the package)."""
    sections = []
    for raw in text.splitlines():
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        words = re.findall(r"'((?:[^'])*)'|\"((?:[^\"\\]|\\.)*)\"|(\S+)", line)
        words = [a or b or c for a, b, c in words]
        if words[0] == "config":
            name = words[2] if len(words) > 2 else "cfg%02x" % len(sections)
            sections.append((words[1], name, {}))
        elif words[0] == "option" and sections and len(words) >= 2:
            sections[-1][2][words[1]] = words[2] if len(words) > 2 else ""
    return sections


def uci_dirs():
    return (os.environ.get("UCI_CONFIG_DIR", "/etc/config"), os.environ.get("UCI_SAVE_DIR", "/tmp/.uci"))


def uci_load(package):
    """The package's sections with its pending (uncommitted) changes applied,
    as uci itself reads them."""
    config_dir, save_dir = uci_dirs()
    with open(os.path.join(config_dir, package)) as file:
        sections = uci_parse(file.read())
    pending = os.path.join(save_dir, package)
    if os.path.exists(pending):
        with open(pending) as file:
            for line in file.read().splitlines():
                path, value = line.split("=", 1)
                section, option = path.split(".", 1)
                uci_apply(sections, section, option, json.loads(value))
    return sections


def uci_apply(sections, section, option, value):
    for _, name, options in sections:
        if name == section:
            options[option] = value
            return True
    return False


def uci_quote(value):
    return "'" + value.replace("'", "'\\''") + "'"


def uci_main(args):
    quiet = False
    while args and args[0].startswith("-"):
        quiet = quiet or args[0] == "-q"
        args = args[1:]
    command, rest = args[0], args[1:]
    config_dir, save_dir = uci_dirs()
    if command == "set":
        path, value = rest[0].split("=", 1)
        package, section, option = path.split(".", 2)
        if not uci_apply(uci_load(package), section, option, value):
            if not quiet:
                print("uci: Invalid argument", file=sys.stderr)
            return 1
        os.makedirs(save_dir, exist_ok=True)
        with open(os.path.join(save_dir, package), "a") as file:
            file.write(f"{section}.{option}={json.dumps(value)}\n")
        return 0
    if command == "get":
        package, section, option = rest[0].split(".", 2)
        for _, name, options in uci_load(package):
            if name == section and option in options:
                print(options[option])
                return 0
        if not quiet:
            print("uci: Entry not found", file=sys.stderr)
        return 1
    if command == "show":
        for type_, name, options in uci_load(rest[0]):
            print(f"{rest[0]}.{name}={type_}")
            for option, value in options.items():
                print(f"{rest[0]}.{name}.{option}={uci_quote(value)}")
        return 0
    if command == "commit":
        # Writes the file as uci export does; tells no one (no ubus event).
        package = rest[0]
        lines = []
        for type_, name, options in uci_load(package):
            lines.append(f"\nconfig {type_} {uci_quote(name)}")
            lines += [f"\toption {option} {uci_quote(value)}" for option, value in options.items()]
        with open(os.path.join(config_dir, package), "w") as file:
            file.write("\n".join(lines) + "\n\n")
        pending = os.path.join(save_dir, package)
        if os.path.exists(pending):
            os.remove(pending)
        return 0
    print(f"uci stand-in: unsupported command {command}", file=sys.stderr)
    return 1


# ------------------------------------------------------------------ validate_data

def dt_integer(value):
    return re.fullmatch(r"[+-]?[0-9]+", value) is not None


def dt_check(datatype, value):
    """procd's datatypes used by the package, as procd's validator reads them."""
    match = re.fullmatch(r"(\w+)(?:\((.*)\))?", datatype)
    name, argument = match.group(1), match.group(2)
    if name in ("and", "or"):
        parts, depth, start = [], 0, 0
        for i, char in enumerate(argument):
            depth += char == "("
            depth -= char == ")"
            if char == "," and depth == 0:
                parts.append(argument[start:i])
                start = i + 1
        parts.append(argument[start:])
        results = [dt_check(part, value) for part in parts]
        return all(results) if name == "and" else any(results)
    if name == "bool":
        return value in ("0", "off", "false", "no", "disabled", "1", "on", "true", "yes", "enabled")
    if name == "uinteger":
        return dt_integer(value) and int(value) >= 0
    if name == "range":
        low, high = (int(x) for x in argument.split(","))
        return dt_integer(value) and low <= int(value) <= high
    if name == "port":
        return dt_integer(value) and 0 <= int(value) <= 65535
    if name == "ip4addr":
        try:
            socket.inet_pton(socket.AF_INET, value)
            return True
        except OSError:
            return False
    if name == "maxlength":
        return len(value) <= int(argument)
    if name == "hostname":
        return len(value) <= 253 and (re.fullmatch(r"[A-Za-z0-9_]+", value) is not None or (
            re.fullmatch(r"[A-Za-z0-9_][A-Za-z0-9_.-]*[A-Za-z0-9]\.?", value) is not None
            and re.search(r"[^0-9.]", value) is not None))
    if name == "string":
        return True
    raise ValueError("validate_data stand-in: datatype not covered: " + datatype)


def validate_data_main(args):
    """validate_data PACKAGE TYPE SECTION 'option:datatype:default'...: shell
    assignments of every option (the value, or the default when unset) on
    standard output, one complaint per bad value on standard error, exit 1
    when any value is bad. An empty SECTION only describes the rules."""
    package, _type, section, specs = args[0], args[1], args[2], args[3:]
    if not section:
        return 0
    options = {}
    for _, name, values in uci_load(package):
        if name == section:
            options = values
    failed = 0
    out = []
    for spec in specs:
        option, rest = spec.split(":", 1)
        datatype, default = rest, ""
        depth = 0
        for i, char in enumerate(rest):
            depth += char == "("
            depth -= char == ")"
            if char == ":" and depth == 0:
                datatype, default = rest[:i], rest[i + 1:]
                break
        value = options.get(option)
        if value is not None and not dt_check(datatype, value):
            print(f"{package}.{section}.{option}={value} validates as {datatype} with false", file=sys.stderr)
            failed = 1
            value = None
        if value is None:
            value = default
        out.append(f"{option}={uci_quote(value)}; ")
    print("".join(out))
    return failed


# ------------------------------------------------------------------ jsonfilter

def json_path(document, expression):
    if not expression.startswith("@"):
        raise ValueError(expression)
    node = document
    for dotted, quoted in re.findall(r"\.([A-Za-z0-9_]+)|\['([^']*)'\]", expression[1:]):
        key = dotted or quoted
        if not isinstance(node, dict) or key not in node:
            return None
        node = node[key]
    return node


def jsonfilter_main(args):
    text, expressions, want_type = None, [], False
    while args:
        option, args = args[0], args[1:]
        if option == "-i":
            try:
                with open(args[0]) as file:
                    text = file.read()
            except OSError:
                return 1
            args = args[1:]
        elif option == "-s":
            text, args = args[0], args[1:]
        elif option == "-e":
            expressions.append(args[0])
            args = args[1:]
        elif option == "-t":
            want_type = True
            expressions.append(args[0])
            args = args[1:]
        elif option in ("-l", "-F"):
            args = args[1:]
        elif option == "-q":
            pass
    if text is None:
        text = sys.stdin.read()
    try:
        document = json.loads(text)
    except ValueError:
        print("Failed to parse input data", file=sys.stderr)
        return 125
    found = False
    for expression in expressions:
        node = json_path(document, expression)
        if node is None:
            continue
        found = True
        if want_type:
            names = {dict: "object", list: "array", str: "string", bool: "boolean", int: "int",
                     float: "double"}
            print(names[type(node)])
        elif isinstance(node, (dict, list)):
            print(json.dumps(node, separators=(", ", ": ")))
        elif isinstance(node, bool):
            print("true" if node else "false")
        else:
            print(node)
    return 0 if found else 1


# ------------------------------------------------------------------ ubus client

def ubus_request(message):
    path = os.environ.get("UBUS_SOCKET")
    if not path:
        return None
    client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        client.connect(path)
    except OSError:
        return None
    with client:
        client.sendall((json.dumps(message) + "\n").encode())
        data = b""
        while not data.endswith(b"\n"):
            chunk = client.recv(65536)
            if not chunk:
                break
            data += chunk
    return json.loads(data)


def ubus_main(args):
    if not args or args[0] != "call" or len(args) < 3:
        print("ubus stand-in: only 'call OBJECT METHOD [JSON]'", file=sys.stderr)
        return 1
    message = {"object": args[1], "method": args[2], "args": json.loads(args[3]) if len(args) > 3 else {}}
    answer = ubus_request(message)
    if answer is None:
        print("Failed to connect to ubus", file=sys.stderr)
        return 4
    if answer["status"] != 0:
        print("Command failed: " + {4: "Not found", 2: "Invalid argument"}.get(answer["status"], "Error"),
              file=sys.stderr)
        return answer["status"]
    if answer.get("data") is not None:
        print(json.dumps(answer["data"], indent="\t"))
    return 0


# ------------------------------------------------------------------ procd

class Instance:
    def __init__(self, service, name, config):
        self.service, self.name = service, name
        self.command = config.get("command", [])
        self.env = config.get("env", {})
        # procd keeps each declared file's digest, read when the instance is set.
        self.files = {path: file_digest(path) for path in config.get("file", [])}
        self.data = config.get("data", {})
        self.respawn = "respawn" in config
        self.term_timeout = int(config.get("term_timeout", 5))
        self.process = None
        self.halt = False       # stopping for good
        self.restart = False    # stopping to start again with a new definition
        self.kill_timer = None

    def definition(self):
        return (self.command, self.env, self.files, self.term_timeout, self.respawn)


def file_digest(path):
    try:
        with open(path, "rb") as file:
            return hashlib.md5(file.read()).hexdigest()
    except OSError:
        return None


class Procd:
    def __init__(self, events_path, initd, trigger_delay):
        self.lock = threading.RLock()
        self.services = {}
        self.triggers = {}
        self.events_path = events_path
        self.initd = initd
        self.trigger_delay = trigger_delay
        self.log_dir = os.path.dirname(events_path)

    def event(self, kind, **fields):
        with open(self.events_path, "a") as file:
            file.write(json.dumps({"t": time.monotonic(), "event": kind, **fields}) + "\n")

    # instances
    def start(self, instance):
        env = dict(os.environ)
        env.pop("UBUS_SOCKET", None)
        env.update(instance.env)
        log = open(os.path.join(self.log_dir, f"{instance.service}.{instance.name}.log"), "ab")
        instance.process = subprocess.Popen(instance.command, env=env, stdin=subprocess.DEVNULL, stdout=log,
                                            stderr=log, start_new_session=True)
        log.close()
        instance.halt = instance.restart = False
        self.event("start", service=instance.service, instance=instance.name, pid=instance.process.pid,
                   data=instance.data)
        threading.Thread(target=self.watch, args=(instance, instance.process), daemon=True).start()

    def watch(self, instance, process):
        code = process.wait()
        with self.lock:
            if instance.kill_timer:
                instance.kill_timer.cancel()
                instance.kill_timer = None
            self.event("exit", service=instance.service, instance=instance.name, pid=process.pid, code=code)
            if instance.process is not process:
                return
            instance.process = None
            if instance.restart:
                self.start(instance)
            elif not instance.halt and instance.respawn:
                threading.Timer(0.2, self.respawn, args=(instance,)).start()

    def respawn(self, instance):
        with self.lock:
            if self.services.get(instance.service, {}).get(instance.name) is instance and instance.process is None:
                self.start(instance)

    def stop(self, instance, halt):
        instance.halt, instance.restart = halt, not halt
        if instance.process is None:
            if not halt:
                self.start(instance)
            return
        pid = instance.process.pid
        os.kill(pid, signal.SIGTERM)
        self.event("signal", service=instance.service, instance=instance.name, pid=pid, signal="TERM")

        def kill():
            with self.lock:
                if instance.process is not None and instance.process.pid == pid:
                    os.kill(pid, signal.SIGKILL)
                    self.event("signal", service=instance.service, instance=instance.name, pid=pid, signal="KILL")
        instance.kill_timer = threading.Timer(instance.term_timeout, kill)
        instance.kill_timer.start()

    # ubus methods
    def set(self, args):
        name = args["name"]
        old = self.services.get(name, {})
        new = {}
        self.event("set", service=name, instances=sorted(args.get("instances", {})))
        for instance_name, config in args.get("instances", {}).items():
            fresh = Instance(name, instance_name, config)
            current = old.get(instance_name)
            if current is None:
                new[instance_name] = fresh
                self.start(fresh)
            elif current.process is None:
                new[instance_name] = fresh
                self.start(fresh)
            elif current.halt:
                # Still exiting: it starts again, as now defined, once gone.
                current.command, current.env, current.files = fresh.command, fresh.env, fresh.files
                current.term_timeout, current.respawn, current.data = fresh.term_timeout, fresh.respawn, fresh.data
                current.halt, current.restart = False, True
                new[instance_name] = current
            elif current.definition() != fresh.definition():
                current.command, current.env, current.files = fresh.command, fresh.env, fresh.files
                current.term_timeout, current.respawn, current.data = fresh.term_timeout, fresh.respawn, fresh.data
                new[instance_name] = current
                self.stop(current, halt=False)
            else:
                current.data = fresh.data
                new[instance_name] = current
        for instance_name, current in old.items():
            if instance_name not in new:
                self.stop(current, halt=True)
        self.services[name] = new
        self.triggers[name] = args.get("triggers", [])
        return 0, None

    def delete(self, args):
        name = args.get("name")
        if name not in self.services:
            return 4, None
        for instance in self.services.pop(name).values():
            self.stop(instance, halt=True)
        self.triggers.pop(name, None)
        self.event("delete", service=name)
        return 0, None

    def list(self, args):
        answer = {}
        for name, instances in self.services.items():
            if args.get("name") not in (None, name):
                continue
            answer[name] = {"instances": {
                instance_name: {"running": instance.process is not None,
                                **({"pid": instance.process.pid} if instance.process else {}),
                                "command": instance.command, "term_timeout": instance.term_timeout,
                                **({"data": instance.data} if instance.data else {})}
                for instance_name, instance in instances.items()}}
        return 0, answer

    def event_call(self, args):
        if "type" not in args or "data" not in args:
            return 2, None
        for service, triggers in self.triggers.items():
            for trigger in triggers:
                if trigger["event"] == args["type"] and trigger["package"] == args["data"].get("package"):
                    timer = threading.Timer(self.trigger_delay, self.run_trigger, args=(service, trigger))
                    timer.start()
        return 0, None

    def run_trigger(self, service, trigger):
        command = [os.path.join(self.initd, os.path.basename(trigger["script"])), trigger["action"]]
        self.event("trigger", service=service, command=command)
        subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.event("trigger_done", service=service)

    def handle(self, message):
        if message["object"] != "service":
            return 4, None
        method = {"set": self.set, "delete": self.delete, "list": self.list, "event": self.event_call}
        if message["method"] not in method:
            return 3, None
        with self.lock:
            return method[message["method"]](message["args"])


def procd_main(args):
    events = args[args.index("--events") + 1]
    initd = args[args.index("--initd") + 1]
    delay = float(args[args.index("--trigger-delay") + 1]) if "--trigger-delay" in args else 1.0
    daemon = Procd(events, initd, delay)
    path = os.environ["UBUS_SOCKET"]
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(16)

    def shutdown(*_):
        with daemon.lock:
            for instances in daemon.services.values():
                for instance in instances.values():
                    if instance.process is not None:
                        instance.process.kill()
        os._exit(0)
    signal.signal(signal.SIGTERM, shutdown)
    print("ready", flush=True)
    while True:
        connection, _ = server.accept()

        def serve(connection=connection):
            with connection:
                data = b""
                while not data.endswith(b"\n"):
                    chunk = connection.recv(65536)
                    if not chunk:
                        return
                    data += chunk
                status, answer = daemon.handle(json.loads(data))
                connection.sendall((json.dumps({"status": status, "data": answer}) + "\n").encode())
        threading.Thread(target=serve, daemon=True).start()


# ------------------------------------------------------------------ procd.sh's message

def service_message(lines):
    """The "service set" message from the procd.sh stand-in's recorded calls
    (one call per line, its words separated by \\x1f)."""
    message, instance = {"instances": {}, "triggers": [], "validate": []}, None
    for line in lines:
        words = line.rstrip("\n").split("\x1f")
        call, args = words[0], words[1:]
        if call == "procd_open_service":
            message["name"] = args[0]
            if len(args) > 1:
                message["script"] = args[1]
        elif call == "procd_open_instance":
            instance = message["instances"].setdefault(args[0] if args else "instance1", {})
        elif call == "procd_close_instance":
            instance = None
        elif call in ("procd_set_param", "procd_append_param") and instance is not None:
            key, values = args[0], args[1:]
            if key in ("env", "data"):
                table = instance.setdefault(key, {}) if call == "procd_append_param" or key not in instance else {}
                for value in values:
                    k, v = value.split("=", 1)
                    table[k] = v
                instance[key] = table
            elif key in ("command", "file", "respawn"):
                instance[key] = (instance.get(key, []) if call == "procd_append_param" else []) + values
            else:
                instance[key] = values[0] if values else True
        elif call == "procd_add_reload_trigger":
            for package in args:
                message["triggers"].append({"event": "config.change", "package": package,
                                            "script": "/etc/init.d/" + message["name"], "action": "reload"})
        elif call == "procd_add_validation":
            message["validate"].append(args)
    return message


def main():
    tool, args = sys.argv[1], sys.argv[2:]
    if tool == "procd":
        return procd_main(args)
    if tool == "service-set":
        return ubus_main(["call", "service", "set", json.dumps(service_message(sys.stdin.readlines()))])
    return {"ubus": ubus_main, "uci": uci_main, "validate_data": validate_data_main,
            "jsonfilter": jsonfilter_main}[tool](args)


if __name__ == "__main__":
    sys.exit(main())
