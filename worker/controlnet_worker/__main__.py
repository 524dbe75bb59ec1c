"""python -m controlnet_worker SUBCOMMAND ...: each subcommand is a module with
add_arguments(parser) and main(args) -> exit status."""

import argparse
import importlib
import logging
import sys

# subcommand -> module; a module names its help in HELP.
SUBCOMMANDS = {"run": "run", "tiny-models": "tiny_command", "serve": "serve"}


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m controlnet_worker")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    for name, module_name in SUBCOMMANDS.items():
        try:
            module = importlib.import_module("." + module_name, __package__)
        except ImportError as e:
            if e.name != "%s.%s" % (__package__, module_name):
                raise
            continue
        sub = commands.add_parser(name, help=getattr(module, "HELP", None))
        module.add_arguments(sub)
        sub.set_defaults(main=module.main)
    args = parser.parse_args(argv)
    if not getattr(args, "main", None):
        parser.print_usage(sys.stderr)
        return 2
    logging.basicConfig(level=logging.INFO, format="controlnet_worker: %(message)s")
    return args.main(args)


if __name__ == "__main__":
    sys.exit(main())
