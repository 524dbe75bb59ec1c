"""The package's command line.

    python3 -m controlnet_callbacks assemble DIR [--shot A-B]

assembles the shot in DIR from its frame records (DIR/frames/*.json): manifest.json, an animated
preview per pass and contact_strip.png, of the complete frames. Any process may run it at any
time (a farm's last job, after every chunk): it takes the folder's lock and gives the same files
for the same records. Exit status: 0 every frame of the shot is complete; 1 assembled, but frames
are missing or failed (listed); 2 nothing assembled (no such folder, no record, a file that
cannot be written, a bad command line).
"""
import argparse
import re
import sys

from .shot import assemble
from .writer import OutputError


def _range(text):
    match = re.fullmatch(r"(-?\d+)-(-?\d+)", text)
    if not match or int(match.group(1)) > int(match.group(2)):
        raise argparse.ArgumentTypeError("needs A-B, two integer frames with A <= B")
    return int(match.group(1)), int(match.group(2))


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m controlnet_callbacks",
                                     description="The reference callback package's tools.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    command = commands.add_parser(
        "assemble", help="assemble a shot's manifest, previews and strip from its frame records",
        description="Assembles the shot in DIR from its frame records. Exit status: 0 every "
                    "frame complete; 1 frames missing or failed; 2 nothing assembled.")
    command.add_argument("folder", metavar="DIR", help="the shot's output folder")
    command.add_argument("--shot", type=_range, metavar="A-B",
                         help="the shot's range, for frames no record names yet (default: the "
                              "ranges the records were rendered with)")
    args = parser.parse_args(argv)
    try:
        result = assemble(args.folder, args.shot)
    except OutputError as error:
        print("controlnet_callbacks assemble: error: %s" % error, file=sys.stderr)
        return 2
    print("controlnet_callbacks assemble: %s: %s" % (args.folder, result.summary()))
    return 0 if result.shot.whole else 1


if __name__ == "__main__":
    sys.exit(main())
