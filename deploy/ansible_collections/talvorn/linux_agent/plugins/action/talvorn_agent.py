# -*- coding: utf-8 -*-
"""The role's one task on a host. On the control machine: checks the play's
values of the role's variables against the role's argument specs
(meta/argument_specs.yml, in Ansible's own words), takes each argument the task does not give from
the play's variable talvorn_agent_NAME (the role's defaults, the
inventory, -e), checks the arguments against the module's own rules, with
the role's variable names in the messages, and digests the host's package
or binary of each architecture. Then the module decides on the host in one
call; only when the host's installer differs does this put the package or
binary of the host's architecture on the host and call the module again to
install it and run it. The result is the host's report: a line at default
verbosity, the details with -v."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import os
import signal

import yaml
from ansible.errors import AnsibleConnectionFailure
from ansible.module_utils.common.arg_spec import ArgumentSpecValidator
from ansible.plugins.action import ActionBase
from ansible_collections.talvorn.linux_agent.plugins.module_utils import talvorn_agent as shared


# talvorn_agent_timeout's default, as meta/argument_specs.yml gives it.
DEFAULT_TIMEOUT = 900
# The role's declared variables. The collection's playbook checks them here,
# in the role's one task, rather than in a task of Ansible's own on every
# host (a whole round of the play).
ROLE_ARGUMENT_SPECS = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                                   "roles", "talvorn_agent", "meta", "argument_specs.yml")


# What the role's task leaves in a host's variables: its registered result
# and the facts the module returns.
ROLE_RESULTS = ("talvorn_agent_run", "talvorn_agent_entity_id", "talvorn_agent_reinstallation")


def role_options():
    """The role's declared variables, meta/argument_specs.yml's options."""
    with open(ROLE_ARGUMENT_SPECS, encoding="utf-8") as source:
        loader = getattr(yaml, "CSafeLoader", yaml.SafeLoader)
        return yaml.load(source, Loader=loader)["argument_specs"]["main"]["options"]


def declared_errors(task_vars, template, options=None):
    """What Ansible's check of a role's variables (validate_argument_spec)
    says of the play's values against the role's argument specs, and each
    variable named as the role's (talvorn_agent_...) that the role does
    not know."""
    options = role_options() if options is None else options
    given = template({name: task_vars[name] for name in options if name in task_vars})
    errors = ArgumentSpecValidator(options).validate(given, validate_role_argument_spec=True).error_messages
    for name in sorted(task_vars):
        if name.startswith("talvorn_agent_") and name not in options and name not in ROLE_RESULTS:
            # Alike after the role's prefix, which every name shares (difflib
            # loaded for a misspelling only, not in every host's task).
            import difflib

            near = difflib.get_close_matches(name[len("talvorn_agent_"):],
                                             [option[len("talvorn_agent_"):] for option in options], 1, 0.7)
            errors.append("%s is not a variable of the role talvorn.linux_agent.talvorn_agent%s" % (
                name, " (did you mean talvorn_agent_%s?)" % near[0] if near else ""))
    return errors


def time_limit(task_vars, template):
    """The seconds the role's task gets on the host (talvorn_agent_timeout,
    already checked to be a whole number); 0 or less: no limit."""
    value = template(task_vars.get("talvorn_agent_timeout", DEFAULT_TIMEOUT))
    return int(value) if value not in (None, "") else DEFAULT_TIMEOUT


class HostTimedOut(BaseException):
    """The time limit passed while the host had not answered (a
    BaseException, so that no handler of the connection's takes it for a
    failure of its own to retry)."""


def argument_errors(args):
    """What is wrong with the module's arguments, as the role's variables."""
    spec, rules = shared.role_argument_spec()
    given = {shared.role_variable(name): value for name, value in args.items()}
    return ArgumentSpecValidator(spec, **rules).validate(given).error_messages


def from_variables(args, task_vars, template):
    """The module's arguments: those the task gives, then for each other one
    the play's variable of its name, run through `template`; an empty value
    is left out, so that the module's rules see what was given. The role's
    task gives none: one template per variable that holds one costs less
    than the task's own templating of a template per argument, on every
    host of every play."""
    args = dict(args)
    for name in shared.ARGUMENT_SPEC:
        variable = "talvorn_agent_" + name
        if name in args or name in shared.NOT_ROLE_VARIABLES or variable not in task_vars:
            continue
        value = template(task_vars[variable])
        if value is not None and value != "":
            args[name] = value
    args.setdefault("host", task_vars.get("inventory_hostname", ""))
    if "sources" not in args:
        source = args.get("source", "deb")
        value = template(task_vars.get("talvorn_agent_" + source, "")) if source in ("deb", "binary") else ""
        if value:
            args["sources"] = value
    return args


def report_settings(task_vars, template):
    """The play's talvorn_agent_report_expiry_within and
    talvorn_agent_report_file, where the play sets them, for the report's
    callback (which sees the results, not the play's variables)."""
    settings = {}
    for name in ("expiry_within", "file"):
        variable = "talvorn_agent_report_" + name
        if variable in task_vars:
            value = template(task_vars[variable])
            settings["report_file" if name == "file" else name] = "" if value is None else str(value)
    return settings


class ActionModule(ActionBase):
    _timed_out = False

    def run(self, tmp=None, task_vars=None):
        result = super().run(tmp, task_vars)
        errors = declared_errors(task_vars or {}, self._templar.template)
        if errors:
            result.update(failed=True, changed=False, argument_errors=errors,
                          msg="Validation of arguments failed:\n%s" % "\n".join(errors))
            return result
        args = from_variables(self._task.args, task_vars or {}, self._templar.template)
        errors = argument_errors(args)
        if errors:
            result.update(failed=True, changed=False, msg="; ".join(errors))
            return result
        paths = shared.by_architecture(args.get("sources", ""))
        if args.get("state", "present") == "present" and "digests" not in args:
            args["digests"] = {path: digest for path, digest in
                               ((path, shared.file_sha256(path)) for path in sorted(set(paths.values())))
                               if digest}
        answer = self._within(time_limit(task_vars or {}, self._templar.template), self._on_host,
                              args, paths, task_vars)
        result.update(answer)
        settings = report_settings(task_vars or {}, self._templar.template)
        if settings:
            result["report_settings"] = settings
        return result

    def _within(self, limit, call, *args):
        """`call(*args)` given `limit` seconds (none when 0); a host that has
        not answered by then is unreachable (AnsibleConnectionFailure), and
        what runs on it is left to finish or hang there."""
        if limit <= 0:
            return call(*args)

        def expired(_signum, _frame):
            self._timed_out = True
            raise HostTimedOut()

        previous = signal.signal(signal.SIGALRM, expired)
        signal.alarm(limit)
        try:
            return call(*args)
        except HostTimedOut:
            raise AnsibleConnectionFailure(
                "talvorn-linux-agent: no answer from %s within %d s (talvorn_agent_timeout)"
                % (args[0].get("host", ""), limit)) from None
        finally:
            signal.alarm(0)
            signal.signal(signal.SIGALRM, previous)

    def _on_host(self, args, paths, task_vars):
        """The module's look at the host, and its run of the installer once
        it is on the host when it was not."""
        answer = self._execute_module(module_name="talvorn.linux_agent.talvorn_agent", module_args=args,
                                      task_vars=task_vars)
        if answer.get("needs_installer") and not answer.get("failed"):
            answer = self._install(args, paths[answer["architecture"]], task_vars)
        return answer

    def _install(self, args, local_path, task_vars):
        """Puts the installer on the host beside the module's temporary
        files and has the module install and run it."""
        tmp = self._make_tmp_path()
        try:
            staged = self._connection._shell.join_path(tmp, os.path.basename(local_path))
            self._transfer_file(local_path, staged)
            self._fixup_perms2((tmp, staged))
            return self._execute_module(module_name="talvorn.linux_agent.talvorn_agent", module_args=dict(args, staged=staged),
                                        task_vars=task_vars)
        finally:
            if not self._timed_out:  # a host that does not answer would hold the play here
                self._remove_tmp_path(tmp)
