"""The package's command line.

    python3 -m controlnet_callbacks assemble DIR [--shot A-B]

assembles the shot in DIR from its frame records (DIR/frames/*.json): manifest.json, an animated
preview per pass and contact_strip.png, of the complete frames. Any process may run it at any
time (a farm's last job, after every chunk): it takes the folder's lock and gives the same files
for the same records. Exit status: 0 every frame of the shot is complete; 1 assembled, but frames
are missing or failed (listed); 2 nothing assembled (no such folder, no record, a file that
cannot be written, a bad command line).

    python3 -m controlnet_callbacks submit DIR --to URL [--server comfyui|webui] [--timeout S]

submits the render's generation form (every frame's of a shot) to a server, saves what it makes
beside the render and records it (client.py). Exit status: 0 submitted and saved; 1 the server
could not be reached, answered an error or timed out, or the folder has nothing to submit.
"""
import argparse
import re
import sys

from . import client
from .forms import SERVERS
from .renderer import OutputError
from .shot import assemble, range_fault


def _range(text):
    match = re.fullmatch(r"(-?\d+)-(-?\d+)", text)
    if not match or int(match.group(1)) > int(match.group(2)):
        raise argparse.ArgumentTypeError("needs A-B, two integer frames with A <= B")
    first, last = int(match.group(1)), int(match.group(2))
    fault = range_fault(first, last)
    if fault:
        raise argparse.ArgumentTypeError("%s: %s" % (text, fault))
    return first, last


def _printable(text):
    """The text with what a terminal would act on (NUL, CR, LF, escapes) shown as escapes: a
    server's own words reach the error line."""
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in str(text))


def _assemble(args):
    try:
        result = assemble(args.folder, args.shot)
    except OutputError as error:
        print("controlnet_callbacks assemble: error: %s" % error, file=sys.stderr)
        return 2
    print("controlnet_callbacks assemble: %s: %s" % (args.folder, result.summary()))
    return 0 if result.shot.whole else 1


def _submit(args):
    try:
        client.submit(args.dir, args.to, server=args.server, timeout=args.timeout)
    except client.SubmitError as error:
        print("submit: error: %s" % _printable(error), file=sys.stderr)
        return 1
    except OSError as error:  # saving the answer or the manifest
        print("submit: error: %s: %s" % (getattr(error, "filename", None) or args.dir,
                                         _printable(error.strerror or error)), file=sys.stderr)
        return 1
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m controlnet_callbacks",
                                     description="Commands over a render's output folder.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    command = commands.add_parser(
        "assemble", help="assemble a shot's manifest, previews and strip from its frame records",
        description="Assembles the shot in DIR from its frame records. Exit status: 0 every "
                    "frame complete; 1 frames missing or failed; 2 nothing assembled.")
    command.add_argument("folder", metavar="DIR", help="the shot's output folder")
    command.add_argument("--shot", type=_range, metavar="A-B",
                         help="the shot's range, for frames no record names yet (default: the "
                              "ranges the records were rendered with)")
    command.set_defaults(run=_assemble)

    submit = commands.add_parser(
        "submit", help="submit the render's generation form to a server and save what it makes",
        description="Submits DIR's comfyui_prompt.json (node-graph server) or "
                    "txt2img_request.json (web UI), every frame's for a shot, waits for the "
                    "result and saves it beside the render as generated.png (a shot: "
                    "generated/generated.NNNN.png), recorded in manifest.json (a shot: in each "
                    "frame's record too, so that an assembly keeps it).")
    submit.add_argument("dir", metavar="DIR", help="the render's output folder")
    submit.add_argument("--to", required=True, metavar="URL",
                        help="the server's http:// or https:// address, e.g. "
                             "http://127.0.0.1:8188")
    submit.add_argument("--server", choices=SERVERS, default="comfyui",
                        help="the kind of server (default: comfyui, the node-graph server)")
    submit.add_argument("--timeout", type=float, default=600.0, metavar="S",
                        help="seconds to wait for everything, uploads to the last image "
                             "(default: 600)")
    submit.set_defaults(run=_submit)

    args = parser.parse_args(argv)
    return args.run(args)


if __name__ == "__main__":
    sys.exit(main())
