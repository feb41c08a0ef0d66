"""The warning class both readers share.

`kuvo_splitters.meshtal.meshtal.FormatWarning` and
`kuvo_splitters.meshtal.mesh.FormatWarning` are this one class: a filter or a
catch set up for one reader applies to the other.
"""


class FormatWarning(UserWarning):
    """A tally was passed over: its message names the file, the 1-based line
    and the tally number, and says why."""


