"""Runs the role's module on the host and shows its result as the play's
report of the host, at any verbosity, as ansible.builtin.debug would: the
role needs no task of its own to report."""

from ansible.plugins.action import ActionBase


class ActionModule(ActionBase):
    def run(self, tmp=None, task_vars=None):
        result = super().run(tmp, task_vars)
        result.update(self._execute_module(module_name="talvorn_agent", module_args=self._task.args,
                                           task_vars=task_vars))
        # A failure is shown on one line, with its message, as any other.
        if not result.get("failed"):
            result["_ansible_verbose_always"] = True
        return result
