"""--version for the commands: one option that every command's parser adds.

    from kuvo_splitters.meshtal.version import add_version_option
    add_version_option(parser)

prints "PROG (kuvo-splitters-meshtal) VERSION" on standard output and exits
with 0. argparse's own version action writes to standard error under Python
2.7 and to standard output under Python 3; this one writes to standard
output under both.
"""
from __future__ import absolute_import

import argparse
import sys

from kuvo_splitters.meshtal import __version__

DISTRIBUTION = "kuvo-splitters-meshtal"


def version_line(prog):
    return "%s (%s) %s" % (prog, DISTRIBUTION, __version__)


class _VersionAction(argparse.Action):
    def __init__(self, option_strings, dest=argparse.SUPPRESS, default=argparse.SUPPRESS, help=None):
        super(_VersionAction, self).__init__(option_strings=option_strings, dest=dest, default=default,
                                             nargs=0, help=help)

    def __call__(self, parser, namespace, values, option_string=None):
        sys.stdout.write(version_line(parser.prog) + "\n")
        sys.stdout.flush()
        parser.exit(0)


def add_version_option(parser):
    """Adds --version to an argparse parser."""
    parser.add_argument("--version", action=_VersionAction, help="show the version and exit")
    return parser
