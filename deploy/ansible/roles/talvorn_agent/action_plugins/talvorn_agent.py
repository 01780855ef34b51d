"""Runs the role's module on the host and shows its result as the play's
report of the host, as ansible.builtin.debug would: the role needs no task
of its own to report. The arguments are checked here first, against the
module's own rules, with the role's variable names in the messages."""

import importlib.util
import os

from ansible.module_utils.common.arg_spec import ArgumentSpecValidator
from ansible.plugins.action import ActionBase

_spec = importlib.util.spec_from_file_location(
    "talvorn_agent_shared", os.path.join(os.path.dirname(__file__), "..", "module_utils", "talvorn_agent.py"))
shared = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(shared)


def argument_errors(args):
    """What is wrong with the module's arguments, as the role's variables."""
    spec, rules = shared.role_argument_spec()
    given = {shared.role_variable(name): value for name, value in args.items()}
    return ArgumentSpecValidator(spec, **rules).validate(given).error_messages


class ActionModule(ActionBase):
    def run(self, tmp=None, task_vars=None):
        result = super().run(tmp, task_vars)
        errors = argument_errors(self._task.args)
        if errors:
            result.update(failed=True, changed=False, msg="; ".join(errors))
            return result
        result.update(self._execute_module(module_name="talvorn_agent", module_args=self._task.args,
                                           task_vars=task_vars))
        # A failure is shown on one line, with its message, as any other.
        if not result.get("failed"):
            result["_ansible_verbose_always"] = True
        return result
