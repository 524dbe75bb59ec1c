"""Command line of the reference package: python3 -m controlnet_callbacks COMMAND ..."""
import argparse
import sys

from . import handoff


def _submit(args):
    try:
        handoff.submit(args.dir, args.to, server=args.server, timeout=args.timeout)
    except handoff.SubmitError as error:
        print("submit: error: %s" % error, file=sys.stderr)
        return 1
    except OSError as error:  # saving the answer or the manifest
        print("submit: error: %s: %s" % (getattr(error, "filename", None) or args.dir,
                                         error.strerror or error), file=sys.stderr)
        return 1
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m controlnet_callbacks",
                                     description="Commands over a render's output folder.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    submit = commands.add_parser(
        "submit", help="submit the render's generation form to a server and save what it makes",
        description="Submits DIR's comfyui_prompt.json (node-graph server) or "
                    "txt2img_request.json (web UI), every frame's for a shot, waits for the "
                    "result and saves it beside the render as generated.png (a shot: "
                    "generated/generated.NNNN.png), recorded in manifest.json.")
    submit.add_argument("dir", metavar="DIR", help="the render's output folder")
    submit.add_argument("--to", required=True, metavar="URL",
                        help="the server's http:// or https:// address, e.g. "
                             "http://127.0.0.1:8188")
    submit.add_argument("--server", choices=handoff.SERVERS, default="comfyui",
                        help="the kind of server (default: comfyui, the node-graph server)")
    submit.add_argument("--timeout", type=float, default=600.0, metavar="S",
                        help="seconds to wait for everything, uploads to the last image "
                             "(default: 600)")
    submit.set_defaults(run=_submit)
    args = parser.parse_args(argv)
    return args.run(args)


if __name__ == "__main__":
    sys.exit(main())
